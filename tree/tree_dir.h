#ifndef TREE_TREE_DIR_H_
#define TREE_TREE_DIR_H_

// The one way into a directory tree that another account owns (an instance
// directory, a document root, the backup store). The top of the tree is
// opened once as a directory descriptor, its last component without
// following a link; every path below it is resolved by the kernel with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), or,
// where the kernel lacks openat2, component by component with
// O_NOFOLLOW | O_DIRECTORY, which refuses the same paths. Every file is
// opened O_NONBLOCK and must then be a regular file by fstat (a directory
// where a directory is asked for): a FIFO, socket, device or link is refused
// before anything is read or written.
//
// Paths given to a TreeDir are relative to it ("config/obj.conf"). An
// absolute path, a ".." component or a link anywhere on the way is refused.
//
// Error convention: every operation returns a Status (base/status.h).
// Refusals carry these codes: EXDEV for an absolute path or "..", ELOOP for
// a link on the way or at the end, EFTYPE (see kNotRegular) for a file of
// the wrong type (base/replace_file.h), EFBIG for a file larger than the
// caller's bound.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/replace_file.h"
#include "base/status.h"

using TreeStatus = Status;

class TreeDir {
 public:
  TreeDir() = default;

  // Opens the directory `path` (absolute; the directories above it are
  // trusted) without following a link at its last component.
  [[nodiscard]] static TreeStatus open(const std::string& path, TreeDir* dir);

  bool isOpen() const { return fd_.isOpen(); }
  int fd() const { return fd_.get(); }
  // The path the tree was opened at, joined with what was walked below it;
  // for messages and for programs that need a path.
  const std::string& path() const { return path_; }
  // path() joined with `relative`.
  std::string pathOf(std::string_view relative) const;

  // The directory `relative` below this one ("" or "." is this one).
  [[nodiscard]] TreeStatus openDir(std::string_view relative, TreeDir* dir) const;

  // Opens the regular file `relative` with `flags` (O_RDONLY, O_WRONLY or
  // O_RDWR, with O_TRUNC or O_APPEND; never O_CREAT). `st`, when given,
  // receives its status.
  [[nodiscard]] TreeStatus openFile(std::string_view relative, int flags, FileDescriptor* file,
                                    struct stat* st = nullptr) const;

  // Creates the new regular file `relative` (O_EXCL: an existing name of any
  // kind is refused with EEXIST) with `mode`, open for writing.
  [[nodiscard]] TreeStatus createFile(std::string_view relative, mode_t mode,
                                      FileDescriptor* file) const;

  // The whole text of the regular file `relative`. A file larger than
  // `maxBytes` is not read: EFBIG, and the message says so.
  [[nodiscard]] TreeStatus readFile(std::string_view relative, size_t maxBytes,
                                    std::string* text) const;

  // Replaces the regular file `relative` with `text`: a new file created
  // beside it under a private name, synced, renamed over it. It keeps the old
  // file's permission bits and, when running as root, its owner; a new file
  // gets `newMode` and the running account. A path that is there but is not a
  // regular file is refused, and nothing is written.
  [[nodiscard]] TreeStatus replaceFile(std::string_view relative, std::string_view text,
                                       mode_t newMode = 0600) const;

  // The status of `relative` itself (a link is not followed). ENOENT when it
  // is not there.
  [[nodiscard]] TreeStatus stat(std::string_view relative, struct stat* st) const;

  // The names in the directory `relative`, sorted, without "." and "..".
  [[nodiscard]] TreeStatus list(std::string_view relative, std::vector<std::string>* names) const;

  // Removes `relative`: a file, a link itself, or a directory with
  // everything in it. A missing path is success.
  [[nodiscard]] TreeStatus removeTree(std::string_view relative) const;

  // Renames `from` to `to`, both below this directory, failing with EEXIST
  // rather than replacing an existing `to`.
  [[nodiscard]] TreeStatus renameNoReplace(std::string_view from, std::string_view to) const;

 private:
  TreeDir(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Opens `relative` with `flags` beneath this directory; -1 with errno set
  // (EXDEV, ELOOP, ...) when refused or failed.
  int openBeneath(std::string_view relative, int flags, mode_t mode = 0) const;
  // Opens the directory holding `relative` and gives the last component.
  TreeStatus openParent(std::string_view relative, TreeDir* parent, std::string* name) const;

  FileDescriptor fd_;
  std::string path_;
};

// While one lives, TreeDir walks component by component as on a kernel
// without openat2; tests use it to check that both ways refuse the same.
class TreeWalkWithoutOpenat2 {
 public:
  TreeWalkWithoutOpenat2();
  ~TreeWalkWithoutOpenat2();
  TreeWalkWithoutOpenat2(const TreeWalkWithoutOpenat2&) = delete;
  TreeWalkWithoutOpenat2& operator=(const TreeWalkWithoutOpenat2&) = delete;

 private:
  bool wasForced_;
};

#endif  // TREE_TREE_DIR_H_
