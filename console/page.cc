#include "console/page.h"

#include "serverlib/serverlib.h"

std::string pageHead(std::string_view title, std::string_view helpTopic) {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  appendHtmlEscaped(head, title);
  head += " - Larkin administration</title>\n<link rel=\"stylesheet\" href=\"";
  head += kStylesheetUrl;
  head += "\">\n<link rel=\"icon\" type=\"image/svg+xml\" href=\"";
  head += kIconUrl;
  head += "larkin.svg\">\n</head>\n<body>\n<header class=\"bar\"><a class=\"brand\" href=\"";
  head += kConsoleUrl;
  head += "\"><img src=\"";
  head += kIconUrl;
  head += "larkin.svg\" alt=\"\" width=\"24\" height=\"24\">Larkin administration</a>\n<nav><a href=\"";
  head += kConsoleUrl;
  head += "\">Servers</a> <a href=\"";
  head += kInstallUrl;
  head += "\">New server</a> <a href=\"";
  head += kTutorUrl;
  head += "?";
  appendHtmlEscaped(head, helpTopic);
  head += "\">Help</a></nav></header>\n<main>\n";
  return head;
}

std::string pageFoot() { return "</main>\n</body>\n</html>\n"; }
