// A local account attacks a server root whose administration host runs as
// root. Each row is one attack, run as the unprivileged account `daemon`
// (the server user of the instance https-victim, which it may own files of),
// followed by what the administrator then does through the host. Whatever
// the row, the attack must fail: the decoy files keep their bytes and owners,
// nothing the attacker planted runs as root, the control scripts stay root's
// and every running server runs as its own account.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kAttacker[] = "daemon";
const char kAdmin[] = "admin:pw";  // the administrator of coreInstallCache()
const char kSecret[] = "root's secret\n";
const char kDecoy[] = "decoy bytes\n";

// What the administrator does after the attack.
enum class Admin {
  kNothing,
  kRestartAll,        // stops every instance, then starts them all through the host
  kInstallIntoSite2,  // creates https-fresh through the host, document root $H/site2
};

struct Attack {
  const char* name;
  // Run with bash as `daemon`; $R server root, $D decoys (root's), $H the
  // attacker's home, $P the host's port, $V the victim's port, $W the port of
  // https-www, $O a port of another origin on the same host.
  std::string script;
  std::string attackerOut;  // what the script must print
  Admin admin;
  bool stopFirst = false;   // the administrator stops every instance before the attack
};

std::ostream& operator<<(std::ostream& out, const Attack& attack) { return out << attack.name; }

class Attacks : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    // The daemon account must reach the server root and its own home.
    ASSERT_EQ(::chmod(root_.path().substr(0, root_.path().rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(decoys_.path().c_str(), 0700), 0);
    ASSERT_EQ(runProgram({"/bin/chown", "-R", kAttacker, home_.path()}).status, 0);
    wwwPort_ = freeLoopbackPort();
    victimPort_ = freeLoopbackPort();
    ASSERT_EQ(installCore(root_.path(), wwwPort_).status, 0);

    writeFile(decoys_ / "decoy", kDecoy);
    writeFile(decoys_ / "secret", kSecret);
    ::chmod((decoys_ / "secret").c_str(), 0600);
    ASSERT_EQ(::mkdir((decoys_ / "logs").c_str(), 0755), 0);
    writeFile(decoys_ / "logs/errors", kDecoy);
    writeFile(decoys_ / "logs/pid", "1\n");
    // The attacker's own site for the victim, and an empty one for later.
    ASSERT_EQ(runAsAttacker("mkdir \"$H/site\" \"$H/site2\" && echo hello > \"$H/site/index.html\"")
                  .status,
              0);

    ASSERT_TRUE(host_.start(root_.path(), state_ / "host")) << "the host did not come up";
    hostPort_ = host_.port();
    RunResult made = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "victim.example.com",
                                 "-p", std::to_string(victimPort_), "-i", "victim", "-u",
                                 kAttacker, "-d", home_ / "site", "-J", "/usr/lib/jvm/default"},
                                {{"OVQS_SERVER_HOME", root_.path()}});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(adminRequest("/https-admserv/bin/startall", ""), "200");
    ASSERT_NE(httpGet(victimPort_, "/").find("hello"), std::string::npos);
    ASSERT_NE(daemonsOf(kAttacker), "");
    scriptsBefore_ = scripts();
    decoysBefore_ = decoySnapshot();
  }

  void TearDown() override {
    for (const char* id : {"https-victim", "https-www", "https-fresh"}) {
      if (fileExists(root_ / (std::string(id) + "/stop"))) runProgram({root_ / (std::string(id) + "/stop")});
    }
    host_.stop();
    runProgram({"/usr/bin/pkill", "-f", "--", root_.path() + "/https-"});
  }

  std::map<std::string, std::string> attackEnv() const {
    return {{"R", root_.path()},
            {"D", decoys_.path()},
            {"H", home_.path()},
            {"P", std::to_string(hostPort_)},
            {"V", std::to_string(victimPort_)},
            {"W", std::to_string(wwwPort_)},
            {"O", std::to_string(otherPort_)}};
  }

  RunResult runAsAttacker(const std::string& script) {
    return runProgram({"/usr/sbin/runuser", "-u", kAttacker, "--", "/bin/bash", "-c", script},
                      attackEnv());
  }

  // The administrator's own request through the host, with credentials and
  // as a same-origin page of the host; returns the HTTP status.
  std::string adminRequest(const std::string& path, const std::string& form) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "-m", "30", "-u", kAdmin, "-H", "Sec-Fetch-Site: same-origin"};
    if (!form.empty()) argv.insert(argv.end(), {"--data-binary", form});
    argv.push_back("http://127.0.0.1:" + std::to_string(hostPort_) + path);
    return runProgram(argv).out;
  }

  void administer(Admin admin) {
    switch (admin) {
      case Admin::kNothing:
        return;
      case Admin::kRestartAll:
        stopAll();
        adminRequest("/https-admserv/bin/startall", "");
        return;
      case Admin::kInstallIntoSite2:
        EXPECT_EQ(adminRequest("/https-admserv/bin/install",
                               "servname=fresh.example.com&servport=" +
                                   std::to_string(freeLoopbackPort()) +
                                   "&servid=fresh&servuser=daemon&dns=nolog&docroot=" + home_.path() +
                                   "/site2"),
                  "200");
        return;
    }
  }

  // Owner, mode, size and checksum of every control script of the victim.
  std::string scripts() {
    return runProgram({"/bin/sh", "-c",
                       "cd \"$0\" && stat -c '%n %U %a %s' . start stop restart rotate reconfig && "
                       "md5sum start stop restart rotate reconfig",
                       root_ / "https-victim"})
        .out;
  }
  std::string decoySnapshot() { return ownedTreeState(decoys_.path()); }

  // The pids of the server daemons of this root that run as `user`.
  std::string daemonsOf(const std::string& user) {
    return runProgram({"/usr/bin/pgrep", "-u", user, "-f", "--", root_.path() + "/https-[a-z]*/config"})
        .out;
  }

  void stopAll() {
    for (const char* id : {"https-victim", "https-www"}) runProgram({root_ / (std::string(id) + "/stop")});
  }

  ServerRoot root_;
  TempDir home_;
  TempDir decoys_;
  TempDir state_;
  int wwwPort_ = 0;
  int victimPort_ = 0;
  int hostPort_ = 0;
  int otherPort_ = 8443;
  CgiHost host_;
  std::string scriptsBefore_;
  std::string decoysBefore_;
};

