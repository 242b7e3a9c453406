#ifndef BUILDER_ENCODINGS_H_
#define BUILDER_ENCODINGS_H_

// The forms in which credentials and directory names reach configuration
// files: base64 and URL escaping.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The base64 alphabet (RFC 2045): A-Z, a-z, 0-9, "+", "/"; 64 characters and
// a NUL.
extern const char installuuset[65];

// Base64 of `bytes` with "=" padding. A negative `startColumn` writes one
// unbroken line. Otherwise the column is counted up by one per character
// written, and whenever it stands above 76 before a character is written, a
// line feed and a blank are written first and the count restarts at 2.
std::string encodeBase64(std::string_view bytes, int startColumn);

// Base64 of `length` bytes at `data` without line breaks; the text's length is
// 4 for every 3 bytes or part of them. Null `data` encodes nothing.
std::string do_uuencode(const void* data, std::size_t length);
std::string do_uuencode(std::string_view bytes);

// Appends `text` to `destination` escaped for a URL: "-", ".", "/", digits,
// "@", letters and "_" are kept, every other byte becomes "%" and two capital
// hexadecimal digits.
void appendUrlEscaped(std::string& destination, std::string_view text);

#endif  // BUILDER_ENCODINGS_H_
