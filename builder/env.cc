/*
 * Implements the platform Env by passing each call to the matching libc or system call and
 * returning its raw result. A few calls add something of their own: open and openAt force
 * close-on-exec, flock retries after a signal, findAccount grows its scratch buffer, and
 * systemPath prefixes the root given to the constructor, which is the only state kept.
 */
#include "builder/env.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

int PosixEnv::runShell(const std::string& commandLine) {
  // Anything buffered must reach its file before a child writes after it.
  std::fflush(nullptr);
  // The result is a wait status, not an exit code; decode it with WIFEXITED and WEXITSTATUS.
  return std::system(commandLine.c_str());
}

std::optional<Account> PosixEnv::findAccount(const std::string& name) {
  // getpwnam_r searches the database from its start on every call and
  // leaves nothing open, so no setpwent/endpwent around it: setpwent would
  // load and open every module of the passwd chain just to rewind a stream
  // that lookups by name never use.
  struct passwd entry;
  struct passwd* found = nullptr;
  // Starts at 16 KiB and doubles while the lookup reports ERANGE; the size check stops the loop
  // after the call made with 1 MiB, so at most seven calls run (16, 32, 64, 128, 256, 512 KiB,
  // then 1 MiB).
  std::vector<char> buffer(16384);
  while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // On no match, and on any error including a buffer still too small, found stays null, so each
  // gives nullopt.
  if (found == nullptr) return std::nullopt;
  return Account{found->pw_uid, found->pw_gid};
}

uid_t PosixEnv::effectiveUid() { return geteuid(); }

pid_t PosixEnv::processId() { return getpid(); }

std::time_t PosixEnv::now() { return std::time(nullptr); }

bool PosixEnv::canBindPort(int port) {
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock.isOpen()) return false;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The cast keeps only the low 16 bits, so callers pass 0..65535; port 0 lets the kernel pick any
  // free port.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
}

int PosixEnv::stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st); }

int PosixEnv::lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st); }

int PosixEnv::mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

int PosixEnv::chmod(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode); }

int PosixEnv::chown(const std::string& path, uid_t uid, gid_t gid) {
  return ::chown(path.c_str(), uid, gid);
}

int PosixEnv::lchown(const std::string& path, uid_t uid, gid_t gid) {
  return ::lchown(path.c_str(), uid, gid);
}

int PosixEnv::symlink(const std::string& target, const std::string& linkPath) {
  return ::symlink(target.c_str(), linkPath.c_str());
}

int PosixEnv::remove(const std::string& path) { return std::remove(path.c_str()); }

int PosixEnv::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int PosixEnv::renameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int PosixEnv::open(const std::string& path, int flags, mode_t mode) {
  // Close-on-exec keeps these descriptors out of the shells that runShell starts.
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int PosixEnv::openAt(int dirFd, const std::string& path, int flags, mode_t mode) {
  return ::openat(dirFd, path.c_str(), flags | O_CLOEXEC, mode);
}

int PosixEnv::utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) {
  struct utimbuf times = {accessTime, modifyTime};
  return ::utime(path.c_str(), &times);
}

int PosixEnv::flock(int fd, int operation) {
  int rc;
  do {
    // A blocking lock waits until it is granted; a signal ends the wait with EINTR, so the call is
    // repeated rather than reported as a failure.
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int PosixEnv::fsync(int fd) { return ::fsync(fd); }

std::string PosixEnv::systemPath(std::string_view absolutePath) {
  // Plain concatenation: root "/tmp/x" turns "/etc/init.d" into "/tmp/x/etc/init.d", and the empty
  // default returns the path unchanged.
  return systemRoot_ + std::string(absolutePath);
}
