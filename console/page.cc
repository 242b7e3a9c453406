/*
 * Builds the shared frame of every console page: the built-in template with its title and
 * help-topic placeholders filled, then the opening of main, and the matching close.
 */
#include "console/page.h"

#include "console/page_frame.h"
#include "serverlib/serverlib.h"

namespace {

// `text` with its one `placeholder` replaced by `value`, escaped.
void fill(std::string& text, std::string_view placeholder, std::string_view value) {
  // Only the first occurrence is replaced, and the value is escaped before it goes in.
  size_t at = text.find(placeholder);
  text.replace(at, placeholder.size(), htmlEscaped(value));
}

}  // namespace

std::string pageHead(std::string_view title, std::string_view helpTopic) {
  std::string head = kPageFrame;
  fill(head, "@TITLE@", title);
  fill(head, "@HELP_TOPIC@", helpTopic);
  return head + "<main>\n";
}

std::string pageFoot() { return "</main>\n</body>\n</html>\n"; }
