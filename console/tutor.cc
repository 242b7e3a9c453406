/*
 * Answers the help CGI request. The query string, taken whole, is looked up in the fixed topic
 * table. A known topic has its HTML template streamed inside the shared page frame, followed by a
 * link back to all topics. An unknown or empty query gets a page listing every topic as a link.
 */
#include "console/tutor.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "console/page.h"
#include "serverlib/request_origin.h"
#include "serverlib/serverlib.h"

namespace {

// The contents list shows the topics in this order; a query matches a name only exactly, letter
// case included.
constexpr std::pair<std::string_view, std::string_view> kTopics[] = {
    {"overview", "The server overview"},
    {"instance", "One server and its configuration history"},
    {"backups", "Comparing and restoring configuration tags"},
    {"index", "Creating a new server"},
    {"start", "Starting servers whose security is on"},
};

// Each link is kTutorUrl?name, e.g. "/https-admserv/bin/tutor?backups".
std::string contents() {
  std::string list = "<h1>Help</h1>\n<ul class=\"topics\">\n";
  for (const auto& [topic, title] : kTopics) {
    list += "<li><a href=\"";
    list += kTutorUrl;
    list += "?";
    list += topic;
    list += "\">";
    list += title;
    list += "</a></li>\n";
  }
  return list + "</ul>\n";
}

}  // namespace

std::string_view tutorTopicTitle(std::string_view topic) {
  for (const auto& [name, title] : kTopics) {
    if (name == topic) return title;
  }
  return "";
}

int runTutor() {
  refuse_cross_origin_request();
  const char* query = std::getenv("QUERY_STRING");
  // The whole query is the topic, so "index&x=1" matches no topic and the contents are shown.
  std::string topic = query != nullptr ? query : "";
  std::string_view title = tutorTopicTitle(topic);
  // Opened before the response starts, so a missing text is a whole error page.
  HtmlFileHandle text = title.empty() ? nullptr : open_html_file("tutor-" + topic + ".html");
  cgiWrite("Content-type: text/html;charset=UTF-8\n\n");
  // An unknown topic gets the title "Help" and an empty help topic.
  cgiWrite(pageHead(title.empty() ? "Help" : title, title.empty() ? "" : topic));
  // An unknown topic left text null, so the list of topics is written instead.
  if (text == nullptr) {
    cgiWrite(contents());
  } else {
    std::string line;
    while (next_html_line(*text, line)) cgiWrite(line);
    cgiWrite("<p class=\"crumbs\"><a href=\"" + std::string(kTutorUrl) + "\">All help topics</a></p>\n");
  }
  cgiWrite(pageFoot());
  std::fflush(stdout);
  return 0;
}
