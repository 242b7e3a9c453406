/*
 * Appends time-stamped entries to one log file shared by the whole process, whose path is the
 * static _logFile. The constructor claims that path only when no log is open and an empty
 * separator line can be written. writeEntry builds each entry in memory and hands it to
 * appendToFile, which opens, writes and closes the file per entry. Destroying any InstallLog
 * clears the path, after which every write is dropped.
 */
#include "setuplib/install_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/error_text.h"
#include "base/file_io.h"

// Empty until a constructor succeeds.
std::optional<std::string> InstallLog::_logFile;

namespace {

// Appends with O_APPEND in one write per entry, so concurrent writers never
// interleave inside an entry. Failures are silent by contract.
void appendToFile(const std::string& path, const std::string& text) {
  // Never through a link: the log lies in a tree the server account may write to.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.isOpen()) return;
  (void)writeAll(fd.get(), text);
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty prefix; this fixed
  // form is far below 64 bytes.
  size_t n = std::strftime(buf, sizeof buf, "[%y/%m/%d:%H:%M:%S] - ", &local);
  return std::string(buf, n);
}

}  // namespace

InstallLog::InstallLog(const char* path) {
  if (path == nullptr || _logFile) return;
  FileDescriptor fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.isOpen()) return;
  ssize_t written = ::write(fd.get(), "\n", 1);
  fd.reset();
  // The path is recorded only after the separator is written, so an unwritable file leaves the
  // process without a log.
  if (written != 1) return;
  _logFile = path;
  opened_ = true;
}

InstallLog::~InstallLog() { _logFile.reset(); }

void InstallLog::writeEntry(const char* level, const char* component, const char* format, ...) {
  if (!_logFile) return;
  std::string entry = timeStamp();
  if (component != nullptr) {
    entry += "[";
    entry += component;
    entry += "] ";
  }
  if (level != nullptr) {
    entry += level;
    entry += " ";
  }
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    entry += formatErrorV(format, args);
    va_end(args);
  }
  entry += "\n";
  appendToFile(*_logFile, entry);
}

void InstallLog::logStart(const char* component) {
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::string when = ctime_r(&now, buf) != nullptr ? buf : "";
  // ctime_r ends its text with a line feed, removed here so the entry has exactly one.
  if (!when.empty() && when.back() == '\n') when.pop_back();
  writeEntry(INFO, component, "Log starts %s", when.c_str());
}
