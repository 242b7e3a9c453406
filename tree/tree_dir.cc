/*
 * TreeDir holds an open directory and the path used in its messages, and resolves every relative
 * name strictly beneath it. openBeneath is the single way down. It calls openat2 with
 * RESOLVE_BENEATH and no symbolic links, and takes a component-by-component O_NOFOLLOW walk when
 * the kernel lacks openat2 or a TreeWalkWithoutOpenat2 is alive. Calls that act on a final name
 * (stat, replace, remove, rename) first reach the parent directory through openParent. They then
 * use *at calls on that descriptor that never follow a link at the last step. Failures come back
 * as TreeStatus values holding the errno, with messages that name the path and, for refused types,
 * the kind found there.
 */
#include "tree/tree_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/error_text.h"

namespace {

// True while some TreeWalkWithoutOpenat2 exists; openBeneath then takes the walk even on kernels
// that have openat2.
std::atomic<bool> isWalkForced{false};

// Set once a call has shown that the kernel has no openat2.
std::atomic<bool> hasNoOpenat2{false};

// The errno stays in the status as its code, so callers can branch on it, as removeTree does with
// ENOENT.
TreeStatus systemFailure(std::string_view what, const std::string& path, int err) {
  std::string reason;
  switch (err) {
    case EXDEV:
      reason = "the path leads out of its tree";
      break;
    case ELOOP:
      reason = "a symbolic link is on the way; links are not followed here";
      break;
    default:
      reason = systemErrorText(err);
  }
  return TreeStatus::failure(err, std::string(what) + " " + path + ": " + reason);
}

TreeStatus notRegular(const std::string& path, mode_t mode, std::string_view wanted) {
  std::string kind = S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISLNK(mode) ? "a symbolic link"
                     : S_ISDIR(mode) ? "a directory"
                     : S_ISREG(mode) ? "a regular file"
                                     : "of an unknown kind";
  // A link gets ELOOP, the same code a refused link gets during lookup; every other kind gets
  // kNotRegular.
  return TreeStatus::failure(S_ISLNK(mode) ? ELOOP : kNotRegular, path + " is " + kind + ", not " + std::string(wanted) +
                                              "; not used");
}

// Refuses what neither walk may resolve, before the kernel sees it.
bool isBeneathPath(std::string_view relative) {
  // For example, "a/../b" is refused at its ".." component, while "a/..b" and an empty path pass.
  if (relative.starts_with('/')) return false;
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    if (relative.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return true;
}

int openat2Beneath(int dirFd, const std::string& relative, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 accepts a nonzero mode only together with O_CREAT (or O_TMPFILE), so the mode is
  // dropped otherwise.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // An escape fails with EXDEV and any link with ELOOP; systemFailure words both of these.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    // The kernel asks for a retry when a rename raced the lookup.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // ENOSYS is passed up so that openBeneath can fall back to the walk.
    return static_cast<int>(fd);
  }
}

// The walk of kernels without openat2: every directory on the way with
// O_NOFOLLOW | O_DIRECTORY, the last component with O_NOFOLLOW.
int walkBeneath(int dirFd, std::string_view relative, int flags, mode_t mode) {
  // The walk works on a duplicate, so stepping and closing never touch the caller's dirFd; a
  // failed duplicate returns -1 on the first pass.
  FileDescriptor current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (;;) {
    if (!current.isOpen()) return -1;
    size_t slash = relative.find('/');
    std::string part(relative.substr(0, slash));
    if (slash == std::string_view::npos) {
      // A trailing slash or an empty path leaves an empty last component, which opens the
      // directory reached so far; for example, "a/b/" opens b.
      if (part.empty()) part = ".";
      return ::openat(current.get(), part.c_str(), flags | O_NOFOLLOW, mode);
    }
    relative.remove_prefix(slash + 1);
    // Empty components, as in "a//b", and "." are skipped without opening anything.
    if (part.empty() || part == ".") continue;
    FileDescriptor next(
        ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_DIRECTORY meets a link as "not a directory"; say what openat2 says.
    struct stat st;
    if (!next.isOpen() && errno == ENOTDIR &&
        ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    }
    // A failed open leaves `current` closed, so the next pass returns -1 with the errno set here.
    current = std::move(next);
  }
}

std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Removes everything in the open directory, links as links.
int emptyDirectory(int dirFd) {
  // fdopendir takes ownership of the descriptor it is given, so it gets a duplicate; closedir
  // closes that duplicate and leaves dirFd open for the unlinkat calls.
  FileDescriptor copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy.isOpen()) return errno;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return errno;
  (void)copy.release();
  // All names are gathered before anything is removed, so the directory stream is never read while
  // entries vanish.
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    // A link to a directory is seen as a link here and is unlinked, never entered.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor child(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.isOpen()) return errno;
      // Removal is depth first and stops at the first error, which is returned with everything not
      // yet removed left in place.
      if (int err = emptyDirectory(child.get()); err != 0) return err;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

// exchange() returns the earlier value, and the destructor restores it, so nested instances undo
// correctly.
TreeWalkWithoutOpenat2::TreeWalkWithoutOpenat2() : wasForced_(isWalkForced.exchange(true)) {}
TreeWalkWithoutOpenat2::~TreeWalkWithoutOpenat2() { isWalkForced = wasForced_; }

TreeStatus TreeDir::open(const std::string& path, TreeDir* dir) {
  // An absolute path opened plainly: O_NOFOLLOW refuses a link only at the last component.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.isOpen()) {
    if (errno == ENOTDIR) {
      struct stat st;
      // lstat names what stands there instead of a bare ENOTDIR; a link is reported with ELOOP.
      if (::lstat(path.c_str(), &st) == 0) return notRegular(path, st.st_mode, "a directory");
    }
    return systemFailure("cannot open", path, errno);
  }
  *dir = TreeDir(std::move(fd), path);
  return {};
}

std::string TreeDir::pathOf(std::string_view relative) const {
  // Used only for messages; "" and "." give the tree's own path.
  if (relative.empty() || relative == ".") return path_;
  return path_ + "/" + std::string(relative);
}

int TreeDir::openBeneath(std::string_view relative, int flags, mode_t mode) const {
  if (!isBeneathPath(relative)) {
    errno = EXDEV;
    return -1;
  }
  // O_NOFOLLOW is added for every caller, so not even the last component is followed by either
  // route.
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::string path = relative.empty() ? "." : std::string(relative);
  if (!isWalkForced && !hasNoOpenat2) {
    int fd = openat2Beneath(fd_.get(), path, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    // Remembered for the whole process, so later calls go straight to the walk.
    hasNoOpenat2 = true;
  }
  return walkBeneath(fd_.get(), path, flags, mode);
}

TreeStatus TreeDir::openDir(std::string_view relative, TreeDir* dir) const {
  const std::string path = pathOf(relative);
  FileDescriptor fd(openBeneath(relative, O_RDONLY | O_DIRECTORY));
  if (!fd.isOpen()) {
    int err = errno;
    struct stat st;
    // stat() does not follow links, so a link at the name is reported as a symbolic link.
    if (err == ENOTDIR && stat(relative, &st).ok()) return notRegular(path, st.st_mode, "a directory");
    return systemFailure("cannot open", path, err);
  }
  *dir = TreeDir(std::move(fd), path);
  return {};
}

TreeStatus TreeDir::openFile(std::string_view relative, int flags, FileDescriptor* file,
                             struct stat* st) const {
  const std::string path = pathOf(relative);
  // Creation goes through createFile and directories through openDir; neither flag is accepted
  // here.
  if ((flags & (O_CREAT | O_DIRECTORY)) != 0)
    return TreeStatus::failure(EINVAL, "cannot open " + path + ": bad open flags");
  // O_NONBLOCK: opening a FIFO must not wait for a peer; the type is checked
  // before the descriptor is used, and a truncation is done only then.
  FileDescriptor fd(openBeneath(relative, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY));
  if (!fd.isOpen()) {
    // A socket, a FIFO opened for writing with no reader or a directory
    // opened for writing fails to open; it is refused for its type.
    int err = errno;
    struct stat status;
    if ((err == ENXIO || err == EISDIR) && stat(relative, &status).ok())
      return notRegular(path, status.st_mode, "a regular file");
    return systemFailure("cannot open", path, err);
  }
  struct stat status;
  // The type is checked on the descriptor actually opened, so nothing swapped in after the open
  // can slip past. O_NONBLOCK stays set on the returned descriptor, which for a regular file does
  // not change reads or writes.
  if (::fstat(fd.get(), &status) != 0) return systemFailure("cannot read", path, errno);
  if (!S_ISREG(status.st_mode)) return notRegular(path, status.st_mode, "a regular file");
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0)
    return systemFailure("cannot write", path, errno);
  // `st` is filled only on success.
  if (st != nullptr) *st = status;
  *file = std::move(fd);
  return {};
}

TreeStatus TreeDir::createFile(std::string_view relative, mode_t mode, FileDescriptor* file) const {
  const std::string path = pathOf(relative);
  // O_EXCL fails with EEXIST on any existing entry, a link included, so nothing is ever written
  // through one. The mode passes through the umask here.
  FileDescriptor fd(openBeneath(relative, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, mode));
  if (!fd.isOpen()) return systemFailure("cannot create", path, errno);
  *file = std::move(fd);
  return {};
}

TreeStatus TreeDir::readFile(std::string_view relative, size_t maxBytes, std::string* text) const {
  const std::string path = pathOf(relative);
  FileDescriptor file;
  struct stat st;
  if (auto status = openFile(relative, O_RDONLY, &file, &st); !status.ok()) return status;
  // The size check uses the fstat from the open, so an oversized file is refused before any byte
  // is read.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return TreeStatus::failure(EFBIG, path + " is larger than " + std::to_string(maxBytes) +
                                          " bytes; not read");
  }
  text->clear();
  if (int err = readToEnd(file.get(), text, maxBytes); err != 0) {
    // readToEnd's EFBIG means the file outgrew the limit after that check.
    if (err == EFBIG)
      return TreeStatus::failure(EFBIG, path + " grew past " + std::to_string(maxBytes) +
                                            " bytes while it was read; not read");
    return systemFailure("cannot read", path, err);
  }
  return {};
}

