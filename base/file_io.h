#ifndef BASE_FILE_IO_H_
#define BASE_FILE_IO_H_

// The bottom layer's descriptor handling: ownership of a descriptor, reading
// one to its end and writing a whole text to one. Every layer above (the
// setup library, the builder, the server library, the daemon and larkinctl)
// uses these rather than its own loop.
//
// Error convention: functions report a failure through their result and
// leave errno as the failing call left it; they never print.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// Owns a descriptor and closes it when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor now; returns close(2)'s result (0 when none was open).
  int reset();

 private:
  int fd_;
};

// Writes all of `data` to the descriptor, retrying short writes. Returns false
// with errno set when a write fails.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// Appends what the descriptor gives to `text` until end of file, retrying
// interrupted reads. Plain read() calls, so that files which report a size
// of 0 (those of /proc) are read whole. Returns 0 at end of file; the errno
// of a failed read (`text` then holds what came before it); or EFBIG when
// more than `maxBytes` would be held, `text` then holding exactly
// `maxBytes` bytes.
int readToEnd(int fd, std::string* text,
              std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

#endif  // BASE_FILE_IO_H_
