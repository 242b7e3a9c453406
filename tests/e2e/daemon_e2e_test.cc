// The control scripts of an installed instance start and stop the stand-in
// server daemon, which then answers HTTP on 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

// Returns everything after the first blank line (CRLF CRLF) that ends the HTTP headers, or "" when
// there is none, as for "refused". Example: "HTTP/1.0 200 OK\r\n\r\nhi" gives "hi", because the
// body starts four characters past the separator.
static std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Processes whose command line has the argument `arg`.
static std::vector<pid_t> processesWithArgument(const std::string& arg) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    // Entries such as "self" or "sys" give atoi 0 and are skipped, so only numbered process
    // directories are read.
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // A process may end while it is read (ESRCH): it then simply is not one.
    std::string cmdline;
    // When the process has gone, open fails, fd stays negative, cmdline stays empty, and the
    // process matches nothing.
    int fd = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    // Reads in chunks until end of file, because a command line can be longer than the buffer.
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    // /proc cmdline ends each argument with a NUL, so wrapping `arg` in NULs matches a whole
    // argument and never part of one. argv[0] has no NUL before it and cannot match. Example:
    // "d\0-c\0/x/config\0" matches "/x/config" but not "/x/conf".
    if (cmdline.find('\0' + arg + '\0') != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Owner of a running process, or -1.
static int ownerOf(pid_t pid) {
  struct stat st;
  // Takes the owner of the /proc/PID directory as the process's owner. A process that has ended
  // makes stat fail and gives -1.
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
}

// A server root with the first instance https-www installed on a free port.
class DaemonE2e : public ::testing::Test {
 protected:
  // Installs the instance on a port found free just now. A failed ASSERT here ends SetUp, and
  // gtest then skips the test body.
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_GT(port_, 0);
    writeFile(root_ / "setup/install.inf", coreInstallCache(root_.path(), port_));
    RunResult installed = runProgram({root_.program("coresetup"), "-s", "-f", root_ / "setup/install.inf"});
    ASSERT_EQ(0, installed.status) << installed.err;
  }

  // The stop script's result is ignored, since most tests have already stopped the daemon. Any
  // process still carrying the instance's config directory as an argument is then killed, so no
  // daemon keeps the port into later tests.
  void TearDown() override {
    runProgram({inst_ + "/stop"});
    for (pid_t pid : processesWithArgument(inst_ + "/config")) kill(pid, SIGKILL);
  }

  RunResult control(const std::string& script, const std::string& input = "") {
    return runProgram({inst_ + "/" + script}, {}, input);
  }
  pid_t recordedPid() const {
    // A missing pid file gives -1. Contents that are not a number give atoi 0; either way the
    // tests' ASSERT_GT(pid, 0) rejects the value.
    return fileExists(pidFile()) ? std::atoi(readFile(pidFile()).c_str()) : -1;
  }
  std::string pidFile() const { return inst_ + "/logs/pid"; }
  void setSecurity(const std::string& value) {
    const std::string conf = inst_ + "/config/tessel.conf";
    std::string text = readFile(conf);
    size_t line = text.find("\nSecurity off\n");
    ASSERT_NE(std::string::npos, line) << text;
    // 14 is the length of "\nSecurity off\n", so exactly that line is replaced, with its newlines
    // on both sides kept.
    text.replace(line, 14, "\nSecurity " + value + "\n");
    writeFile(conf, text);
  }

  ServerRoot root_;
  // Built from root_, which works only because root_ is declared, and so constructed, before
  // inst_.
  std::string inst_ = root_ / "https-www";
  int port_ = -1;
};

