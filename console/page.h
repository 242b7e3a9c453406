#ifndef CONSOLE_PAGE_H_
#define CONSOLE_PAGE_H_

// The frame every page of the administration console shares, and the page
// templates of startall and install too (product/html/page-frame.html): the
// head with the stylesheet and the bar that leads to the overview, the
// new-server form and the help. The host serves the console's files under
// one prefix.
//
// Error convention: nothing here fails: the frame is built into the program
// (console/page_frame.h).

#include <string>
#include <string_view>

inline constexpr std::string_view kConsoleUrl = "/https-admserv/bin/index";
inline constexpr std::string_view kInstallUrl = "/https-admserv/bin/install";
inline constexpr std::string_view kTutorUrl = "/https-admserv/bin/tutor";
inline constexpr std::string_view kStartAllUrl = "/https-admserv/bin/startall";
inline constexpr std::string_view kStylesheetUrl = "/https-admserv/css/admin.css";
inline constexpr std::string_view kIconUrl = "/https-admserv/icons/";

// The document from "<!DOCTYPE html>" up to the opening of <main>, with
// `title` (escaped) as the title; `helpTopic` is the tutor topic the bar's
// Help link opens.
std::string pageHead(std::string_view title, std::string_view helpTopic);

// Closes what pageHead() opened.
std::string pageFoot();

#endif  // CONSOLE_PAGE_H_
