/*
 * Reads, replaces and removes files under a server root by opening each directory on the way with
 * openat and O_NOFOLLOW, so a symbolic link met on the way is never followed. Every public
 * function splits its path into a directory part and a last name, opens the directory part through
 * openDirBelow, then acts on the name relative to that descriptor. Errors come back as text that
 * failure builds from errno, so errno must still hold the failing call's value when failure runs.
 * Removing a directory goes through emptyDirectory, which empties it depth first before the
 * directory itself is unlinked.
 */
#include "larkinctl/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error_text.h"
#include "builder/env.h"

namespace {

// Must be called right after the failing system call, before anything else can overwrite errno.
std::string failure(std::string_view what, std::string_view path) {
  return std::string(what) + " " + std::string(path) + ": " + systemErrorText(errno);
}

// Splits "a/b/c" into its directory part "a/b" and its name "c".
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // A path with no slash gets an empty directory part, which openDirBelow takes as the root
  // itself: "https-a" becomes ("", "https-a").
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Opens root/dir, each component below the root without following a link.
// An empty `dir` opens the root.
FileDescriptor openDirBelow(const std::string& root, std::string_view dir) {
  FileDescriptor current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each pass takes one component off the front; the loop also stops once an openat fails, handing
  // back the unopened descriptor with errno as openat left it.
  while (current.isOpen() && !dir.empty()) {
    size_t slash = dir.find('/');
    std::string part(dir.substr(0, slash));
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    // Empty and "." components are skipped, so "a//b" and "a/./b" both open "a/b".
    if (part.empty() || part == ".") continue;
    // ".." is refused with EPERM rather than resolved, so no path can climb above the root;
    // "https-a/../../outside/decoy" fails here.
    if (part == "..") {
      errno = EPERM;
      return FileDescriptor();
    }
    // O_NOFOLLOW makes openat fail when the component is a link, so a linked directory is never
    // entered.
    current = FileDescriptor(
        ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Removes everything inside the open directory, then nothing else.
bool emptyDirectory(int dirFd) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it is handed a dup and
  // dirFd stays open for the fstatat and unlinkat calls below.
  int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  // All names are collected before anything is removed, so the listing is not read while entries
  // are being unlinked.
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports a link as a link, so it takes the plain unlinkat branch and only
    // the link itself goes.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor child(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Recursion depth follows tree depth; the first failure stops everything and leaves the
      // remaining entries in place.
      if (!child.isOpen() || !emptyDirectory(child.get())) return false;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string readFileBelow(const std::string& root, std::string_view path, std::string* text,
                          size_t maxBytes) {
  auto [dirPart, name] = splitPath(path);
  FileDescriptor dir = openDirBelow(root, dirPart);
  if (!dir.isOpen()) return failure("cannot open", path);
  FileDescriptor file(::openat(dir.get(), std::string(name).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) return failure("cannot open", path);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failure("cannot read", path);
  // FIFOs and devices are refused; O_NONBLOCK on the open above keeps opening a FIFO from waiting
  // for a writer.
  if (!S_ISREG(st.st_mode)) return std::string(path) + " is not a regular file";
  // Seeks to the last maxBytes: for the 5-byte "live\n" and maxBytes 3 it starts at offset 2 and
  // reads "ve\n".
  if (static_cast<size_t>(st.st_size) > maxBytes &&
      ::lseek(file.get(), st.st_size - static_cast<off_t>(maxBytes), SEEK_SET) < 0) {
    return failure("cannot read", path);
  }
  // The caller's string is cleared only once the file is open and regular; earlier failures leave
  // it as it was.
  text->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot read", path);
    if (n == 0) return "";
    text->append(buffer, static_cast<size_t>(n));
    // Trimmed again because the file can grow between fstat and the reads; only the last maxBytes
    // are kept.
    if (text->size() > maxBytes) text->erase(0, text->size() - maxBytes);
  }
}

std::string replaceFileBelow(const std::string& root, std::string_view path,
                             std::string_view text) {
  auto [dirPart, namePart] = splitPath(path);
  const std::string name(namePart);
  FileDescriptor dir = openDirBelow(root, dirPart);
  if (!dir.isOpen()) return failure("cannot open", path);
  struct stat old;
  // When the name is missing or is not a regular file (a link, say), the owner comes from the
  // directory and the mode is forced to 0600 below.
  if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) {
    if (::fstat(dir.get(), &old) != 0) return failure("cannot open", path);
    old.st_mode = 0600;
  }
  // The temporary file sits in the same directory so renameat replaces the name in one step within
  // one file system.
  const std::string temporary = "." + name + ".larkinctl-new";
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  FileDescriptor file(::openat(dir.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.isOpen()) return failure("cannot write", path);
  // The chain stops at the first failing step; masking with 07777 keeps permission, setuid, setgid
  // and sticky bits and drops the file-type bits, and a nonzero result from reset counts as a
  // failure.
  bool isWritten = writeAll(file.get(), text) && ::fchown(file.get(), old.st_uid, old.st_gid) == 0 &&
                   ::fchmod(file.get(), old.st_mode & 07777) == 0 && file.reset() == 0;
  // renameat replaces whatever entry holds the name, a link included, instead of writing through
  // it.
  if (!isWritten || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    // The error text is taken before unlinkat, which could change errno.
    std::string err = failure("cannot write", path);
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return err;
  }
  return "";
}

std::string removeTreeBelow(const std::string& root, std::string_view path) {
  auto [dirPart, namePart] = splitPath(path);
  const std::string name(namePart);
  // An empty name comes from an empty path or one ending in '/', and would otherwise aim at the
  // directory part itself.
  if (name.empty() || name == "." || name == "..") return std::string(path) + ": not removable";
  FileDescriptor dir = openDirBelow(root, dirPart);
  // A missing directory part counts as already removed; other failures, such as EPERM for "..",
  // are reported.
  if (!dir.isOpen()) return errno == ENOENT ? "" : failure("cannot open", path);
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : failure("cannot remove", path);
  // Links, including links to directories, are unlinked themselves, so their targets are
  // untouched.
  if (!S_ISDIR(st.st_mode))
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? "" : failure("cannot remove", path);
  // O_NOFOLLOW here refuses an entry swapped for a link between the fstatat and this open.
  FileDescriptor tree(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.isOpen() || !emptyDirectory(tree.get()) ||
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return failure("cannot remove", path);
  }
  return "";
}
