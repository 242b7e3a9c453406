#ifndef BASE_TEXT_H_
#define BASE_TEXT_H_

// Small text helpers for the configuration formats, which are ASCII: letter
// case is folded for A-Z only, whatever the locale says.

#include <optional>
#include <string>
#include <string_view>

std::string lowerCase(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A port number: a text of decimal digits only (no sign, no blanks) whose
// value is 1 to 65535; nullopt otherwise. Leading zeros are allowed.
std::optional<int> parsePort(std::string_view text);

// Appends `text` to `destination` for the text or a quoted attribute value
// of an XML or HTML document: & < > " and ' become entities, `apostrophe`
// being the one for ' (XML's "&apos;" is not HTML 4's).
void appendMarkupEscaped(std::string& destination, std::string_view text, std::string_view apostrophe);

#endif  // BASE_TEXT_H_
