#ifndef TESTS_E2E_E2E_SUPPORT_H_
#define TESTS_E2E_E2E_SUPPORT_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

// What a program run left behind.
struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] is a path) with standard input from `input`, the
// environment extended by `extraEnv`, and captures both output streams.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extraEnv = {},
                     const std::string& input = "");

// What the Python `expression` gives over the JSON document `json` (bound
// to `d`), as print() shows it; a document Python cannot read fails the
// test.
std::string fromJson(const std::string& json, const std::string& expression);

// Writes coreInstallCache(root, httpPort) to ROOT/setup/install.inf and runs
// coresetup -s -f on it.
RunResult installCore(const std::string& root, int httpPort = 8080);

// Sends "GET path HTTP/1.0" to 127.0.0.1:port and returns the whole answer,
// or "refused" when nothing listens there.
std::string httpGet(int port, const std::string& path);

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, held for
// the life of the object, so a server configured for it cannot start. With
// kBoundOnly the socket is bound but does not listen: no list of listeners
// shows it, yet a server still cannot bind the port.
class BusyPort {
 public:
  enum class Hold { kListening, kBoundOnly };
  explicit BusyPort(Hold hold = Hold::kListening);
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int number() const { return port_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A private copy of the server root that `cmake --install` laid out, so each
// test starts from a fresh installation and may change it freely.
class ServerRoot {
 public:
  ServerRoot();
  const std::string& path() const { return root_; }
  std::string operator/(const std::string& relative) const { return root_ + "/" + relative; }
  // Path of an installed program, e.g. program("coresetup").
  std::string program(const std::string& name) const { return root_ + "/bin/https/bin/" + name; }

 private:
  TempDir dir_;
  std::string root_;
};

// A fresh server root made by coresetup (installCore), its first instance
// https-www on a free loopback port; every server of the root that runs at
// the end is stopped.
class CoreRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // True when the server on the port answers a request for its front page.
  static bool answers(int port);
  // Runs the installed larkinctl, which finds the root from its own place.
  RunResult ctl(std::vector<std::string> args, const std::string& input = "");
  // Replaces the first `from` in a file of the instance by `to`.
  void edit(const std::string& file, const std::string& from, const std::string& to);

  ServerRoot root_;
  int port_ = 0;
  std::string inst_;
};

// Path, owner, mode, size and checksum of everything below `dir`, as one
// text to compare before and after (unlike treeSnapshot, owners count).
std::string ownedTreeState(const std::string& dir);

// scripts/cgi-host.sh serving a server root in the foreground on a free
// loopback port; stopped when the object goes out of scope.
class CgiHost {
 public:
  CgiHost() = default;
  ~CgiHost() { stop(); }
  CgiHost(const CgiHost&) = delete;
  CgiHost& operator=(const CgiHost&) = delete;

  // Starts the host for `root`, its state in `stateDir`, and waits until it
  // listens; false when it does not come up within five seconds.
  [[nodiscard]] bool start(const std::string& root, const std::string& stateDir);
  void stop();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

#endif  // TESTS_E2E_E2E_SUPPORT_H_