TEST_F(DaemonE2e, StartServesTheDocumentRootUntilStopped) {
  RunResult started = control("start");
  ASSERT_EQ(0, started.status) << started.err << readFile(inst_ + "/logs/errors");
  pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ("https-www started (pid " + std::to_string(pid) + ")\n", started.out);
  // Signal 0 checks that the recorded pid names a live process without disturbing it.
  EXPECT_EQ(0, kill(pid, 0));
  // Exactly one process has the config argument, so start made one daemon and left no second copy
  // behind.
  EXPECT_EQ(std::vector<pid_t>{pid}, processesWithArgument(inst_ + "/config"));

  std::string response = loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n");
  // rfind(prefix, 0) returns 0 only when the response begins with the prefix.
  EXPECT_EQ(0u, response.rfind("HTTP/1.0 200 OK\r\n", 0)) << response;
  EXPECT_NE(std::string::npos, response.find("\r\nContent-Type: text/html\r\n")) << response;
  EXPECT_EQ(readFile(root_ / "docs/index.html"), bodyOf(response));
  EXPECT_EQ(0u, loopbackRoundTrip(port_, "GET /missing.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404 ", 0));
  // A request that climbs out of the document root with ".." must get 403 rather than the
  // instance's config file.
  EXPECT_EQ(0u, loopbackRoundTrip(port_, "GET /../https-www/config/tessel.conf HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403 ", 0));

  // A second start reports the running pid, exits 0, and starts nothing new.
  RunResult again = control("start");
  EXPECT_EQ(0, again.status);
  EXPECT_EQ("https-www is already running (pid " + std::to_string(pid) + ")\n", again.out);

  RunResult stopped = control("stop");
  EXPECT_EQ(0, stopped.status) << stopped.err;
  EXPECT_FALSE(fileExists(pidFile()));
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
  // With the daemon gone, nothing listens on the port, and loopbackRoundTrip reports "refused".
  EXPECT_EQ("refused", loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n"));
}

TEST_F(DaemonE2e, TheServerAccountStartsAndStopsItsOwnInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the server account";
  // Makes the directory holding the server root searchable by all, so the account nobody can reach
  // the instance through it.
  ASSERT_EQ(0, chmod(root_.path().substr(0, root_.path().rfind('/')).c_str(), 0755));
  const std::string start = inst_ + "/start";
  const std::string stop = inst_ + "/stop";
  // Start and stop both run as nobody. The error log is printed only when the start fails.
  ASSERT_EQ(0, runAsUser("nobody", [&] { return runProgram({start}).status; }))
      << readFile(inst_ + "/logs/errors");
  pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  // A non-zero owner shows that the daemon does not run as root.
  EXPECT_NE(0, ownerOf(pid));
  EXPECT_EQ(readFile(root_ / "docs/index.html"), bodyOf(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(0, runAsUser("nobody", [&] { return runProgram({stop}).status; }));
  EXPECT_FALSE(fileExists(pidFile()));
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
}

TEST_F(DaemonE2e, SecurityOnStartsOnlyWithATokenPassword) {
  setSecurity("on");
  RunResult refused = control("start");
  // Without a token password on standard input, start exits 1, writes no pid file, and leaves
  // nothing listening.
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("start: https-www did not start; see " + inst_ + "/logs/errors\n", refused.err);
  EXPECT_NE(std::string::npos,
            readFile(inst_ + "/logs/errors")
                .find("lanternd-wdog: security is on but no token password was given on standard input\n"));
  EXPECT_FALSE(fileExists(pidFile()));
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
  EXPECT_EQ("refused", loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n"));

  // The password is given with a trailing newline, as a person would type it. The check at the end
  // shows that it never reaches the error log.
  RunResult started = control("start", "internal-token-pw\n");
  ASSERT_EQ(0, started.status) << started.err << readFile(inst_ + "/logs/errors");
  EXPECT_EQ(readFile(root_ / "docs/index.html"), bodyOf(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(0, control("stop").status);
  EXPECT_EQ(std::string::npos, readFile(inst_ + "/logs/errors").find("internal-token-pw"));
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
}

// The Uid: line of a running process's status ("real effective saved fs").
static std::string uidLineOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t line = status.find("\nUid:");
  // Takes the text from just after the newline up to the next newline, so the result starts at
  // "Uid:" and holds neither newline. Example: "...\nUid:\t1\t1\t1\t1\nGid:..." gives
  // "Uid:\t1\t1\t1\t1".
  return line == std::string::npos ? "" : status.substr(line + 1, status.find('\n', line + 1) - line - 1);
}

// A free port below 1024 on 127.0.0.1, or -1.
static int freeLowPort() {
  // Tries loopback ports 1000 down to 601 until one binds. Binding below 1024 needs privilege, so
  // the search succeeds only for root, which is why RootStartE2e skips for everyone else first.
  for (int port = 1000; port > 600; --port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    // When socket fails, fd is -1, bind fails, and the port simply counts as busy.
    bool isFree = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The probe socket is closed at once, so the port is known to be free only at the moment of
    // the check.
    close(fd);
    if (isFree) return port;
  }
  return -1;
}

// Owner and bytes of a file, to show that nothing touched it.
static std::string ownerAndBytes(const std::string& path) {
  struct stat st;
  // lstat reports a symlink itself rather than following it; a missing path gives "missing".
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + readFile(path);
}

// Root starts an instance whose server user is daemon, on a port below 1024.
class RootStartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* account = getpwnam("daemon");
    // A missing account, or one with uid 0, could not show a drop of privilege, so the test is
    // skipped.
    if (account == nullptr || account->pw_uid == 0) GTEST_SKIP() << "needs the account daemon";
    uid_ = account->pw_uid;
    port_ = freeLowPort();
    ASSERT_GT(port_, 0);
    // The example's cache, with the instance run by daemon.
    std::string cache = coreInstallCache(root_.path(), port_);
    const std::string nobody = "HollisUserID=nobody\n";
    const size_t at = cache.find(nobody);
    ASSERT_NE(at, std::string::npos);
    // Swaps the line that names nobody as the server user for one that names daemon. The ASSERT
    // makes a cache without that line fail loudly instead of installing as nobody.
    writeFile(root_ / "setup/install.inf", cache.replace(at, nobody.size(), "HollisUserID=daemon\n"));
    RunResult installed = runProgram({root_.program("coresetup"), "-s", "-f", root_ / "setup/install.inf"});
    ASSERT_EQ(0, installed.status) << installed.err;
  }
  void TearDown() override {
    // Only kills leftover daemons; the stop script is not run here.
    for (pid_t pid : processesWithArgument(inst_ + "/config")) kill(pid, SIGKILL);
  }
  RunResult control(const std::string& script) { return runProgram({inst_ + "/" + script}); }
  pid_t recordedPid() const {
    const std::string file = inst_ + "/logs/pid";
    return fileExists(file) ? std::atoi(readFile(file).c_str()) : -1;
  }

  ServerRoot root_;
  std::string inst_ = root_ / "https-www";
  uid_t uid_ = 0;
  int port_ = -1;
};

TEST_F(RootStartE2e, TheDaemonServesAsTheServerUserOnALowPort) {
  RunResult started = control("start");
  ASSERT_EQ(0, started.status) << started.err << readFile(inst_ + "/logs/errors");
  pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  const std::string uid = std::to_string(uid_);
  // The real, effective, saved and filesystem uids all equal daemon's, so the daemon gave up root
  // completely, not just its effective uid.
  EXPECT_EQ("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid, uidLineOf(pid));
  EXPECT_EQ(readFile(root_ / "docs/index.html"), bodyOf(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  // The pid file and the error log must belong to daemon, which shows they were created after the
  // drop of privilege.
  for (const char* file : {"logs/pid", "logs/errors"}) {
    struct stat st;
    ASSERT_EQ(0, lstat((inst_ + "/" + file).c_str(), &st)) << file;
    EXPECT_EQ(uid_, st.st_uid) << file << " is written by the daemon, not by root";
  }
  RunResult stopped = control("stop");
  EXPECT_EQ(0, stopped.status) << stopped.err;
  EXPECT_EQ("https-www stopped\n", stopped.out);
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
  EXPECT_FALSE(fileExists(inst_ + "/logs/pid"));
}

TEST_F(RootStartE2e, AConfigOfTheServerUserCannotNameAnotherAccount) {
  const std::string conf = inst_ + "/config/tessel.conf";
  std::string text = readFile(conf);
  size_t user = text.find("\nUser daemon\n");
  ASSERT_NE(std::string::npos, user) << text;
  // 13 is the length of "\nUser daemon\n", so that whole line becomes "\nUser root\n".
  writeFile(conf, text.replace(user, 13, "\nUser root\n"));
  RunResult started = control("start");
  EXPECT_EQ(1, started.status);
  // The refusal compares the configured User with the uid that owns the config directory, which
  // here is daemon's.
  EXPECT_NE(std::string::npos, started.err.find("lanternd-wdog: tessel.conf names User [root] (uid 0), but the "
                                                "config directory belongs to uid " + std::to_string(uid_)))
      << started.err;
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
}

TEST_F(RootStartE2e, PlantedFifosAndLinksNeitherHoldUpNorMisdirectRoot) {
  TempDir decoys;
  // The decoy directory is open to all but belongs to root. Its two files are recorded by owner
  // and bytes so any later write, truncation or removal shows.
  ASSERT_EQ(0, chmod(decoys.path().c_str(), 0755));
  writeFile(decoys / "pid", "keep\n");
  writeFile(decoys / "errors", "decoy log\n");
  const std::string before = ownerAndBytes(decoys / "pid") + ownerAndBytes(decoys / "errors");

  // A FIFO at logs/pid: start, stop, rotate and reconfig neither hang nor
  // read it; the daemon replaces it with its pid file.
  ASSERT_EQ(0, mkfifo((inst_ + "/logs/pid").c_str(), 0644));
  auto began = std::chrono::steady_clock::now();
  RunResult started = control("start");
  ASSERT_EQ(0, started.status) << started.err;
  pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  // Replaces the pid file the daemon wrote with a fresh FIFO, so stop, rotate and reconfig each
  // face a FIFO while a daemon is running.
  ASSERT_EQ(0, unlink((inst_ + "/logs/pid").c_str()));
  ASSERT_EQ(0, mkfifo((inst_ + "/logs/pid").c_str(), 0644));
  for (const char* script : {"stop", "rotate", "reconfig"}) {
    RunResult result = control(script);
    EXPECT_NE(std::string::npos, (result.out + result.err).find("not running")) << script;
  }
  // Opening a FIFO for reading blocks until a writer appears, so finishing within 8 seconds shows
  // that no script opened it that way.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  EXPECT_EQ(0, kill(pid, SIGTERM));
  // Polls up to 100 times at 50 ms, about five seconds, until kill(pid, 0) fails because the
  // daemon has exited.
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50 * 1000);
  ASSERT_EQ(0, unlink((inst_ + "/logs/pid").c_str()));

  // logs/ a link to a directory of root's: nothing there is written,
  // truncated or removed, whether the daemon runs or not.
  ASSERT_EQ(0, rename((inst_ + "/logs").c_str(), (inst_ + "/logs.old").c_str()));
  // logs now points at root's decoy directory, with the real logs moved aside to logs.old.
  ASSERT_EQ(0, symlink(decoys.path().c_str(), (inst_ + "/logs").c_str()));
  RunResult refused = control("start");
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("cannot open the error log")) << refused.err;
  RunResult stopped = control("stop");
  EXPECT_NE(std::string::npos, stopped.err.find("does not hold a process id")) << stopped.err;
  // Both decoy files keep their owner and contents, so neither start nor stop wrote through the
  // link.
  EXPECT_EQ(before, ownerAndBytes(decoys / "pid") + ownerAndBytes(decoys / "errors"));
  EXPECT_TRUE(processesWithArgument(inst_ + "/config").empty());
}