TreeStatus TreeDir::openParent(std::string_view relative, TreeDir* parent, std::string* name) const {
  auto [dirPart, namePart] = splitLast(relative);
  // Empty names, "." and ".." cannot be created, replaced, removed or renamed as entries. For
  // example, "a/b" opens "a" with name "b", and "b" opens the tree itself.
  if (namePart.empty() || namePart == "." || namePart == "..")
    return TreeStatus::failure(EINVAL, pathOf(relative) + ": not a file name");
  *name = std::string(namePart);
  return openDir(dirPart, parent);
}

namespace {

// A directory of a tree, by its descriptor.
class TreeReplaceDir : public ReplaceDir {
 public:
  // Borrows the descriptor of the parent TreeDir, which owns it and must outlive this object.
  explicit TreeReplaceDir(int fd) : fd_(fd) {}
  int lstat(const std::string& name, struct stat* st) override {
    return ::fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  }
  // A tree's new files get exactly their mode, whatever the umask.
  int createNew(const std::string& name, mode_t mode) override {
    // fchmod follows because openat's mode is masked by the umask. If it fails, the new file is
    // unlinked and errno restored, so the caller sees the fchmod error.
    FileDescriptor file(::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.isOpen() && ::fchmod(file.get(), mode) != 0) {
      const int err = errno;
      file.reset();
      ::unlinkat(fd_, name.c_str(), 0);
      errno = err;
      return -1;
    }
    // The caller of createNew owns the returned descriptor.
    return file.release();
  }
  int rename(const std::string& from, const std::string& to) override {
    return ::renameat(fd_, from.c_str(), fd_, to.c_str());
  }
  int remove(const std::string& name) override { return ::unlinkat(fd_, name.c_str(), 0); }
  int fsync(int fd) override { return ::fsync(fd); }
  bool isRoot() override { return ::geteuid() == 0; }
  pid_t processId() override { return ::getpid(); }

