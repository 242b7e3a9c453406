/*
 * Encodes bytes as base64, optionally folding long lines, and escapes text for URLs. encodeBase64
 * packs each group of up to three bytes into a 24-bit value, picks four alphabet characters or "="
 * pads, and passes each character through putFolded, which tracks the column. do_uuencode is the
 * unfolded form, selected by a negative column. appendUrlEscaped keeps a small ASCII set and
 * writes every other byte as %XX with uppercase hex digits.
 */
#include "builder/encodings.h"


const char installuuset[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Appends one character, folding the line first where the column asks for it.
void putFolded(std::string& out, char c, int& column) {
  // A negative column disables both folding and counting, which is how do_uuencode gets a single
  // line.
  if (column >= 0) {
    // The fold happens before writing. From column 77, the "\n " is written, the count restarts at
    // 2, and becomes 3 after the character.
    if (column > 76) {
      out += "\n ";
      column = 2;
    }
    ++column;
  }
  out += c;
}

bool isKeptInUrl(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
}

}  // namespace

std::string encodeBase64(std::string_view bytes, int startColumn) {
  std::string out;
  // The capacity covers only the base64 characters; fold characters may still cause growth.
  out.reserve((bytes.size() + 2) / 3 * 4);
  int column = startColumn;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t groupSize = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // Bytes are taken as unsigned so that values of 128 and up select by
    // their top bits rather than sign-extending.
    unsigned long group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      unsigned char byte = j < groupSize ? static_cast<unsigned char>(bytes[i + j]) : 0;
      group = group << 8 | byte;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of n real bytes yields n+1 characters. With one byte, j=0 and j=1 come from the
      // alphabet and j=2 and j=3 become "=".
      char c = j <= groupSize ? installuuset[(group >> (18 - 6 * j)) & 0x3F] : '=';
      putFolded(out, c, column);
    }
  }
  return out;
}

std::string do_uuencode(const void* data, std::size_t length) {
  // A null pointer yields an empty string whatever the length.
  if (data == nullptr) return std::string();
  return encodeBase64(std::string_view(static_cast<const char*>(data), length), -1);
}

std::string do_uuencode(std::string_view bytes) {
  return encodeBase64(bytes, -1);
}

void appendUrlEscaped(std::string& destination, std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isKeptInUrl(c)) {
      destination += ch;
    } else {
      destination += '%';
      destination += kHexDigits[c >> 4];
      destination += kHexDigits[c & 0x0F];
    }
  }
}
