/*
 * Tests the server-list, tessel.conf, running-state, start and certificate-database functions of
 * serverlib.h against a server root built in a temporary directory. ServerStartTest points
 * TARNIC_ROOT at that directory, creates instance directories and start scripts, and spawns shell
 * loops whose command line carries "<instance>/config", as the daemon's does. Its destructor kills
 * every spawned child and any loop a start script recorded in logs/pid. CapturedDescriptor
 * redirects descriptor 1 or 2 to a temporary file so tests can check what startup_http wrote. The
 * NSS tests run in child processes, so each begins with NSS uninitialised.
 */
#include "serverlib/serverlib.h"

#include <fcntl.h>
#include <nss.h>
#include <pk11pub.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// Sends everything written to descriptor `fd` (1 or 2) to a temporary file
// until text() or the end of the scope.
class CapturedDescriptor {
 public:
  // Both streams are flushed before the switch, so text buffered earlier is not written into the
  // capture.
  explicit CapturedDescriptor(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    // saved_ keeps a duplicate of the original descriptor for restore; dup2 then makes fd_ refer
    // to the temporary file.
    saved_ = ::dup(fd_);
    ::dup2(fileno(file_), fd_);
  }
  ~CapturedDescriptor() {
    // restore does nothing if text() has already run, so the descriptor is put back only once.
    restore();
    std::fclose(file_);
  }
  CapturedDescriptor(const CapturedDescriptor&) = delete;
  CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;

