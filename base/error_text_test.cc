/*
 * Checks that the va_list form agrees with formatError, for a 30000-character argument and for an
 * empty result, and that systemErrorText gives strerror's wording.
 */
#include "base/error_text.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A variadic wrapper, since formatErrorV can only be reached through an argument list someone has
// started.
std::string viaArgumentList(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string viaArgumentList(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatErrorV(format, args);
  va_end(args);
  return text;
}

TEST(FormatErrorV, MatchesFormatErrorForAnyLength) {
  const std::string longWord(30000, 'y');
  EXPECT_EQ(viaArgumentList("%s and %d", longWord.c_str(), 7), longWord + " and 7");
  EXPECT_EQ(viaArgumentList("%s and %d", "a", 7), formatError("%s and %d", "a", 7));
  EXPECT_EQ(viaArgumentList("%s", ""), "");
}

TEST(SystemErrorText, IsTheSystemsWording) {
  EXPECT_EQ(systemErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(systemErrorText(ELOOP), "Too many levels of symbolic links");
}

}  // namespace
