#ifndef BASE_REPLACE_FILE_H_
#define BASE_REPLACE_FILE_H_

// The one way a whole file is replaced, so that a reader, or a crash, sees
// the old file or the new one and never a part: the new text goes to a file
// created exclusively beside it (".NAME.new-<pid>"), which gets the old
// file's mode and, running as root, its owner before anything is written,
// is synced and renamed over it. The builder replaces through its platform
// seam and the tree layer through a directory descriptor; both describe the
// directory with a ReplaceDir and share the steps below.
//
// Error convention: 0, or the errno value of the step that failed. The
// file is then as it was and the temporary file is gone.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/file_io.h"

// The code of a file refused for its type (a FIFO, a socket, a device, a
// directory, where a regular file is wanted); Linux has no EFTYPE. A
// symbolic link is refused with ELOOP.
inline constexpr int kNotRegular = EMEDIUMTYPE;

// The directory a file is replaced in. Names are given as the directory's
// operations take them (a path for the builder's seam, a name in the
// directory for a descriptor); none of them follows a link at its end.
class ReplaceDir {
 public:
  virtual ~ReplaceDir() = default;
  virtual int lstat(const std::string& name, struct stat* st) = 0;
  // A new regular file, open for reading and writing; -1 with errno set
  // when the name is taken (EEXIST) or it cannot be made.
  virtual int createNew(const std::string& name, mode_t mode) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& name) = 0;
  virtual int fsync(int fd) = 0;
  virtual bool isRoot() = 0;
  virtual pid_t processId() = 0;
};

// Replaces (or creates, with `newMode`) the file `name` of `dir` with what
// `write` writes to the descriptor it is given; `write` returns false with
// errno set when it cannot. A name that is there but is not a regular file
// is refused (ELOOP for a link, kNotRegular otherwise) and nothing is
// written; `old`, when given, then holds what is there. When `keptOpen` is
// given it receives the new file, open for reading and writing.
[[nodiscard]] int replaceFileIn(ReplaceDir& dir, const std::string& name,
                                const std::function<bool(int fd)>& write, mode_t newMode,
                                FileDescriptor* keptOpen = nullptr, struct stat* old = nullptr);

#endif  // BASE_REPLACE_FILE_H_
