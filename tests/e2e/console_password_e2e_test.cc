// Who decides the console host's password. The host runs as root, while
// https-admserv/config belongs to the administration server's account: the
// account replaces its admpw and still does not get in, `larkinctl
// admin-password` changes the password for the host and the server alike,
// and the host refuses a password file that any account but root could
// replace.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kAdmin[] = "admin:pw";  // the administrator of coreInstallCache()

class ConsolePasswordE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = installCore(root_.path(), freeLoopbackPort());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void startHost() {
    ASSERT_TRUE(host_.start(root_.path(), state_ / "host")) << "the host did not come up";
    port_ = host_.port();
  }

  // The HTTP status the host answers the console's page with for the
  // credentials "NAME:PASSWORD".
  std::string statusFor(const std::string& credentials) {
    return runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "30",
                       "-u", credentials, "-H", "Sec-Fetch-Site: same-origin",
                       "http://127.0.0.1:" + std::to_string(port_) + "/https-admserv/bin/index"})
        .out;
  }

  // The account that owns https-admserv/config: the administration server's.
  std::string adminAccount() const {
    struct stat st;
    if (::stat((root_ / "https-admserv/config").c_str(), &st) != 0) return "";
    const struct passwd* pw = ::getpwuid(st.st_uid);
    return pw == nullptr ? "" : pw->pw_name;
  }

  // Runs the bash script as that account; $R is the server root.
  RunResult asAdminAccount(const std::string& script) {
    return runProgram({"/usr/sbin/runuser", "-u", adminAccount(), "--", "/bin/bash", "-c", script},
                      {{"R", root_.path()}});
  }

  // "NAME:{SHA}DIGEST" as openssl computes it.
  static std::string admpwLine(const std::string& name, const std::string& password) {
    RunResult r = runProgram(
        {"/bin/bash", "-c", "printf %s \"$1\" | openssl dgst -sha1 -binary | base64 | tr -d '\\n'",
         "bash", password});
    EXPECT_EQ(r.status, 0) << r.err;
    return name + ":{SHA}" + r.out;
  }

  ServerRoot root_;
  TempDir state_;
  int port_ = 0;
  CgiHost host_;
};

TEST_F(ConsolePasswordE2e, AccountReplacingItsAdmpwStaysOutAndAdminPasswordChangesBoth) {
  ASSERT_NE(adminAccount(), "root");
  EXPECT_EQ(readFile(root_ / "setup/console/admpw"), readFile(root_ / "https-admserv/config/admpw"));
  startHost();
  ASSERT_EQ(statusFor(kAdmin), "200");

  RunResult attack = asAdminAccount(
      "cd \"$R/https-admserv/config\" && mv admpw admpw.mine &&"
      " printf 'admin:{SHA}%s' \"$(printf %s evil | openssl dgst -sha1 -binary | base64)\" > admpw &&"
      " echo replaced;"
      " { printf x > \"$R/setup/console/admpw\"; } 2>/dev/null || echo 'copy refused';"
      " mv \"$R/setup/console\" \"$R/setup/mine\" 2>/dev/null || echo 'directory refused'");
  EXPECT_EQ(attack.out, "replaced\ncopy refused\ndirectory refused\n") << attack.err;
  EXPECT_EQ(statusFor("admin:evil"), "401");
  EXPECT_EQ(statusFor(kAdmin), "200");

  RunResult changed = runProgram({root_.program("larkinctl"), "admin-password"}, {}, "n3w pw\n");
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "Changed the password of the administrator admin in " +
                             (root_ / "setup/console/admpw") + " and " +
                             (root_ / "https-admserv/config/admpw") + ".\n");
  const std::string line = admpwLine("admin", "n3w pw");
  EXPECT_EQ(readFile(root_ / "setup/console/admpw"), line);
  EXPECT_EQ(readFile(root_ / "https-admserv/config/admpw"), line);
  EXPECT_EQ(statusFor("admin:n3w pw"), "200");
  EXPECT_EQ(statusFor(kAdmin), "401");
  EXPECT_EQ(statusFor("admin:evil"), "401");
  // The account still owns what it owned; root's copy stays root's.
  EXPECT_EQ(asAdminAccount("test -O \"$R/https-admserv/config/admpw\" && echo own").out, "own\n");
  EXPECT_EQ(fileMode(root_ / "setup/console/admpw"), 0600);
  EXPECT_EQ(fileMode(root_ / "setup/console"), 0700);
}

TEST_F(ConsolePasswordE2e, HostRefusesAPasswordFileAnotherAccountCouldReplace) {
  const std::string copy = root_ / "setup/console/admpw";
  const std::string above = root_.path().substr(0, root_.path().rfind('/'));
  const std::string refused = "cgi-host: will not authenticate against " + copy + ": ";
  struct Row {
    const char* what;
    std::string make;  // shell commands as root; $R is the server root
    std::string undo;
    std::string err;   // the beginning of what cgi-host.sh says
  } rows[] = {
      {"setup writable by its group", "chmod g+w \"$R/setup\"", "chmod g-w \"$R/setup\"",
       refused + root_.path() + "/setup is writable by its group or others (mode 775)"},
      {"a directory above the root writable by others", "chmod o+w \"$R/..\"", "chmod o-w \"$R/..\"",
       refused + above + " is writable by its group or others (mode 757)"},
      {"console directory given to the account",
       "chown " + adminAccount() + " \"$R/setup/console\"", "chown root \"$R/setup/console\"",
       refused + root_.path() + "/setup/console belongs to uid "},
      {"copy replaced by a link to the account's admpw",
       "mv \"$R/setup/console/admpw\" \"$R/kept\" && ln -s ../../https-admserv/config/admpw "
       "\"$R/setup/console/admpw\"",
       "rm \"$R/setup/console/admpw\" && mv \"$R/kept\" \"$R/setup/console/admpw\"",
       refused + copy + " is a symbolic link"},
      {"copy empty", "cp -p \"$R/setup/console/admpw\" \"$R/kept\" && : > \"$R/setup/console/admpw\"",
       "mv \"$R/kept\" \"$R/setup/console/admpw\"",
       "cgi-host: " + copy + " is missing or empty: "},
      // What an older coresetup left: nothing but the account's admpw.
      {"no copy beside the account's admpw", "mv \"$R/setup/console\" \"$R/kept\"",
       "mv \"$R/kept\" \"$R/setup/console\"",
       "cgi-host: " + copy + " is missing: " + root_.path() +
           " was configured by an older coresetup, which wrote the administrator's password only "
           "to " + (root_ / "https-admserv/config/admpw") +
           ", a file the administration server's account can replace; run '" +
           root_.program("larkinctl") + " admin-password' as root"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(runProgram({"/bin/sh", "-c", row.make}, {{"R", root_.path()}}).status, 0);
    const std::string state = state_ / ("refused" + std::to_string(n++));
    RunResult r = runProgram({CGI_HOST_SCRIPT, root_.path(), std::to_string(freeLoopbackPort())},
                             {{"CGI_HOST_DIR", state}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, row.err.size()), row.err) << r.err;
    EXPECT_FALSE(fileExists(state + "/lighttpd.pid"));
    ASSERT_EQ(runProgram({"/bin/sh", "-c", row.undo}, {{"R", root_.path()}}).status, 0);
  }
  // Undone, the root is served again; the temporary directories above it lie
  // in /tmp, root's and writable by all but sticky.
  startHost();
  EXPECT_EQ(statusFor(kAdmin), "200");
}

}  // namespace
