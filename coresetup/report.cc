/*
 * Each message is formatted once and then sent to the install log and to standard error, so both
 * carry the same text. The three entry points differ only in the log level and the standard-error
 * prefix.
 */
#include "coresetup/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/error_text.h"
#include "coresetup/cache_keys.h"
#include "setuplib/install_log.h"

namespace {

void report(InstallLog& log, const char* level, const char* prefix, const std::string& message) {
  // The message goes in through "%s" so that percent signs it already holds are not read as
  // directives a second time.
  log.writeEntry(level, compName, "%s", message.c_str());
  std::fprintf(stderr, "%s%s\n", prefix, message.c_str());
}

}  // namespace

void reportError(InstallLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatErrorV(format, args);
  va_end(args);
  report(log, FATAL, "ERROR: ", message);
}

void reportNote(InstallLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatErrorV(format, args);
  va_end(args);
  report(log, INFO, "", message);
}

void reportWarning(InstallLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatErrorV(format, args);
  va_end(args);
  report(log, WARNING, "WARNING: ", message);
}
