#ifndef SETUPLIB_OV_STRING_H_
#define SETUPLIB_OV_STRING_H_

#include <cstddef>
#include <memory>

// The characters of one distinct string text, shared by every OVString copy
// of it. `chars` always ends in a NUL; `capacity` counts that NUL too. The
// buffer lives exactly as long as some OVString refers to it.
struct StringBuffer {
  std::unique_ptr<char[]> chars;
  std::size_t capacity = 0;
};

// An immutable string value. Copying and assigning share the other string's
// buffer and never copy characters; only building from characters and
// concatenation allocate. An empty string has no buffer at all: data() is
// null and length() is 0.
//
// Strings that share a buffer belong to one thread.
class OVString {
 public:
  // The empty string.
  OVString() = default;
  // The first min(count, strlen(chars)) characters; the empty string when
  // chars is null or count is 0 or less. Never reads past `count` bytes, so
  // `chars` need not be terminated within them.
  OVString(const char* chars, std::ptrdiff_t count);
  // The whole NUL-terminated text; null gives the empty string.
  explicit OVString(const char* chars);
  // Shares the other's buffer.
  OVString(const OVString& other) = default;
  virtual ~OVString() = default;

  // Builds the object anew from the text. Assigning the object its own data()
  // (or null to an empty object) changes nothing; a text that lies inside the
  // object's own characters is copied before the old buffer is let go.
  OVString& operator=(const char* chars);
  // Shares the other's buffer; self-assignment changes nothing.
  OVString& operator=(const OVString& other);

  // The characters, NUL-terminated, or null for the empty string. Valid while
  // this object (or another sharing the buffer) keeps its value.
  virtual const char* data() const { return text_; }
  virtual std::size_t length() const { return len_; }

  // How many OVString objects share this one's buffer; 0 for the empty string.
  long shareCount() const { return buffer_.use_count(); }

  // Exact, case-sensitive. The empty string equals both null and "".
  bool operator==(const char* other) const;
  bool operator==(const OVString& other) const { return *this == other.data(); }

 private:
  void assignChars(const char* chars, std::size_t count);

  std::shared_ptr<const StringBuffer> buffer_;
  const char* text_ = nullptr;
  std::size_t len_ = 0;
};

// Concatenation always makes a new buffer (or the empty string when both parts
// are empty); a null text counts as empty.
OVString operator+(const OVString& left, const OVString& right);
OVString operator+(const OVString& left, const char* right);
OVString operator+(const char* left, const OVString& right);

#endif  // SETUPLIB_OV_STRING_H_
