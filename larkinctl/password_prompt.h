#ifndef LARKINCTL_PASSWORD_PROMPT_H_
#define LARKINCTL_PASSWORD_PROMPT_H_

// Reading a password from the operator. A password never comes from the
// command line, where every account sees it in the process list.
//
// Error convention: a Status (base/status.h): the errno of a terminal that
// could not be set, EINVAL for two passwords that differ, EIO for input that
// ended before a password.

#include <cstdio>
#include <string>

#include "base/status.h"

// When `in` is a terminal: asks on `prompt` for the password, then for it
// once more, with the terminal's echo off, and requires both to be equal;
// the terminal's settings are restored afterwards. Otherwise reads one line
// from `in` and asks nothing. The line feed that ends a line is not part of
// the password; an empty password is returned as read, for the caller to
// judge. A terminal that cannot be read without echo is refused rather than
// read with it.
[[nodiscard]] Status readNewPassword(std::FILE* in, std::FILE* prompt, std::string* password);

// When `in` is a terminal: asks `question` on `prompt` once, with the
// terminal's echo off. Otherwise reads one line from `in`, asking nothing.
[[nodiscard]] Status readPassword(std::FILE* in, std::FILE* prompt, const char* question, std::string* password);

#endif  // LARKINCTL_PASSWORD_PROMPT_H_
