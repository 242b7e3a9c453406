#ifndef CONSOLE_TUTOR_H_
#define CONSOLE_TUTOR_H_

// The help of the administration pages, a CGI program (bin/tutor). The query
// names the topic, as the Help buttons open it ("tutor?index" for the
// new-server form); the text of topic T is the page template
// "tutor-T.html". Without a known topic it lists the topics.

#include <string_view>

// The title of help topic `topic`; empty when there is no such topic.
std::string_view tutorTopicTitle(std::string_view topic);

// Answers the request of this process on standard output. Returns the exit
// status.
int runTutor();

#endif  // CONSOLE_TUTOR_H_
