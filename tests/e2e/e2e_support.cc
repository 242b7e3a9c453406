/*
 * Runs programs as child processes with piped standard input, output and error, and returns their
 * output and exit status; the other helpers build on that. ServerRoot copies the laid-out root
 * into a temporary directory with cp. installCore and CoreRootTest write an install cache and run
 * coresetup. fromJson and ownedTreeState hand their work to python3 and sh the same way. BusyPort
 * holds a loopback port the kernel picked, and CgiHost forks a host script and polls until the
 * script accepts connections.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// Polls both pipes together until each reaches end of file, so a child that fills standard error
// while the test waits on standard output cannot block. A read of 0 or an error marks that slot
// -1, which poll then ignores. A failing poll stops early and keeps whatever output was already
// read.
void drain(int outFd, int errFd, RunResult* result) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // A timeout of -1 blocks until a pipe has data or its writer has closed it.
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result->out : result->err).append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& extraEnv,
                     const std::string& input) {
  // A program may refuse and exit before reading its input; the write then
  // fails with EPIPE instead of killing the test.
  static const bool sigpipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipeIgnored;
  RunResult result;
  int in[2], out[2], err[2];
  // When any pipe cannot be made, the result keeps status -1 and empty output.
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t child = ::fork();
  // Dispositions set to ignore survive exec, so the child puts SIGPIPE back to its default before
  // it runs the program.
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // After dup2, the pipe ends are closed in the child. The child's standard output and error
    // then hold the only write ends, so drain sees end of file when the child exits.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& [name, value] : extraEnv) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails; 127 is the shell's status for a command that cannot be run.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Inputs in these tests are small enough for the pipe buffer.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0 && errno != EPIPE) {
    ADD_FAILURE() << "write";
  }
  ::close(in[1]);
  // Output is drained before waitpid, so a child blocked on a full pipe is still read and can
  // finish.
  drain(out[0], err[0], &result);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// root_ is built from dir_, so dir_ must be declared before root_ in the class.
ServerRoot::ServerRoot() : root_(dir_ / "root") {
  // cp -a keeps modes, links and, when run by root, owners of the laid-out tree.
  RunResult copy = runProgram({"/bin/cp", "-a", E2E_ROOT, root_});
  if (copy.status != 0) ADD_FAILURE() << "cannot copy the laid-out server root: " << copy.err;
  // Started by root, the daemon serves as the instance's server user, which
  // must reach its logs and document root through the private directory.
  if (::chmod(dir_.path().c_str(), 0755) != 0) ADD_FAILURE() << "cannot open " << dir_.path() << " to all";
}

std::string httpGet(int port, const std::string& path) {
  return loopbackRoundTrip(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

// Binds to port 0 so the kernel picks a free port, then reads it back with getsockname. On any
// failure port_ stays 0.
BusyPort::BusyPort(Hold hold) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopbackAddress(0);
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (hold == Hold::kListening && ::listen(fd_, 1) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot hold a port on 127.0.0.1";
    return;
  }
  port_ = ntohs(address.sin_port);
}

// Closing the socket releases the port.
BusyPort::~BusyPort() { ::close(fd_); }

std::string fromJson(const std::string& json, const std::string& expression) {
  // The JSON document goes to python3 on standard input. The result keeps the newline that print
  // adds.
  RunResult r = runProgram(
      {"/usr/bin/python3", "-c", "import json,sys; d=json.load(sys.stdin); print(" + expression + ")"}, {}, json);
  EXPECT_EQ(r.status, 0) << r.err << json;
  return r.out;
}

RunResult installCore(const std::string& root, int httpPort) {
  std::string cache = root + "/setup/install.inf";
  writeFile(cache, coreInstallCache(root, httpPort));
  return runProgram({root + "/bin/https/bin/coresetup", "-s", "-f", cache});
}

void CoreRootTest::SetUp() {
  port_ = freeLoopbackPort();
  // The instance path is set only after a successful install, because a failed ASSERT leaves SetUp
  // at that point.
  RunResult r = installCore(root_.path(), port_);
  ASSERT_EQ(r.status, 0) << r.err;
  inst_ = root_ / "https-www";
}

void CoreRootTest::TearDown() {
  // Runs the stop script of every https-* directory that has one and ignores its result, so
  // instances stopped already do no harm.
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    const std::string stop = entry.path().string() + "/stop";
    if (entry.path().filename().string().starts_with("https-") && fileExists(stop)) runProgram({stop});
  }
}

bool CoreRootTest::answers(int port) { return httpGet(port, "/").starts_with("HTTP/1.0 200"); }

RunResult CoreRootTest::ctl(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), root_.program("larkinctl"));
  return runProgram(args, {}, input);
}

void CoreRootTest::edit(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = readFile(inst_ + "/" + file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << " lacks " << from;
  writeFile(inst_ + "/" + file, text.replace(at, from.size(), to));
}

std::string ownedTreeState(const std::string& dir) {
  // The directory is passed as $0 of the sh script. The output lists path, owner uid, octal mode
  // and size for each entry, then MD5 sums of regular files, each list sorted so the order of find
  // does not matter.
  return runProgram({"/bin/sh", "-c",
                     "cd \"$0\" && find . -printf '%p %U %m %s\\n' | sort && "
                     "find . -type f -exec md5sum {} + | sort",
                     dir})
      .out;
}

bool CgiHost::start(const std::string& root, const std::string& stateDir) {
  // Stops any earlier child first, so a second start does not leave the first host running.
  stop();
  port_ = freeLoopbackPort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("CGI_HOST_DIR", stateDir.c_str(), 1);
    ::execl(CGI_HOST_SCRIPT, CGI_HOST_SCRIPT, root.c_str(), std::to_string(port_).c_str(),
            "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls 100 times at 50 ms, about five seconds, and returns true at the first connection that
  // succeeds.
  for (int tries = 0; tries < 100; ++tries) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(50 * 1000);
  }
  return false;
}

void CgiHost::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // pid_ is reset, so a second stop, such as the destructor's, does nothing.
  pid_ = -1;
}
