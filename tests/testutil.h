#ifndef TESTS_TESTUTIL_H_
#define TESTS_TESTUTIL_H_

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

// The real platform, except that shell commands are recorded instead of run.
// A command whose line contains `failOn` (when set) exits with status 1.
class RecordingEnv : public PosixEnv {
 public:
  using PosixEnv::PosixEnv;
  int runShell(const std::string& commandLine) override {
    commands.push_back(commandLine);
    return !failOn.empty() && commandLine.find(failOn) != std::string::npos ? 1 << 8 : 0;
  }

  std::vector<std::string> commands;
  std::string failOn;
};

#endif  // TESTS_TESTUTIL_H_
