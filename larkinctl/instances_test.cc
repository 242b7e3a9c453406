#include "larkinctl/instances.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "product/daemon/standin_config.h"
#include "serverlib/serverlib.h"
#include "serverroot/running.h"
#include "tests/testutil.h"

namespace {

const std::string kXml =
    "<SERVER><LS id=\"ls1\" port=\"8080\"/><VS id=\"v\"><PROPERTY name=\"docroot\" value=\"/srv\"/></VS></SERVER>\n";

// A process that looks like the daemon of the instance at `dir`: the
// instance's config directory is among its arguments.
class FakeDaemon {
 public:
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
  FakeDaemon daemon(dir());
  ScopedEnv root("TARNIC_ROOT", root_.path());
  ScopedEnv scriptName("SCRIPT_NAME", std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tessel + row.xml);
    makeInstance(row.xml, row.tessel);
    writeFile(dir() + "/" + row.pidFile, std::to_string(daemon.pid()) + "\n");
    const std::string refusal = row.refusal.empty() ? "" : dir() + "/config/" + row.refusal;

    StandinConfig standin;
    EXPECT_EQ(readStandinConfig(dir() + "/config", &standin), refusal);
    if (refusal.empty()) {
      EXPECT_EQ(standin.isSecure, row.isSecure);
      EXPECT_EQ(standin.pidFile, dir() + "/" + row.pidFile);
    }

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
    std::filesystem::remove(dir() + "/" + row.pidFile);
  }
}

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

}  // namespace
