#ifndef LARKINCTL_JSON_WRITER_H_
#define LARKINCTL_JSON_WRITER_H_

// A small writer of one JSON document (RFC 8259) into a string, for the
// machine-readable output of larkinctl. The caller nests the calls correctly
// (a key before each member of an object, every begin matched by its end);
// the writer places the commas.

#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member of the enclosing object.
  void key(std::string_view name);
  void string(std::string_view value);
  void number(long long value);
  void boolean(bool value);
  void null();

  // The document written so far, with a final line feed once it is complete.
  std::string text() const;

 private:
  void beforeValue();

  std::string text_;
  // One entry per open object or array: whether it holds a member yet.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// `value` as a JSON string literal, quotes included. Quotation mark, reverse
// solidus and control characters are escaped; bytes that are not valid UTF-8
// become U+FFFD, so the document is always valid UTF-8.
std::string jsonQuoted(std::string_view value);

#endif  // LARKINCTL_JSON_WRITER_H_
