/*
 * ASCII-only text helpers: case folding that changes bytes A to Z alone, a strict port parser, and
 * an escaper that turns the five markup characters into entities and copies every other byte as it
 * is.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>

namespace {

// Any other byte, including each byte of a multibyte UTF-8 sequence, is returned unchanged.
char lowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerLetter(c);
  return lower;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerLetter(x) == lowerLetter(y); });
}

std::optional<int> parsePort(std::string_view text) {
  // from_chars would accept a leading '-', so signs and blanks are rejected here; a digit run too
  // long for int makes from_chars report out of range, giving nullopt.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

void appendMarkupEscaped(std::string& destination, std::string_view text, std::string_view apostrophe) {
  for (char c : text) {
    switch (c) {
      case '&': destination += "&amp;"; break;
      case '<': destination += "&lt;"; break;
      case '>': destination += "&gt;"; break;
      case '"': destination += "&quot;"; break;
      case '\'': destination += apostrophe; break;
      default: destination += c;
    }
  }
}
