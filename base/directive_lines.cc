/*
 * Splits a configuration text into numbered directive lines, each trimmed and cut into a key and a
 * value; every piece is a view into the caller's text, which must outlive the result.
 */
#include "base/directive_lines.h"

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isDirectiveBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isDirectiveBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<DirectiveLine> directiveLines(std::string_view text) {
  std::vector<DirectiveLine> lines;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    // Counted before the skip below, so comments and empty lines still advance the number a later
    // directive reports.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t keyEnd = 0;
    while (keyEnd < line.size() && !isDirectiveBlank(line[keyEnd])) ++keyEnd;
    lines.push_back({line, line.substr(0, keyEnd), trimmed(line.substr(keyEnd)), number});
  }
  return lines;
}
