/*
 * Formats printf-style text into a string sized by a first measuring pass, and words errno values
 * through strerror.
 */
#include "base/error_text.h"

#include <cstdio>
#include <cstring>

std::string formatErrorV(const char* format, va_list args) {
  va_list again;
  // The list is measured through a copy, because the first vsnprintf uses it up and args is needed
  // for the second pass.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string formatError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatErrorV(format, args);
  va_end(args);
  return text;
}

std::string systemErrorText(int err) { return std::strerror(err); }
