/*
 * Checks that larkinctl's view of an instance agrees with the daemon's configuration reader and
 * with the server library that startall uses. The cases are odd configuration texts, incomplete
 * instances, pending restarts, the administration server and port ownership. Instances are built
 * under a temporary server root by OneJudgement::makeInstance(), and FakeDaemon supplies a live
 * process that the running test takes for the instance's daemon. The table-driven tests rebuild
 * the instance for each row and compare findInstance() or listInstances() with what the other
 * readers give. The server-library checks run with TARNIC_ROOT set to the temporary root and
 * SCRIPT_NAME unset.
 */
#include "larkinctl/instances.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "product/daemon/standin_config.h"
#include "serverlib/serverlib.h"
#include "serverroot/running.h"
#include "tests/testutil.h"

namespace {

// A server.xml that reads: port 8080 and docroot /srv. The admin-server test expects the 8080 back
// as info.port.
const std::string kXml =
    "<SERVER><LS id=\"ls1\" port=\"8080\"/><VS id=\"v\"><PROPERTY name=\"docroot\" value=\"/srv\"/></VS></SERVER>\n";

// A process that looks like the daemon of the instance at `dir`: the
// instance's config directory is among its arguments.
class FakeDaemon {
 public:
  // The config path is passed as the shell's $0, so it shows in the process's command line. The
  // trailing ":" keeps the shell from replacing itself with sleep, so the kept pid still carries
  // that path.
  explicit FakeDaemon(const std::string& dir) {
    const std::string config = dir + "/config";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that its sleep goes with it.
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 60; :", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec, the child's command line is this program's.
    for (int i = 0; i < 500 && !isInstanceProcess(pid_, dir); ++i) ::usleep(10000);
  }
  // The negative pid signals the whole group set up by setpgid, so the shell and its sleep both
  // die. waitpid then reaps the shell.
  ~FakeDaemon() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The daemon, startall (through the server library) and larkinctl read the
// same instance; what each makes of it must be the same.
class OneJudgement : public ::testing::Test {
 protected:
  std::string dir() const { return root_ / "https-x"; }

  // Every file of instanceFiles() first gets the placeholder "x\n", so the instance is whole. Then
  // server.xml and tessel.conf are overwritten with the row's texts.
  void makeInstance(const std::string& xml, const std::string& tessel) {
    for (const std::string& file : instanceFiles()) {
      std::filesystem::create_directories(std::filesystem::path(dir() + "/" + file).parent_path());
      writeFile(dir() + "/" + file, "x\n");
    }
    writeFile(dir() + "/config/server.xml", xml);
    writeFile(dir() + "/config/tessel.conf", tessel);
    std::filesystem::create_directories(dir() + "/logs");
    std::filesystem::create_directories(dir() + "/run");
  }

