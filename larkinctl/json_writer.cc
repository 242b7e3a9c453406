/*
 * Builds one JSON document as text from a stream of calls: each beginObject or beginArray pushes a
 * flag for the new container, and every value call first runs beforeValue, which writes the comma
 * between members. A key sets afterKey_ so that its value gets no comma. Keys and strings go
 * through jsonQuoted, which escapes them and swaps bytes that utf8SequenceLength rejects for
 * U+FFFD. text() adds the final line feed once no container is open.
 */
#include "larkinctl/json_writer.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0. Overlong
// forms, surrogates and code points above U+10FFFF are invalid.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned int min = 0;
  unsigned int code = 0;
  // Leads 0xC0 and 0xC1 fall to the last branch, since every two-byte sequence they start encodes
  // a value below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  // For example "\xed\xa0\x80" builds 0xD800, a surrogate, and gives 0, while "\xc3\xa9" builds
  // 0xE9 and passes with length 2.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string jsonQuoted(std::string_view value) {
  std::string quoted = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': quoted += "\\\""; continue;
      case '\\': quoted += "\\\\"; continue;
      case '\b': quoted += "\\b"; continue;
      case '\f': quoted += "\\f"; continue;
      case '\n': quoted += "\\n"; continue;
      case '\r': quoted += "\\r"; continue;
      case '\t': quoted += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else if (c < 0x80) {
      quoted += static_cast<char>(c);
    } else if (size_t length = utf8SequenceLength(value, i); length > 0) {
      quoted.append(value.substr(i, length));
      i += length - 1;
    } else {
      // Only this byte is replaced and scanning resumes at the next one, so "\xc0\xaf" gives two
      // U+FFFD.
      quoted += "\\ufffd";
    }
  }
  quoted += '"';
  return quoted;
}

// A value right after a key only consumes afterKey_. Inside a container the first value sets the
// flag and each later one gets a comma before it; at top level nothing is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) text_ += ',';
    hasMember_.back() = true;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  text_ += '{';
  hasMember_.push_back(false);
}

void JsonWriter::endObject() {
  text_ += '}';
  hasMember_.pop_back();
}

void JsonWriter::beginArray() {
  beforeValue();
  text_ += '[';
  hasMember_.push_back(false);
}

void JsonWriter::endArray() {
  text_ += ']';
  hasMember_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  text_ += jsonQuoted(name);
  text_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
  beforeValue();
  text_ += jsonQuoted(value);
}

void JsonWriter::number(long long value) {
  beforeValue();
  text_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  text_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  text_ += "null";
}

std::string JsonWriter::text() const {
  return hasMember_.empty() && !text_.empty() ? text_ + "\n" : text_;
}
