#ifndef BUILDER_ENV_H_
#define BUILDER_ENV_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"

// A Unix account as the password database gives it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The builder's one door to the platform: file system, accounts, the shell,
// sockets and the clock. It is passed down explicitly so that tests can aim
// a whole sequence at a temporary directory, record shell commands or make a
// single call fail.
//
// Every file-system call is the libc call of the same name: it returns what
// libc returns and leaves errno as libc leaves it. Conveniences built on top
// of these live in other units as free functions.
class Env {
 public:
  virtual ~Env() = default;

  // Runs the line with /bin/sh -c and returns the raw wait status, as
  // system(3) does.
  virtual int runShell(const std::string& commandLine) = 0;

  // Looks the name up in the password database, from its start each time.
  virtual std::optional<Account> findAccount(const std::string& name) = 0;
  virtual uid_t effectiveUid() = 0;
  virtual pid_t processId() = 0;
  virtual std::time_t now() = 0;

  // True when an IPv4 TCP socket can be bound to the port on the wildcard
  // address (no address reuse). The socket is closed again, never listened on.
  virtual bool canBindPort(int port) = 0;

  virtual int stat(const std::string& path, struct stat* st) = 0;
  virtual int lstat(const std::string& path, struct stat* st) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  virtual int chmod(const std::string& path, mode_t mode) = 0;
  virtual int chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  // Like chown, but a symbolic link itself is changed, never its target.
  virtual int lchown(const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual int symlink(const std::string& target, const std::string& linkPath) = 0;
  virtual int remove(const std::string& path) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // renameat2(2) with RENAME_NOREPLACE: fails with EEXIST instead of
  // replacing an existing `to`, decided atomically by the kernel.
  virtual int renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Returns a descriptor the caller owns, or -1.
  virtual int open(const std::string& path, int flags, mode_t mode = 0) = 0;
  // openat(2): a relative path is taken from the directory `dirFd`. Returns a
  // descriptor the caller owns, or -1.
  virtual int openAt(int dirFd, const std::string& path, int flags, mode_t mode = 0) = 0;
  // Sets access and modification times (whole seconds), as utime(2) does.
  virtual int utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) = 0;
  // flock(2) on a descriptor from open().
  virtual int flock(int fd, int operation) = 0;
  // fsync(2) on a descriptor from open().
  virtual int fsync(int fd) = 0;

  // Maps an absolute system location ("/etc/init.d", "/tmp") to the path
  // actually used. The real platform maps every path to itself.
  virtual std::string systemPath(std::string_view absolutePath) = 0;

  // The path that the file-system calls above reach for `path`. The real
  // platform reaches every path itself; an Env that builds a tree under a
  // temporary name (StagingEnv) maps the tree's final path there. Wanted
  // wherever a path leaves these calls: a command line, a walk of a tree.
  virtual std::string physicalPath(const std::string& path) { return path; }
};

// An Env that hands every call to `target` (leveldb's EnvWrapper): a
// wrapper overrides only the calls it changes. `target` must outlive it.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  Env& target() const { return target_; }

  int runShell(const std::string& commandLine) override { return target_.runShell(commandLine); }
  std::optional<Account> findAccount(const std::string& name) override {
    return target_.findAccount(name);
  }
  uid_t effectiveUid() override { return target_.effectiveUid(); }
  pid_t processId() override { return target_.processId(); }
  std::time_t now() override { return target_.now(); }
  bool canBindPort(int port) override { return target_.canBindPort(port); }
  int stat(const std::string& path, struct stat* st) override { return target_.stat(path, st); }
  int lstat(const std::string& path, struct stat* st) override { return target_.lstat(path, st); }
  int mkdir(const std::string& path, mode_t mode) override { return target_.mkdir(path, mode); }
  int chmod(const std::string& path, mode_t mode) override { return target_.chmod(path, mode); }
  int chown(const std::string& path, uid_t uid, gid_t gid) override {
    return target_.chown(path, uid, gid);
  }
  int lchown(const std::string& path, uid_t uid, gid_t gid) override {
    return target_.lchown(path, uid, gid);
  }
  int symlink(const std::string& linkTarget, const std::string& linkPath) override {
    return target_.symlink(linkTarget, linkPath);
  }
  int remove(const std::string& path) override { return target_.remove(path); }
  int rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  int renameNoReplace(const std::string& from, const std::string& to) override {
    return target_.renameNoReplace(from, to);
  }
  int open(const std::string& path, int flags, mode_t mode = 0) override {
    return target_.open(path, flags, mode);
  }
  int openAt(int dirFd, const std::string& path, int flags, mode_t mode = 0) override {
    return target_.openAt(dirFd, path, flags, mode);
  }
  int utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) override {
    return target_.utime(path, accessTime, modifyTime);
  }
  int flock(int fd, int operation) override { return target_.flock(fd, operation); }
  int fsync(int fd) override { return target_.fsync(fd); }
  std::string systemPath(std::string_view absolutePath) override {
    return target_.systemPath(absolutePath);
  }
  std::string physicalPath(const std::string& path) override {
    return target_.physicalPath(path);
  }

 private:
  Env& target_;
};

// The platform itself. `systemRoot` is prefixed to every system location
// given to systemPath(); it is empty on a real run.
class PosixEnv : public Env {
 public:
  explicit PosixEnv(std::string systemRoot = "") : systemRoot_(std::move(systemRoot)) {}

  int runShell(const std::string& commandLine) override;
  std::optional<Account> findAccount(const std::string& name) override;
  uid_t effectiveUid() override;
  pid_t processId() override;
  std::time_t now() override;
  bool canBindPort(int port) override;
  int stat(const std::string& path, struct stat* st) override;
  int lstat(const std::string& path, struct stat* st) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int chmod(const std::string& path, mode_t mode) override;
  int chown(const std::string& path, uid_t uid, gid_t gid) override;
  int lchown(const std::string& path, uid_t uid, gid_t gid) override;
  int symlink(const std::string& target, const std::string& linkPath) override;
  int remove(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int open(const std::string& path, int flags, mode_t mode = 0) override;
  int openAt(int dirFd, const std::string& path, int flags, mode_t mode = 0) override;
  int utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) override;
  int flock(int fd, int operation) override;
  int fsync(int fd) override;
  std::string systemPath(std::string_view absolutePath) override;

 private:
  std::string systemRoot_;
};

#endif  // BUILDER_ENV_H_