  TempDir root_;
};

// Each row is one tessel.conf and server.xml pair. It covers carriage returns as separators,
// case-insensitive directives, an empty PidLog, a bad Security value, a non-directive line, port 0
// and a zero-padded port. A refused file still yields the values read before the refusal, which is
// why isSecure is checked in every row.
TEST_F(OneJudgement, DaemonStartallAndLarkinctlJudgeOddConfigurationsAlike) {
  const struct {
    std::string tessel;
    std::string xml;
    std::string refusal;  // after "<dir>/config/"; empty when the configuration reads
    bool isSecure;
    std::string pidFile;  // below the instance
  } rows[] = {
      {"Security on\n", kXml, "", true, "logs/pid"},
      {"Security\ron\r\n", kXml, "", true, "logs/pid"},
      {"SECURITY oFF\npidlog run/x.pid\n", kXml, "", false, "run/x.pid"},
      {"Security on\nPidLog \r\n", kXml, "tessel.conf:2: PidLog names no file", true, "logs/pid"},
      {"Security yes\n", kXml, "tessel.conf:1: Security must be on or off, not [yes]", false, "logs/pid"},
      {"Security on\nSec.urity off\n", kXml, "tessel.conf:2: [Sec.urity off] is not a directive", true,
       "logs/pid"},
      {"Security on\n", "<SERVER><LS port=\"0\"/></SERVER>",
       "server.xml: port [0] of the LS element is not a number from 1 to 65535", true, "logs/pid"},
      {"Security on\n", "<SERVER>\r\n<LS\r\nport='08080'/><VS><PROPERTY name='docroot' value='/srv'/></VS></SERVER>",
       "", true, "logs/pid"},
  };
  // One daemon for all rows. Each row writes its pid into the pid file that the row's PidLog
  // names.
  FakeDaemon daemon(dir());
  ScopedEnv root("TARNIC_ROOT", root_.path());
  ScopedEnv scriptName("SCRIPT_NAME", std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tessel + row.xml);
    makeInstance(row.xml, row.tessel);
    writeFile(dir() + "/" + row.pidFile, std::to_string(daemon.pid()) + "\n");
    // For example "<dir>/config/tessel.conf:2: PidLog names no file". The daemon's reader and
    // info.problem must both return exactly this text.
    const std::string refusal = row.refusal.empty() ? "" : dir() + "/config/" + row.refusal;

    StandinConfig standin;
    EXPECT_EQ(readStandinConfig(dir() + "/config", &standin), refusal);
    if (refusal.empty()) {
      EXPECT_EQ(standin.isSecure, row.isSecure);
      EXPECT_EQ(standin.pidFile, dir() + "/" + row.pidFile);
    }

    // The server library reads its instance list again on each row. Slot 0 is the only listed
    // instance, https-x.
    ADM_Init();
    ASSERT_EQ(make_conflist(), 1);
    int unused1 = 0;
    int unused2 = 0;
    EXPECT_EQ(ADM_pc_check_security_http(0, &unused1, &unused2), row.isSecure ? 1 : 0);
    EXPECT_EQ(is_server_running(0), 1);

    InstanceInfo info;
    ASSERT_TRUE(findInstance(root_.path(), "https-x", &info).ok());
    EXPECT_EQ(info.problem, refusal);
    EXPECT_EQ(info.isSecure, row.isSecure);
    EXPECT_EQ(info.pidFile, dir() + "/" + row.pidFile);
    EXPECT_TRUE(info.isRunning);
    EXPECT_EQ(info.pid, daemon.pid());
    // Removed so a row's pid file does not linger into a later row whose PidLog names a different
    // file.
    std::filesystem::remove(dir() + "/" + row.pidFile);
  }
}

// https-half lacks tessel.conf, and https-link's tessel.conf is a symlink to a valid file outside
// the instance. The server library leaves both unlisted, while larkinctl lists them with the same
// reason as their problem. No daemon runs here, so no instance is shown running.
TEST_F(OneJudgement, InstanceWithoutTesselConfIsListedAsIncompleteEverywhere) {
  makeInstance(kXml, "Security off\n");
  std::filesystem::create_directories(root_ / "https-half/config");
  writeFile(root_ / "https-half/config/server.xml", kXml);
  // A tessel.conf the account links elsewhere is not followed by anyone.
  std::filesystem::create_directories(root_ / "https-link/config");
  writeFile(root_ / "decoy.conf", "Security off\n");
  std::filesystem::create_symlink(root_ / "decoy.conf", root_ / "https-link/config/tessel.conf");
  ScopedEnv root("TARNIC_ROOT", root_.path());
  ScopedEnv scriptName("SCRIPT_NAME", std::nullopt);

  ADM_Init();
  ASSERT_EQ(make_conflist(), 1);
  // Only the whole instance reaches the server library's list.
  EXPECT_EQ(get_srvname(0), "https-x");
  std::string unlisted;
  for (const UnlistedServer& server : unlisted_servers()) unlisted += server.name + ": " + server.missing + "\n";
  EXPECT_EQ(unlisted,
            "https-half: config/tessel.conf is missing\n"
            "https-link: config/tessel.conf is not a regular file\n");

  std::vector<InstanceInfo> list;
  ASSERT_TRUE(listInstances(root_.path(), &list).ok());
  std::string listed;
  for (const InstanceInfo& info : list)
    listed += info.id + ": " + info.problem + (info.isRunning ? " running" : "") + "\n";
  EXPECT_EQ(listed,
            "https-half: config/tessel.conf is missing\n"
            "https-link: config/tessel.conf is not a regular file\n"
            "https-x: \n");
}

// Sets the modification time of `path`.
void setTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  // Access and modification times are set alike. AT_SYMLINK_NOFOLLOW touches a link itself, not
  // its target.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every instance file is dated 60 s before the start and the pid file at start + 500 ns. The row's
// file is then set to start + 500 + `after` ns. For server.xml +1 ns, both seconds are 1700000000,
// so isNewer compares 501 with 500 ns and the restart is pending. At +0 the times are equal, which
// does not count as newer. login.conf is not a start file, so it never makes a restart pending.
TEST_F(OneJudgement, ARestartIsPendingWhenAStartFileChangedAfterThePidFile) {
  const time_t started = 1700000000;
  const struct {
    std::string file;  // changed after the start, by `after` nanoseconds; empty: none
    long after;
    bool isPending;
  } rows[] = {
      {"", 0, false},
      {"config/server.xml", 1, true},
      {"config/tessel.conf", 1000, true},
      {"config/obj.conf", 1, true},
      {"config/mime.types", 1, true},
      {"config/server.xml", 0, false},
      {"config/login.conf", 1, false},
  };
  FakeDaemon daemon(dir());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file + " +" + std::to_string(row.after) + "ns");
    makeInstance(kXml, "Security off\n");
    writeFile(dir() + "/logs/pid", std::to_string(daemon.pid()) + "\n");
    for (const std::string& file : instanceFiles()) setTime(dir() + "/" + file, started - 60);
    setTime(dir() + "/logs/pid", started, 500);
    if (!row.file.empty()) setTime(dir() + "/" + row.file, started, 500 + row.after);
    InstanceInfo info;
    ASSERT_TRUE(findInstance(root_.path(), "https-x", &info).ok());
    EXPECT_TRUE(info.isRunning);
    EXPECT_EQ(info.isRestartPending, row.isPending);
  }
  // A server that does not run has nothing to restart.
  writeFile(dir() + "/logs/pid", "1\n");
  setTime(dir() + "/logs/pid", started - 120);
  InstanceInfo stopped;
  ASSERT_TRUE(findInstance(root_.path(), "https-x", &stopped).ok());
  EXPECT_FALSE(stopped.isRunning);
  EXPECT_FALSE(stopped.isRestartPending);
}

