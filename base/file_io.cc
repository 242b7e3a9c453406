/*
 * Implements the descriptor owner and the read and write loops: moves hand the descriptor over
 * through release(), reset() closes it and marks it closed so a second call does nothing, and
 * reads and writes retry after EINTR.
 */
#include "base/file_io.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int readToEnd(int fd, std::string* text, std::size_t maxBytes) {
  char buffer[65536];
  std::size_t used = 0;
  int result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    used = std::max(used, got);
    // What may still be appended before the limit; min keeps it from wrapping when text already
    // holds maxBytes or more. Example: limit 5, empty text, 6 bytes read gives room 5, so five
    // bytes are kept and EFBIG returned.
    const std::size_t room = maxBytes - std::min(maxBytes, text->size());
    if (got > room) {
      text->append(buffer, room);
      result = EFBIG;
      break;
    }
    text->append(buffer, got);
  }
  // Token passwords come through here: no copy stays behind on the stack.
  explicit_bzero(buffer, used);
  return result;
}