  std::string text() {
    // Restoring first flushes stdout and stderr, so everything written while captured is in the
    // file before it is read.
    restore();
    std::string captured;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread reads from an explicit offset starting at 0, so the shared file position, left at the
    // end by the writes, does not matter.
    while ((n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      captured.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return captured;
  }

 private:
  void restore() {
    // A negative saved_ means the descriptor was already restored, so a second call leaves fd_
    // alone.
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

// A missing or unreadable file gives an empty string, which endStartedServer treats as no pid.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // Example: {"https-alpha", "https-beta"} gives "https-alpha,https-beta"; an empty list gives "",
  // which the tests use to mean that no server is listed.
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// A shell loop that keeps running with `argument` on its command line, as the
// daemon runs with its config directory.
constexpr const char* kServerLoop = "while :; do sleep 1; done";

// Start script lines that start such a stand-in server for `inst` and, like
// the real start script, return once it has recorded its process id.
std::string startServerLines(const std::string& inst) {
  const std::string pidFile = "'" + inst + "/logs/pid'";
  // The inner sh writes its own pid ($$) to the file named by $1, then loops; its $0 is
  // '<inst>/config', which puts that path on its command line. Its streams go to /dev/null, so it
  // holds nothing of the script's. The script then waits at most 300 rounds of 0.1 s, about 30 s,
  // for the file to be non-empty, so the loop has its pid recorded before the script exits.
  return "rm -f " + pidFile + "\n"
         "sh -c 'echo $$ > \"$1\"; " + kServerLoop + "' '" + inst + "/config' " + pidFile +
         " </dev/null >/dev/null 2>&1 &\n"
         "waited=0\n"
         "until [ -s " + pidFile + " ] || [ $waited -ge 300 ]; do sleep 0.1; waited=$((waited + 1)); done\n";
}

// A fake server root in a temporary directory with TARNIC_ROOT pointing at it.
class ServerStartTest : public testing::Test {
 protected:
  ~ServerStartTest() override {
    // Children are killed and reaped so none outlive the test; loops started by a start script are
    // not our children and are ended through endStartedServer.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const auto& inst : instances_) endStartedServer(inst);
    // Quiet mode is library-wide state, so it is turned off again for the next test.
    ADM_pc_quietly(0);
  }

  // Creates https-<id> with config/tessel.conf (unless null) and logs/.
  std::string addInstance(const std::string& id, const char* tesselConf = "Security off\n") {
    std::string inst = root_ / ("https-" + id);
    ::mkdir(inst.c_str(), 0755);
    ::mkdir((inst + "/config").c_str(), 0755);
    ::mkdir((inst + "/logs").c_str(), 0755);
    // A null tesselConf leaves config/ empty, which gives an instance that make_conflist does not
    // list.
    if (tesselConf != nullptr) writeFile(inst + "/config/tessel.conf", tesselConf);
    instances_.push_back(inst);
    return inst;
  }

  void writeStartScript(const std::string& inst, const std::string& body) {
    // Mode 0755 makes the script executable and writable only by its owner, which the checked
    // runner requires (see AStartScriptNotOwnedByUsAloneIsNotRun).
    writeFile(inst + "/start", "#!/bin/sh\n" + body);
    ::chmod((inst + "/start").c_str(), 0755);
  }

  // Starts a process that runs with `argument` on its command line; returns
  // once it runs the shell (the descriptor closed by exec tells).
  pid_t spawnServer(const std::string& argument) {
    int ends[2];
    // Both pipe ends are close-on-exec. The child's copy of the write end closes when execl
    // succeeds, or at _exit if it fails, and the parent closes its own copy first, so the read
    // ends with end of file either way.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", kServerLoop, argument.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    char byte;
    // Retries only when a signal interrupts the read.
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    // Recorded so the destructor kills and reaps it.
    children_.push_back(pid);
    return pid;
  }

  int listServers() {
    // ADM_Init runs each time, so the root and the list are read afresh from TARNIC_ROOT and
    // SCRIPT_NAME.
    ADM_Init();
    return make_conflist();
  }

  std::vector<std::string> serverNames() {
    std::vector<std::string> names;
    for (int i = 0, n = listServers(); i < n; ++i) names.push_back(get_srvname(i));
    return names;
  }

  TempDir root_;
  // Declared after root_, so root_.path() already exists when the variable is set.
  ScopedEnv rootEnv_{"TARNIC_ROOT", root_.path()};
  // SCRIPT_NAME is unset, so make_conflist lists every instance unless a test sets it.
  ScopedEnv scriptNameEnv_{"SCRIPT_NAME", std::nullopt};

 private:
  // Ends the stand-in server a start script left running for `inst`.
  static void endStartedServer(const std::string& inst) {
    // A missing, empty or non-numeric pid file is skipped.
    std::string pid = fileText(inst + "/logs/pid");
    if (pid.empty() || pid.find_first_not_of("0123456789\n") != std::string::npos) return;
    // The pid is killed only when /proc shows it running with '<inst>/config' on its command line,
    // so another process that reused the pid is left alone.
    if (fileText("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline").find(inst + "/config") !=
        std::string::npos) {
      ::kill(std::stoi(pid), SIGKILL);
    }
  }

  std::vector<pid_t> children_;
  std::vector<std::string> instances_;
};

// --- Server list ------------------------------------------------------------

TEST_F(ServerStartTest, ListsInstancesWithTesselConfSortedByName) {
  addInstance("beta");
  addInstance("alpha");
  addInstance("admserv");
  addInstance("noconf", nullptr);
  ::mkdir((root_ / "https-").c_str(), 0755);
  ::mkdir((root_ / "https-/config").c_str(), 0755);
  writeFile(root_ / "https-/config/tessel.conf", "Security off\n");
  ::mkdir((root_ / "other").c_str(), 0755);
  ::mkdir((root_ / "other/config").c_str(), 0755);
  writeFile(root_ / "other/config/tessel.conf", "Security off\n");
  writeFile(root_ / "https-file", "not an instance\n");

  // Only alpha and beta are listed: admserv, the instance without tessel.conf, "https-" with no
  // id, a directory without the prefix and a plain file are left out. Alpha comes first although
  // beta was created first.
  EXPECT_EQ(joined(serverNames()), "https-alpha,https-beta");
  // Indexes outside 0..1 find no server, and each function returns its empty or failing value.
  for (int index : {-1, 2, 1000}) {
    EXPECT_EQ(get_srvname(index), "") << index;
    EXPECT_EQ(is_server_running(index), 0) << index;
    EXPECT_NE(startup_http(index, 0, nullptr, 0), 0) << index;
    EXPECT_EQ(ADM_pc_check_security_http(index, nullptr, nullptr), 0) << index;
  }
}

TEST_F(ServerStartTest, ScriptNameLimitsTheListToTheInstanceItNames) {
  addInstance("alpha");
  addInstance("beta");
  addInstance("admserv");
  addInstance("noconf", nullptr);
  struct Row {
    const char* scriptName;
    const char* expected;
  } rows[] = {
      {"/https-beta/bin/startall", "https-beta"},
      {"/https-alpha/", "https-alpha"},
      {"/https-admserv/bin/startall", "https-alpha,https-beta"},
      {"/https-missing/bin/startall", ""},
      {"/https-noconf/bin/startall", ""},
      {"/https-/bin/startall", ""},
      {"/https-beta", "https-alpha,https-beta"},
      {"https-beta/bin/startall", "https-alpha,https-beta"},
      {"/bin/https-beta/startall", "https-alpha,https-beta"},
      {"", "https-alpha,https-beta"},
  };
  // Only a SCRIPT_NAME of the form "/https-ID/..." narrows the list. The admin server's own name,
  // a path with no slash after the id, a relative path or another first component list every
  // instance. A named instance that is missing or lacks tessel.conf leaves the list empty.
  for (const Row& row : rows) {
    ScopedEnv scriptName("SCRIPT_NAME", row.scriptName);
    EXPECT_EQ(joined(serverNames()), row.expected) << row.scriptName;
  }
}

TEST_F(ServerStartTest, TrailingSlashesOfTheRootDoNotChangeInstancePaths) {
  std::string inst = addInstance("alpha");
  // The loop carries the path built from the plain root, which must match what is_server_running
  // expects when TARNIC_ROOT ends in "//".
  pid_t server = spawnServer(inst + "/config");
  writeFile(inst + "/logs/pid", std::to_string(server) + "\n");
  ScopedEnv slashes("TARNIC_ROOT", root_.path() + "//");
  ASSERT_EQ(listServers(), 1);
  EXPECT_EQ(is_server_running(0), 1);
}

TEST(ServerStartDeathTest, MissingRootEndsTheRequest) {
  {
    ScopedEnv unset("TARNIC_ROOT", std::nullopt);
    ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
    EXPECT_EXIT(ADM_Init(), testing::ExitedWithCode(kReportErrorStatus),
                HasSubstr("Server Root: TARNIC_ROOT is not set.\n"));
  }
  {
    // An empty TARNIC_ROOT gives the same report as an unset one.
    ScopedEnv empty("TARNIC_ROOT", "");
    EXPECT_EXIT(ADM_Init(), testing::ExitedWithCode(kReportErrorStatus),
                HasSubstr("Server Root: TARNIC_ROOT is not set.\n"));
  }
  TempDir dir;
  ScopedEnv missing("TARNIC_ROOT", dir / "absent");
  // A root that does not exist passes ADM_Init and fails in make_conflist, with the system's error
  // text for ENOENT.
  EXPECT_EXIT(
      {
        ADM_Init();
        make_conflist();
      },
      testing::ExitedWithCode(kReportErrorStatus),
      HasSubstr("Server Root: Cannot read the server root " + dir / "absent" +
                ": No such file or directory\n"));
}

// --- tessel.conf --------------------------------------------------------------

TEST_F(ServerStartTest, SecurityIsOnOnlyWhenTheLastSecurityLineSaysOn) {
  struct Row {
    const char* tesselConf;
    int expected;
  } rows[] = {
      {"Security on\n", 1},
      {"Security off\n", 0},
      {"security ON\n", 1},
      {"SECURITY On  \r\n", 1},
      {"  Security\ton", 1},
      {"DNS off\nSecurity on\nPidLog /x\n", 1},
      {"Security on\nSecurity off\n", 0},
      {"Security off\nSecurity on\n", 1},
      {"# Security on\n", 0},
      {"Securityon\n", 0},
      {"Security onward\n", 0},
      {"Security\n", 0},
      {"", 0},
  };
  // Per the rows, key and value are matched without regard to case, blanks and a closing carriage
  // return are ignored, a '#' line is a comment, and the last Security line wins. A value other
  // than on or off, or a missing value, leaves security off.
  std::string inst = addInstance("alpha");
  for (const Row& row : rows) {
    writeFile(inst + "/config/tessel.conf", row.tesselConf);
    ASSERT_EQ(listServers(), 1);
    // Seeded with 7 to show that ADM_pc_check_security_http writes 0 through both pointers.
    int unused1 = 7;
    int unused2 = 7;
    EXPECT_EQ(ADM_pc_check_security_http(0, &unused1, &unused2), row.expected) << row.tesselConf;
    EXPECT_EQ(unused1, 0);
    EXPECT_EQ(unused2, 0);
  }
}

// --- Running servers ----------------------------------------------------------

TEST_F(ServerStartTest, RunningNeedsALiveProcessStartedForThisInstance) {
  std::string inst = addInstance("alpha");
  pid_t server = spawnServer(inst + "/config");
  // This loop carries '<inst>/configx', which must not count as this instance.
  pid_t otherServer = spawnServer(inst + "/configx");
  // Killed and reaped at once, so its pid names no running process.
  pid_t dead = spawnServer(inst + "/config");
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  // Killed but left unreaped by WNOWAIT, so its pid still exists as a zombie, which must not count
  // as running.
  pid_t zombie = spawnServer(inst + "/config");
  ::kill(zombie, SIGKILL);
  siginfo_t info;
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  std::string live = std::to_string(server);
  struct Row {
    std::string pidFile;  // "-": no pid file at all
    int expected;
  } rows[] = {
      {live + "\n", 1},
      {live, 1},
      {" " + live + " \n", 1},
      {live + "\nanything\n", 1},
      {std::to_string(otherServer) + "\n", 0},
      {std::to_string(getpid()) + "\n", 0},
      {std::to_string(dead) + "\n", 0},
      {std::to_string(zombie) + "\n", 0},
      {"-", 0},
      {"", 0},
      {"abc\n", 0},
      {live + "x\n", 0},
      {"+" + live + "\n", 0},
      {"-" + live + "\n", 0},
      {"0\n", 0},
      {"99999999999999999999\n", 0},
      {"\n" + live + "\n", 0},
  };
  // Per the rows, blanks around the number and further lines are allowed, but the first line must
  // hold a plain positive decimal that fits. Our own pid is alive but was not started for this
  // instance, so it must not count.
  ASSERT_EQ(listServers(), 1);
  for (const Row& row : rows) {
    ::unlink((inst + "/logs/pid").c_str());
    if (row.pidFile != "-") writeFile(inst + "/logs/pid", row.pidFile);
    EXPECT_EQ(is_server_running(0), row.expected) << "pid file [" << row.pidFile << "]";
  }
}

TEST_F(ServerStartTest, RunningReadsThePidLogFileNamedInTesselConf) {
  std::string inst = addInstance("alpha");
  ::mkdir((inst + "/run").c_str(), 0755);
  std::string live = std::to_string(spawnServer(inst + "/config")) + "\n";
  struct Row {
    std::string tesselConf;
    std::string pidFile;  // relative to the instance; holds the live pid
    int expected;
  } rows[] = {
      {"Security off\n", "logs/pid", 1},
      {"PidLog " + inst + "/run/abs.pid\n", "run/abs.pid", 1},
      {"pidlog   run/rel.pid  \r\n", "run/rel.pid", 1},
      {"PidLog run/first.pid\nPidLog run/last.pid\n", "run/last.pid", 1},
      {"PidLog run/first.pid\nPidLog run/last.pid\n", "run/first.pid", 0},
      {"PidLog " + inst + "/run/elsewhere.pid\n", "logs/pid", 0},
      {"# PidLog run/commented.pid\n", "run/commented.pid", 0},
  };
  // PidLog may be absolute or relative to the instance, its key is matched without regard to case,
  // and the last one wins. Without it the pid file is logs/pid; a commented PidLog is ignored.
  ASSERT_EQ(listServers(), 1);
  for (const Row& row : rows) {
    writeFile(inst + "/config/tessel.conf", row.tesselConf);
    writeFile(inst + "/" + row.pidFile, live);
    EXPECT_EQ(is_server_running(0), row.expected) << row.tesselConf << " / " << row.pidFile;
    ::unlink((inst + "/" + row.pidFile).c_str());
  }
}

TEST_F(ServerStartTest, AServerOfRootCountsAsRunningForOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(root_.path().c_str(), 0755);
  std::string inst = addInstance("alpha");
  pid_t server = spawnServer(inst + "/config");
  writeFile(inst + "/logs/pid", std::to_string(server) + "\n");
  ASSERT_EQ(listServers(), 1);
  // The lambda returns 2 if nobody may signal the loop, which would defeat the point; 0 shows that
  // is_server_running finds a root-owned server running without being allowed to signal it.
  int result = runAsUser("nobody", [&] {
    bool isForbidden = ::kill(server, 0) != 0 && errno == EPERM;
    if (!isForbidden) return 2;
    return is_server_running(0) == 1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// --- Starting servers -----------------------------------------------------------

TEST_F(ServerStartTest, StartPassesThePasswordsOnStandardInputOnly) {
  std::string inst = addInstance("alpha");
  // The script saves its standard input, its arguments and its environment, with NUL separators
  // turned into line feeds, then starts a server loop and writes to both of its output streams.
  writeStartScript(inst,
                   "cat > '" + inst + "/pwseen'\n"
                   "tr '\\0' '\\n' < /proc/$$/cmdline > '" + inst + "/cmdline'\n"
                   "tr '\\0' '\\n' < /proc/$$/environ > '" + inst + "/environ'\n" +
                   startServerLines(inst) +
                   "echo 'script output'\n"
                   "echo 'script errors' >&2\n");
  // QUERY_STRING holds both passwords' words and HTTP_PROXY is set, to show that neither variable
  // reaches the script, while KEPT_FOR_THE_SCRIPT must reach it.
  ScopedEnv query("QUERY_STRING", "a=first+pw&b=second");
  ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:9/");
  ScopedEnv kept("KEPT_FOR_THE_SCRIPT", "yes");
  // "-x $HOME" shows a password is passed as text, neither read as an option nor expanded.
  const char* passwords[] = {"first pw", "second", "-x $HOME"};
  ASSERT_EQ(listServers(), 1);

  CapturedDescriptor out(1);
  CapturedDescriptor err(2);
  int result = startup_http(0, 0, passwords, 3);
  std::string outText = out.text();
  std::string errText = err.text();

  EXPECT_EQ(result, 0) << errText;
  EXPECT_EQ(is_server_running(0), 1);
  // Each password arrives on its own line, in order, each followed by a line feed.
  EXPECT_EQ(fileText(inst + "/pwseen"), "first pw\nsecond\n-x $HOME\n");
  // The arguments are only the shell and the script path, so no password appears on a command
  // line.
  EXPECT_EQ(fileText(inst + "/cmdline"), "/bin/sh\n" + inst + "/start\n");
  std::string environment = fileText(inst + "/environ");
  EXPECT_THAT(environment, HasSubstr("KEPT_FOR_THE_SCRIPT=yes\n"));
  for (const char* hidden : {"first", "second", "QUERY_STRING", "HTTP_PROXY"}) {
    EXPECT_THAT(environment, Not(HasSubstr(hidden)));
  }
  // Standard output carries the response, so both of the script's streams must go to our standard
  // error.
  EXPECT_EQ(outText, "");
  EXPECT_THAT(errText, HasSubstr("script output\n"));
  EXPECT_THAT(errText, HasSubstr("script errors\n"));
}

TEST_F(ServerStartTest, StartWithoutPasswordsGivesAnEmptyInput) {
  std::string inst = addInstance("alpha");
  writeStartScript(inst, "cat > '" + inst + "/pwseen'\n" + startServerLines(inst));
  ASSERT_EQ(listServers(), 1);
  // With no passwords the script still has a standard input, which ends at once, so cat returns
  // and writes an empty file.
  EXPECT_EQ(startup_http(0, 0, nullptr, 0), 0);
  EXPECT_TRUE(fileExists(inst + "/pwseen"));
  EXPECT_EQ(fileText(inst + "/pwseen"), "");
}

TEST_F(ServerStartTest, TheScriptInheritsOnlyItsStandardStreams) {
  std::string inst = addInstance("alpha");
  // ls runs in a child of the script's shell and lists the shell's
  // descriptors: "N -> TARGET" lines.
  writeStartScript(inst, "ls -l /proc/$$/fd > '" + inst + "/fds'\n" + startServerLines(inst));
  // Opened without O_CLOEXEC, so the script would inherit it unless the runner closes it.
  FileDescriptor marker(::open((root_ / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(marker.isOpen());
  ASSERT_EQ(listServers(), 1);
  const char* passwords[] = {"pw"};
  EXPECT_EQ(startup_http(0, 0, passwords, 1), 0);

  std::map<std::string, std::string> targets;
  std::istringstream lines(fileText(inst + "/fds"));
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the word before " -> "; rfind from just before the arrow finds the
    // space that precedes it.
    std::size_t fdStart = line.rfind(' ', arrow - 1) + 1;
    targets[line.substr(fdStart, arrow - fdStart)] = line.substr(arrow + 4);
  }
  // Standard input is the password pipe; its write end must not be open in
  // the script, or the script would never see the end of its input.
  ASSERT_THAT(targets["0"], testing::StartsWith("pipe:"));
  for (const auto& [fd, target] : targets) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // Both ends of a pipe show the same "pipe:[N]" target, so this also catches an inherited write
    // end of the password pipe.
    EXPECT_NE(target, targets["0"]) << fd;
    EXPECT_THAT(target, Not(HasSubstr("leak-marker"))) << fd;
  }
}

TEST_F(ServerStartTest, StartFailsUnlessTheScriptSucceedsAndTheServerRuns) {
  struct Row {
    const char* name;
    std::string script;  // "-": no start script at all
    mode_t mode;
  } rows[] = {
      {"exit 1", "exit 1\n", 0755},
      {"exit 0, nothing runs", "exit 0\n", 0755},
      {"killed", "kill -9 $$\n", 0755},
      {"not executable", "exit 0\n", 0644},
      {"no script", "-", 0755},
  };
  std::string inst = addInstance("alpha");
  ASSERT_EQ(listServers(), 1);
  // Every row must fail, write a "startup_http: " line to standard error and nothing to standard
  // output. The rows are a failing exit, an exit 0 with nothing running (caught through
  // is_server_running), a killed script, one without execute permission and a missing one.
  for (const Row& row : rows) {
    ::unlink((inst + "/start").c_str());
    if (row.script != "-") {
      writeStartScript(inst, row.script);
      ::chmod((inst + "/start").c_str(), row.mode);
    }
    const char* passwords[] = {"pw"};
    CapturedDescriptor out(1);
    CapturedDescriptor err(2);
    EXPECT_NE(startup_http(0, 0, passwords, 1), 0) << row.name;
    EXPECT_EQ(out.text(), "") << row.name;
    EXPECT_THAT(err.text(), HasSubstr("startup_http: ")) << row.name;
  }
}

// The start script runs with our rights: it and its directory must be ours
// alone, as an older layout gave both to the server's account.
TEST_F(ServerStartTest, AStartScriptNotOwnedByUsAloneIsNotRun) {
  std::string inst = addInstance("alpha");
  const std::string script = inst + "/start";
  const std::string ran = root_ / "ran";
  struct Row {
    std::function<void()> spoil;
    std::string reason;
  } rows[] = {
      {[&] { ::chmod(script.c_str(), 0775); }, script + " is writable by group or others"},
      {[&] { ::chmod(script.c_str(), 0757); }, script + " is writable by group or others"},
      {[&] { ::chmod(inst.c_str(), 0777); }, inst + " is writable by group or others"},
      {[&] {
         ::rename(script.c_str(), (root_ / "real-start").c_str());
         ::symlink((root_ / "real-start").c_str(), script.c_str());
       },
       script + " is not a regular file"},
  };
  ASSERT_EQ(listServers(), 1);
  // Each row starts from a fresh 0755 script in a 0755 directory and spoils one thing. The refusal
  // must appear as "startup_http: not running <script>: <reason>" even though it is not a failure
  // of the script, and the "ran" file must not appear.
  for (const Row& row : rows) {
    ::unlink(script.c_str());
    ::chmod(inst.c_str(), 0755);
    writeStartScript(inst, "touch '" + ran + "'\n");
    row.spoil();
    CapturedDescriptor err(2);
    EXPECT_NE(startup_http(0, 0, nullptr, 0), 0) << row.reason;
    EXPECT_THAT(err.text(), HasSubstr("startup_http: not running " + script + ": " + row.reason + "\n"));
    EXPECT_FALSE(fileExists(ran)) << row.reason;
  }
  // Only root can give the script to another uid; the message must name both the owner and the
  // running uid.
  if (geteuid() == 0) {
    ::unlink(script.c_str());
    ::chmod(inst.c_str(), 0755);
    writeStartScript(inst, "touch '" + ran + "'\n");
    ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
    CapturedDescriptor err(2);
    EXPECT_NE(startup_http(0, 0, nullptr, 0), 0);
    EXPECT_THAT(err.text(), HasSubstr(script + " belongs to uid 65534, not to uid 0\n"));
    EXPECT_FALSE(fileExists(ran));
  }
}

TEST_F(ServerStartTest, APidFileThatIsALinkOrFifoIsNotRead) {
  std::string inst = addInstance("alpha");
  writeFile(root_ / "elsewhere", std::to_string(spawnServer(inst + "/config")) + "\n");
  ASSERT_EQ(listServers(), 1);
  // A link to a file holding a live pid must count as not running, because the link is not
  // followed.
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), (inst + "/logs/pid").c_str()), 0);
  EXPECT_EQ(is_server_running(0), 0);
  ::unlink((inst + "/logs/pid").c_str());
  // Opening a FIFO that has no writer for reading would block, so the check must return 0 at once.
  ASSERT_EQ(::mkfifo((inst + "/logs/pid").c_str(), 0644), 0);
  EXPECT_EQ(is_server_running(0), 0) << "returns at once instead of waiting for a writer";
  ::unlink((inst + "/logs/pid").c_str());  // the clean-up reads it
}

TEST_F(ServerStartTest, AScriptThatReadsNoInputCostsAFailedWriteOnly) {
  std::string inst = addInstance("alpha");
  // The script closes its standard input, so writing a megabyte of password must meet a closed
  // pipe; the test process must survive it and startup_http must still report success.
  writeStartScript(inst, "exec 0<&-\n" + startServerLines(inst));
  ASSERT_EQ(listServers(), 1);
  // More than a pipe holds, so that writing must meet the closed end.
  std::string large(1 << 20, 'p');
  const char* passwords[] = {large.c_str(), "second"};
  EXPECT_EQ(startup_http(0, 0, passwords, 2), 0);

  // A failing script given the same passwords must still be reported with its exit status.
  std::string failing = addInstance("beta");
  writeStartScript(failing, "exit 1\n");
  ASSERT_EQ(listServers(), 2);
  CapturedDescriptor err(2);
  EXPECT_NE(startup_http(1, 0, passwords, 2), 0);
  EXPECT_THAT(err.text(), HasSubstr("https-beta/start exited with status 1\n"));
}

TEST_F(ServerStartTest, APasswordWithALineFeedIsRefusedBeforeTheScriptRuns) {
  std::string inst = addInstance("alpha");
  writeStartScript(inst, "touch '" + inst + "/ran'\n" + startServerLines(inst));
  ASSERT_EQ(listServers(), 1);
  const char* passwords[] = {"good", "two\nlines"};
  CapturedDescriptor err(2);
  EXPECT_NE(startup_http(0, 0, passwords, 2), 0);
  EXPECT_THAT(err.text(), HasSubstr("startup_http: https-alpha: a token password holds a line feed\n"));
  // The refusal comes before the script runs, so "ran" is not created.
  EXPECT_FALSE(fileExists(inst + "/ran"));
}

TEST_F(ServerStartTest, QuietStartDiscardsTheScriptOutput) {
  std::string inst = addInstance("alpha");
  writeStartScript(inst, startServerLines(inst) + "echo 'script output'\necho 'script errors' >&2\n");
  std::string failing = addInstance("beta");
  writeStartScript(failing, "echo 'failure output' >&2\nexit 1\n");
  ASSERT_EQ(listServers(), 2);
  // Quiet sends the script's output nowhere and silences notes, so even beta's failure writes
  // nothing; the fixture's destructor turns quiet off again.
  ADM_pc_quietly(1);
  CapturedDescriptor out(1);
  CapturedDescriptor err(2);
  EXPECT_EQ(startup_http(0, 0, nullptr, 0), 0);
  EXPECT_NE(startup_http(1, 0, nullptr, 0), 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

// --- Certificate database -------------------------------------------------------

// Creates a certificate database of `type` ("sql" or "dbm") in <root>/alias
// whose internal token has the password `password`.
void createCertificateDatabase(const TempDir& root, const std::string& type,
                               const std::string& password) {
  ::mkdir((root / "alias").c_str(), 0700);
  writeFile(root / "pwfile", password + "\n");
  // certutil -N creates the database and reads its new password from the file given with -f.
  std::string command = "certutil -N -d '" + type + ":" + root / "alias" + "' -f '" + root / "pwfile" +
                        "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// In a child process, so that NSS starts out uninitialised: opens the
// database, checks the passwords and exits 0 when all went as expected.
void expectTokenPasswordCheckWorks() {
  // NSSInitAdmin is called twice to show a second call is harmless. It is called again after
  // TARNIC_ROOT names a missing directory, and exiting 0 shows that this call neither reopened nor
  // failed. Exit codes 2 to 4 tell which step went wrong.
  EXPECT_EXIT(
      {
        ADM_Init();
        NSSInitAdmin();
        NSSInitAdmin();
        PK11SlotInfo* slot = PK11_GetInternalKeySlot();
        if (slot == nullptr) std::exit(2);
        if (PK11_CheckUserPassword(slot, "right password") != SECSuccess) std::exit(3);
        if (PK11_CheckUserPassword(slot, "wrong password") == SECSuccess) std::exit(4);
        PK11_FreeSlot(slot);
        // Once open, the database stays: a later call does not look again.
        setenv("TARNIC_ROOT", "/nonexistent", 1);
        ADM_Init();
        NSSInitAdmin();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NssInitAdminDeathTest, OpensTheSqlDatabaseReadOnly) {
  TempDir root;
  ScopedEnv rootEnv("TARNIC_ROOT", root.path());
  createCertificateDatabase(root, "sql", "right password");
  // cert9.db shows that certutil created the sql form.
  ASSERT_TRUE(fileExists(root / "alias/cert9.db"));
  expectTokenPasswordCheckWorks();
}

TEST(NssInitAdminDeathTest, OpensALegacyDbmDatabase) {
  TempDir root;
  ScopedEnv rootEnv("TARNIC_ROOT", root.path());
  createCertificateDatabase(root, "dbm", "right password");
  ASSERT_TRUE(fileExists(root / "alias/cert8.db"));
  // With only cert8.db present, NSSInitAdmin must choose "dbm:".
  ASSERT_FALSE(fileExists(root / "alias/cert9.db"));
  expectTokenPasswordCheckWorks();
}

TEST(NssInitAdminDeathTest, AMissingDatabaseEndsTheRequest) {
  TempDir root;
  ScopedEnv rootEnv("TARNIC_ROOT", root.path());
  ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
  // No database exists under alias, so the report must name NSS's error by its SEC_ERROR_ name.
  EXPECT_EXIT(
      {
        ADM_Init();
        NSSInitAdmin();
      },
      testing::ExitedWithCode(kReportErrorStatus),
      HasSubstr("Security library: Cannot open the certificate database in " + root / "alias" +
                ": SEC_ERROR_"));
}

}  // namespace