// https-b is an empty directory; it is still listed, only as incomplete.
TEST_F(OneJudgement, TheAdministrationServerIsListedWhenAskedForAndMarked) {
  makeInstance(kXml, "Security off\n");
  const std::string admin = root_ / "https-admserv";
  for (const std::string& file : instanceFiles(kAdminServerId)) {
    std::filesystem::create_directories(std::filesystem::path(admin + "/" + file).parent_path());
    writeFile(admin + "/" + file, "x\n");
  }
  writeFile(admin + "/config/server.xml", kXml);
  writeFile(admin + "/config/tessel.conf", "Security off\n");
  std::filesystem::create_directories(root_ / "https-b");

  auto listed = [&](const ListOptions& options) {
    std::vector<InstanceInfo> list;
    EXPECT_TRUE(listInstances(root_.path(), &list, options).ok());
    std::string ids;
    for (const InstanceInfo& info : list) ids += info.id + (info.isAdmin ? " (admin)" : "") + "\n";
    return ids;
  };
  EXPECT_EQ(listed({}), "https-b\nhttps-x\n");
  // The administration server is placed in name order: "https-admserv" sorts before "https-b".
  EXPECT_EQ(listed({.includesAdminServer = true}), "https-admserv (admin)\nhttps-b\nhttps-x\n");

  InstanceInfo info;
  ASSERT_TRUE(findInstance(root_.path(), "https-admserv", &info).ok());
  EXPECT_TRUE(info.isAdmin);
  EXPECT_EQ(info.problem, "");
  EXPECT_EQ(info.port, 8080);
  // Once its directory is gone, the lstat in instanceEntries fails. The server is then left out of
  // the list, and findInstance gives ENOENT.
  std::filesystem::remove_all(admin);
  EXPECT_EQ(listed({.includesAdminServer = true}), "https-b\nhttps-x\n");
  EXPECT_EQ(findInstance(root_.path(), "https-admserv", &info).code, ENOENT);
}

// A socket on the port, as listeningPortOwners() describes it.
PortOwner visibleHolder(pid_t pid) {
  PortOwner owner;
  owner.holding = PortHolding::kVisible;
  owner.pid = pid;
  return owner;
}
PortOwner hiddenHolder(uid_t uid) {
  PortOwner owner;
  owner.holding = PortHolding::kHidden;
  owner.socketUid = uid;
  return owner;
}

// judgedPort gives kOwn when any visible holder is the instance's own daemon, even with no
// recorded pid. It gives kTaken for another process's socket or for a hidden one while the server
// is stopped. A hidden socket owned by root or by the server's account while it runs is kUnknown,
// and one owned by any other uid is kTaken.
TEST(PortJudgement, OnlyTheInstancesOwnServerMakesThePortItsOwn) {
  TempDir root;
  const std::string dir = root / "https-x";
  FakeDaemon own(dir);
  FakeDaemon other(root / "https-y");
  // Any uid other than the test's own, so the hidden socket belongs to neither root nor the
  // server's account.
  const uid_t stranger = ::geteuid() == 54321 ? 54322 : 54321;
  const struct {
    std::string name;
    std::vector<PortOwner> owners;
    pid_t serverPid;
    PortUse use;
  } rows[] = {
      {"nothing listens", {}, own.pid(), PortUse::kFree},
      {"its own server", {visibleHolder(own.pid())}, own.pid(), PortUse::kOwn},
      {"its own server, pid file lost", {visibleHolder(own.pid())}, 0, PortUse::kOwn},
      {"another instance's server", {visibleHolder(other.pid())}, own.pid(), PortUse::kTaken},
      {"both", {visibleHolder(other.pid()), visibleHolder(own.pid())}, own.pid(), PortUse::kOwn},
      {"hidden, not running", {hiddenHolder(0)}, 0, PortUse::kTaken},
      {"hidden root socket, running", {hiddenHolder(0)}, own.pid(), PortUse::kUnknown},
      {"hidden socket of the server's account", {hiddenHolder(::geteuid())}, own.pid(), PortUse::kUnknown},
      {"hidden socket of a stranger", {hiddenHolder(stranger)}, own.pid(), PortUse::kTaken},
      {"hidden and another's", {hiddenHolder(0), visibleHolder(other.pid())}, own.pid(), PortUse::kTaken},
  };
  for (const auto& row : rows) {
    PortState state = judgedPort(row.owners, dir, row.serverPid);
    EXPECT_EQ(state.use, row.use) << row.name;
    // When a visible socket takes the port, the reported holder must be the other instance's
    // daemon.
    if (row.use == PortUse::kTaken && state.holder.holding == PortHolding::kVisible) {
      EXPECT_EQ(state.holder.pid, other.pid()) << row.name;
    }
  }
}

}  // namespace
