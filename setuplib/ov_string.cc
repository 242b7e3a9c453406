/*
 * OVString keeps its characters in a StringBuffer held by shared_ptr, with text_ and len_ pointing
 * into it. Construction and assignment from C text copy into a fresh buffer through assignChars,
 * while copy assignment shares the other string's buffer instead of copying characters. Empty text
 * is represented by no buffer and a null text_, which operator== treats as equal to a null or
 * empty C string. The operator+ overloads join into a temporary array and build the result from
 * it.
 */
#include "setuplib/ov_string.h"

#include <cstring>
#include <utility>

namespace {

// A null pointer counts as length 0.
std::size_t lengthOf(const char* chars) { return chars == nullptr ? 0 : std::strlen(chars); }

// Joins two character runs into a fresh buffer; both empty gives no buffer.
OVString concatenate(const char* left, std::size_t leftLen, const char* right,
                     std::size_t rightLen) {
  std::size_t total = leftLen + rightLen;
  if (total == 0) return OVString();
  // One extra byte for the terminator.
  auto joined = std::make_unique<char[]>(total + 1);
  if (leftLen > 0) std::memcpy(joined.get(), left, leftLen);
  if (rightLen > 0) std::memcpy(joined.get() + leftLen, right, rightLen);
  joined[total] = '\0';
  // The constructor copies these characters into its own buffer, so joined is freed on return.
  return OVString(joined.get(), static_cast<std::ptrdiff_t>(total));
}

}  // namespace

OVString::OVString(const char* chars, std::ptrdiff_t count) {
  if (chars == nullptr || count <= 0) return;
  // strnlen stops at an earlier NUL, so count is an upper bound: ("ab\0cd", 5) keeps "ab".
  assignChars(chars, strnlen(chars, static_cast<std::size_t>(count)));
}

OVString::OVString(const char* chars) {
  if (chars != nullptr) assignChars(chars, std::strlen(chars));
}

void OVString::assignChars(const char* chars, std::size_t count) {
  if (count == 0) {
    buffer_.reset();
    text_ = nullptr;
    len_ = 0;
    return;
  }
  auto buffer = std::make_shared<StringBuffer>();
  buffer->chars = std::make_unique<char[]>(count + 1);
  std::memcpy(buffer->chars.get(), chars, count);
  buffer->chars[count] = '\0';
  buffer->capacity = count + 1;
  // The old buffer goes only now, after the characters were copied, because
  // `chars` may lie inside it.
  text_ = buffer->chars.get();
  len_ = count;
  buffer_ = std::move(buffer);
}

OVString& OVString::operator=(const char* chars) {
  // Assigning its own text leaves the string as it is.
  if (chars == text_) return *this;
  assignChars(chars, lengthOf(chars));
  return *this;
}

OVString& OVString::operator=(const OVString& other) {
  if (&other == this) return *this;
  // The buffer is shared, not copied, so both strings point at the same characters.
  buffer_ = other.buffer_;
  text_ = other.text_;
  len_ = other.len_;
  return *this;
}

bool OVString::operator==(const char* other) const {
  if (len_ == 0) return other == nullptr || other[0] == '\0';
  if (other == nullptr) return false;
  // Limiting strnlen to len_ + 1 detects a longer other without scanning it all: for "ab", "abc"
  // gives 3 and fails.
  return strnlen(other, len_ + 1) == len_ && std::memcmp(other, text_, len_) == 0;
}

OVString operator+(const OVString& left, const OVString& right) {
  return concatenate(left.data(), left.length(), right.data(), right.length());
}

OVString operator+(const OVString& left, const char* right) {
  return concatenate(left.data(), left.length(), right, lengthOf(right));
}

OVString operator+(const char* left, const OVString& right) {
  return concatenate(left, lengthOf(left), right.data(), right.length());
}
