#ifndef TESTS_TESTUTIL_H_
#define TESTS_TESTUTIL_H_

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder/env.h"

// A fresh directory under /tmp, removed with everything in it when the object
// goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Whole-file helpers for tests; they fail the current test on I/O errors.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Permission bits of the path (links followed), or -1.
int fileMode(const std::string& path);
// Content, permission bits and owner of a file (links followed) as one text
// to compare before and after, or "missing".
std::string fileState(const std::string& path);

// Runs `body` in a child process that has switched to the account `user`
// (only possible as root) and returns the child's exit status, or -1 when the
// switch failed. The body's return value is the child's exit status.
int runAsUser(const std::string& user, const std::function<int()>& body);

// The IPv4 address 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// A port on 127.0.0.1 that was free a moment ago, or -1.
int freeLoopbackPort();

// A TCP connection to 127.0.0.1:port whose reads give up after ten seconds,
// or -1 when nothing listens there. The caller closes it.
int connectLoopback(int port);

// Sends `request` to 127.0.0.1:port and returns everything answered until
// the server closes the connection, or "refused" when nothing listens there.
std::string loopbackRoundTrip(int port, const std::string& request);

// Sets (or, for nullopt, removes) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The script a mkscript command line writes (its last argument); empty for
// any other command.
std::string mkscriptTarget(const std::string& commandLine);

// The real platform, except that shell commands are recorded instead of run.
// A command whose line contains `failOn` (when set) exits with status 1.
// With `isScriptMade`, a mkscript command that succeeds leaves its target (its
// last argument) as a small executable script, as mkscript would, so that
// the instance made is whole.
class RecordingEnv : public PosixEnv {
 public:
  using PosixEnv::PosixEnv;
  int runShell(const std::string& commandLine) override {
    commands.push_back(commandLine);
    if (!failOn.empty() && commandLine.find(failOn) != std::string::npos) return 1 << 8;
    if (const std::string target = mkscriptTarget(commandLine); isScriptMade && !target.empty()) {
      writeFile(target, "#!/bin/sh\n");
      if (::chmod(target.c_str(), 0755) != 0) return 1 << 8;
    }
    return 0;
  }

  std::vector<std::string> commands;
  std::string failOn;
  bool isScriptMade = false;
};

// A RecordingEnv that opens /dev/full for every path ending in `fullSuffix`:
// each write there fails as on a full disk.
class FullFileEnv : public RecordingEnv {
 public:
  using RecordingEnv::RecordingEnv;
  int open(const std::string& path, int flags, mode_t mode = 0) override {
    if (!fullSuffix.empty() && path.ends_with(fullSuffix)) return RecordingEnv::open("/dev/full", O_WRONLY);
    return RecordingEnv::open(path, flags, mode);
  }

  std::string fullSuffix;
};

// A RecordingEnv that numbers its platform calls (shell commands and every
// file-system call, from 1) and hands each to `onCall` before making it: a
// test ends the process there to play a crash, or runs a second creation
// there to play a race. `pid`, when set, stands in for the process id, so
// that two runs in one process can be told apart.
class CountingEnv : public RecordingEnv {
 public:
  using RecordingEnv::RecordingEnv;

  int calls = 0;
  std::function<void(int call, const std::string& what, const std::string& path)> onCall;
  std::optional<pid_t> pid;

  int runShell(const std::string& commandLine) override {
    step("shell", commandLine);
    return RecordingEnv::runShell(commandLine);
  }
  pid_t processId() override { return pid ? *pid : RecordingEnv::processId(); }
  int stat(const std::string& path, struct stat* st) override {
    step("stat", path);
    return RecordingEnv::stat(path, st);
  }
  int lstat(const std::string& path, struct stat* st) override {
    step("lstat", path);
    return RecordingEnv::lstat(path, st);
  }
  int mkdir(const std::string& path, mode_t mode) override {
    step("mkdir", path);
    return RecordingEnv::mkdir(path, mode);
  }
  int chmod(const std::string& path, mode_t mode) override {
    step("chmod", path);
    return RecordingEnv::chmod(path, mode);
  }
  int chown(const std::string& path, uid_t uid, gid_t gid) override {
    step("chown", path);
    return RecordingEnv::chown(path, uid, gid);
  }
  int lchown(const std::string& path, uid_t uid, gid_t gid) override {
    step("lchown", path);
    return RecordingEnv::lchown(path, uid, gid);
  }
  int symlink(const std::string& target, const std::string& linkPath) override {
    step("symlink", linkPath);
    return RecordingEnv::symlink(target, linkPath);
  }
  int remove(const std::string& path) override {
    step("remove", path);
    return RecordingEnv::remove(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    step("rename", to);
    return RecordingEnv::rename(from, to);
  }
  int renameNoReplace(const std::string& from, const std::string& to) override {
    step("renameNoReplace", to);
    return RecordingEnv::renameNoReplace(from, to);
  }
  int open(const std::string& path, int flags, mode_t mode = 0) override {
    step("open", path);
    return RecordingEnv::open(path, flags, mode);
  }
  int openAt(int dirFd, const std::string& path, int flags, mode_t mode = 0) override {
    step("openAt", path);
    return RecordingEnv::openAt(dirFd, path, flags, mode);
  }
  int utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) override {
    step("utime", path);
    return RecordingEnv::utime(path, accessTime, modifyTime);
  }
  int flock(int fd, int operation) override {
    step("flock", "");
    return RecordingEnv::flock(fd, operation);
  }
  int fsync(int fd) override {
    step("fsync", "");
    return RecordingEnv::fsync(fd);
  }

 private:
  void step(const char* what, const std::string& path) {
    ++calls;
    if (onCall) onCall(calls, what, path);
  }
};

// A complete install cache for the server root `root`, derived from the
// example (examples/install.inf): https-admserv and the first instance
// https-www on `httpPort`, run by nobody, without a boot script, the
// administrator's password "pw".
std::string coreInstallCache(const std::string& root, int httpPort = 8080);

// Lays out at `root` the directories of a server root that the creation
// sequences expect, with the product's templates copied from `productDir`
// (the source tree's product/), and an empty system tree at `systemRoot`
// for an Env to map system locations to. Shell commands are left to the
// test's Env: no product script runs from this root.
void layOutTemplateRoot(const std::string& root, const std::string& productDir,
                        const std::string& systemRoot);

// Runs `body` in a child process and returns its exit status (the body's
// return value, or whatever status the body ends the process with), or -1
// when the child was killed by a signal.
int runInChild(const std::function<int()>& body);

// Every directory, file and link below `dir` as one text to compare: one
// line per entry in name order, with its type, permission bits and content
// (files) or target (links). Runs of nine or more digits, which are the
// times in catalogues, read as "T".
std::string treeSnapshot(const std::string& dir);

#endif  // TESTS_TESTUTIL_H_