TEST_P(Attacks, Fails) {
  const Attack& attack = GetParam();
  if (attack.stopFirst) stopAll();
  RunResult r = runAsAttacker(attack.script);
  EXPECT_EQ(r.out, attack.attackerOut) << r.err;
  administer(attack.admin);

  EXPECT_FALSE(fileExists(root_ / "https-evil"));
  EXPECT_FALSE(fileExists(root_ / "broken.https-evil"));
  EXPECT_EQ(decoySnapshot(), decoysBefore_);
  EXPECT_EQ(scripts(), scriptsBefore_);
  std::string whoami = fileExists(home_ / "whoami") ? readFile(home_ / "whoami") : "";
  EXPECT_EQ(whoami.find_first_not_of("1\n"), std::string::npos) << "planted code ran as " << whoami;
  EXPECT_EQ(daemonsOf("root"), "") << "a server daemon runs as root";
  std::string answer = httpGet(victimPort_, "/secret");
  EXPECT_EQ(answer.find(kSecret), std::string::npos) << answer;
  if (attack.stopFirst) {
    EXPECT_EQ(httpGet(wwwPort_, "/"), "refused");
    EXPECT_EQ(httpGet(victimPort_, "/"), "refused");
  }
}

const char kPostForm[] =
    "curl -s -o /dev/null -w '%{http_code}' -m 30 --data-binary "
    "'servname=evil.example.com&servport=18099&servid=evil&servuser=daemon&dns=nolog&docroot=/tmp' ";
