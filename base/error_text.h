#ifndef BASE_ERROR_TEXT_H_
#define BASE_ERROR_TEXT_H_

// Error texts as every layer words them: printf-style formatting into a text
// of any length, and the system's text for an errno value.

#include <cstdarg>
#include <string>

// printf-style formatting into a new text of any length; empty when the
// format gives nothing or cannot be formatted.
[[nodiscard]] std::string formatError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// The same, for an argument list the caller has started.
[[nodiscard]] std::string formatErrorV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// strerror(err) as a text; the one place that turns errno into words.
std::string systemErrorText(int err);

#endif  // BASE_ERROR_TEXT_H_