 private:
  int fd_;
};

}  // namespace

TreeStatus TreeDir::replaceFile(std::string_view relative, std::string_view text,
                                mode_t newMode) const {
  const std::string path = pathOf(relative);
  TreeDir parent;
  std::string name;
  if (auto status = openParent(relative, &parent, &name); !status.ok()) return status;
  TreeReplaceDir dir(parent.fd());
  struct stat old {};
  // replaceFileIn fills `old` with the entry it found at the name.
  const int err = replaceFileIn(dir, name, [text](int fd) { return writeAll(fd, text); }, newMode,
                                nullptr, &old);
  // When what stood there was refused for its type, the message names that kind rather than a bare
  // errno.
  if ((err == ELOOP || err == kNotRegular) && old.st_mode != 0) return notRegular(path, old.st_mode, "a regular file");
  if (err != 0) return systemFailure("cannot write", path, err);
  return {};
}

TreeStatus TreeDir::stat(std::string_view relative, struct stat* st) const {
  const std::string path = pathOf(relative);
  // "" and "." stat the tree's directory through its own descriptor, with no parent to open.
  if (relative.empty() || relative == ".") {
    if (::fstat(fd_.get(), st) != 0) return systemFailure("cannot read", path, errno);
    return {};
  }
  TreeDir parent;
  std::string name;
  if (auto status = openParent(relative, &parent, &name); !status.ok()) return status;
  // The last name is never followed; only the parent is reached through openBeneath.
  if (::fstatat(parent.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return systemFailure("cannot read", path, errno);
  return {};
}

TreeStatus TreeDir::list(std::string_view relative, std::vector<std::string>* names) const {
  TreeDir dir;
  if (auto status = openDir(relative, &dir); !status.ok()) return status;
  // fdopendir takes over the descriptor, so the TreeDir releases it and closedir closes it.
  DIR* stream = ::fdopendir(dir.fd_.get());
  if (stream == nullptr) return systemFailure("cannot list", dir.path(), errno);
  (void)dir.fd_.release();
  names->clear();
  // readdir returns null both at the end and on error; only a changed errno tells the two apart.
  errno = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  int err = errno;
  ::closedir(stream);
  if (err != 0) return systemFailure("cannot list", dir.path(), err);
  // Sorted so that callers get a stable order; "." and ".." are never listed.
  std::sort(names->begin(), names->end());
  return {};
}

TreeStatus TreeDir::removeTree(std::string_view relative) const {
  const std::string path = pathOf(relative);
  TreeDir parent;
  std::string name;
  if (auto status = openParent(relative, &parent, &name); !status.ok())
    return status.code == ENOENT ? TreeStatus() : status;
  struct stat st;
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? TreeStatus() : systemFailure("cannot remove", path, errno);
  // Anything but a directory, links included, is unlinked itself.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) return systemFailure("cannot remove", path, errno);
    return {};
  }
  FileDescriptor tree(
      ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.isOpen()) return systemFailure("cannot remove", path, errno);
  if (int err = emptyDirectory(tree.get()); err != 0) return systemFailure("cannot remove", path, err);
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0)
    return systemFailure("cannot remove", path, errno);
  return {};
}

TreeStatus TreeDir::renameNoReplace(std::string_view from, std::string_view to) const {
  TreeDir fromParent, toParent;
  std::string fromName, toName;
  if (auto status = openParent(from, &fromParent, &fromName); !status.ok()) return status;
  if (auto status = openParent(to, &toParent, &toName); !status.ok()) return status;
  // RENAME_NOREPLACE fails with EEXIST when `to` exists, with no window between the check and the
  // rename.
  if (::renameat2(fromParent.fd(), fromName.c_str(), toParent.fd(), toName.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return systemFailure("cannot rename " + pathOf(from) + " to", pathOf(to), errno);
  }
  return {};
}