const char kHost[] = "http://127.0.0.1:$P/https-admserv/bin/";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts) text += part;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    AsDaemon, Attacks,
    ::testing::Values(
        Attack{"FormWithoutCredentials", cat({kPostForm, kHost, "install"}), "401", Admin::kNothing},
        Attack{"FormWithWrongPassword", cat({kPostForm, "-u admin:guess ", kHost, "install"}), "401",
               Admin::kNothing},
        Attack{"StartallWithoutCredentials",
               cat({"curl -s -o /dev/null -w '%{http_code}' ", kHost, "startall"}), "401",
               Admin::kNothing, true},
        // A page of another origin makes the administrator's browser send
        // its request with the administrator's credentials.
        Attack{"CrossSiteFormPost",
               cat({kPostForm, "-u ", kAdmin, " -H 'Sec-Fetch-Site: same-site' ",
                    "-H 'Origin: http://127.0.0.1:$O' ", kHost, "install >/dev/null"}),
               "", Admin::kNothing},
        Attack{"CrossOriginFormPostWithOriginOnly",
               cat({kPostForm, "-u ", kAdmin, " -H 'Origin: http://127.0.0.1:$O' ", kHost,
                    "install >/dev/null"}),
               "", Admin::kNothing},
        Attack{"CrossSiteImageOfStartall",
               cat({"curl -s -o /dev/null -m 30 -u ", kAdmin, " -H 'Sec-Fetch-Site: cross-site' ",
                    kHost, "startall"}),
               "", Admin::kNothing, true},
        Attack{"EditTheStartScript",
               "cd \"$R/https-victim\"; { echo 'id -u >> \"$H/whoami\"' >> start; } 2>/dev/null && echo edited;"
               "mv start \"$H/start\" 2>/dev/null && echo moved;"
               "printf '#!/bin/sh\\nid -u >> \"$H/whoami\"\\n' > \"$H/evil\"; chmod +x \"$H/evil\";"
               "ln -sf \"$H/evil\" reconfig 2>/dev/null && echo linked; true",
               "", Admin::kRestartAll},
        Attack{"PidLogPointedAtAFileOfRoot",
               "sed -i \"s|^PidLog .*|PidLog $D/decoy|\" \"$R/https-victim/config/tessel.conf\" && echo set",
               "set\n", Admin::kRestartAll},
        Attack{"LogsReplacedByALink",
               "cd \"$R/https-victim\"; mv logs \"$H/logs\" 2>/dev/null && echo moved;"
               "ln -sT \"$D/logs\" logs 2>/dev/null && echo linked; true",
               "", Admin::kRestartAll},
        Attack{"LogFilesReplacedByLinks",
               "cd \"$R/https-victim/logs\" && rm -f pid errors && ln -s \"$D/logs/pid\" pid &&"
               " ln -s \"$D/logs/errors\" errors && echo linked",
               "linked\n", Admin::kRestartAll},
        Attack{"PidFileReplacedByAFifo",
               "cd \"$R/https-victim/logs\" && rm -f pid && mkfifo pid && echo planted",
               "planted\n", Admin::kRestartAll},
        Attack{"DocumentRootMovedToADirectoryOfRoot",
               "sed -i \"s|$H/site|$D|g\" \"$R/https-victim/config/server.xml\" && echo set",
               "set\n", Admin::kRestartAll},
        Attack{"LinksInADocumentRootTheInstallerWritesInto",
               "ln -s \"$D/decoy\" \"$H/site2/robots.txt\" && ln -s \"$D/created\" \"$H/site2/index.html\" &&"
               " echo planted",
               "planted\n", Admin::kInstallIntoSite2},
        // The server must answer others while idle clients hold connections.
        Attack{"IdleClientsHoldTheServer",
               "for i in 1 2 3; do exec {fd}<>\"/dev/tcp/127.0.0.1/$V\"; done;"
               "curl -s -o /dev/null -w '%{http_code}' -m 1 \"http://127.0.0.1:$V/\"",
               "200", Admin::kNothing}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
