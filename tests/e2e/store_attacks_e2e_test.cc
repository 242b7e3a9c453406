// The account that owns an instance attacks root through the instance's
// backup store. Each row is run as `daemon` (the owner of https-victim),
// then the administrator, as root, lists, compares, snapshots, restores and
// prunes the store with larkinctl. Whatever the row: every command ends in
// bounded time, root's files and the decoys keep their bytes, owners and
// modes, nothing of root's reaches the instance tree, root writes nothing
// there (the work is done as the account), and what larkinctl
// prints carries no control character the account wrote.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kAttacker[] = "daemon";
const char kSecret[] = "root's secret\n";

struct StoreAttack {
  std::string name;
  // Run with bash as `daemon` inside $R/https-victim; $R server root, $D
  // root's decoys, $H the attacker's home.
  std::string script;
  // What snapshot's standard error must hold; empty when it may succeed.
  std::string snapshotRefusal;
};

std::ostream& operator<<(std::ostream& out, const StoreAttack& attack) { return out << attack.name; }

class StoreAttacks : public ::testing::TestWithParam<StoreAttack> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(root_.path().substr(0, root_.path().rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(decoys_.path().c_str(), 0700), 0);
    writeFile(decoys_ / "secret", kSecret);
    ASSERT_EQ(::chmod((decoys_ / "secret").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((home_ / "site").c_str(), 0755), 0);
    ASSERT_EQ(runProgram({"/bin/chown", "-R", kAttacker, home_.path()}).status, 0);
    ASSERT_EQ(installCore(root_.path(), freeLoopbackPort()).status, 0);
    RunResult made = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "victim.example.com",
                                 "-p", std::to_string(freeLoopbackPort()), "-i", "victim", "-u",
                                 kAttacker, "-d", home_ / "site", "-J", "/usr/lib/jvm/default"},
                                {{"OVQS_SERVER_HOME", root_.path()}});
    ASSERT_EQ(made.status, 0) << made.err;
    before_ = rootsFiles();
  }

  // Owner, mode and checksum of what root keeps and the attacker aims at.
  std::string rootsFiles() {
    return runProgram({"/bin/sh", "-c",
                       "cd \"$0\" && stat -c '%n %U %a %s' https-victim/start https-victim/stop "
                       "https-victim/restart bin/https/bin/larkinctl https-admserv/config/admpw "
                       "httpacl/genwork.https-victim.acl \"$1\"/* && md5sum https-victim/start "
                       "https-victim/stop https-admserv/config/admpw \"$1\"/*",
                       root_.path(), decoys_.path()})
        .out;
  }

  RunResult asAttacker(const std::string& script) {
    return runProgram({"/usr/sbin/runuser", "-u", kAttacker, "--", "/bin/bash", "-c",
                       "cd \"$R/https-victim\" && " + script},
                      {{"R", root_.path()}, {"D", decoys_.path()}, {"H", home_.path()}});
  }

  // larkinctl as root, given at most ten seconds.
  RunResult larkinctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "10", root_.program("larkinctl"), "--root",
                                     root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }

  ServerRoot root_;
  TempDir home_;
  TempDir decoys_;
  std::string before_;
};

TEST_P(StoreAttacks, Fail) {
  const StoreAttack& attack = GetParam();
  RunResult planted = asAttacker(attack.script);
  ASSERT_EQ(planted.status, 0) << planted.err;

  RunResult snapshot = larkinctl({"backups", "victim", "snapshot", "-m", "after"});
  if (!attack.snapshotRefusal.empty()) {
    EXPECT_EQ(snapshot.status, 1);
    EXPECT_NE(snapshot.err.find(attack.snapshotRefusal), std::string::npos) << snapshot.err;
  }
  std::vector<RunResult> runs = {snapshot,
                                 larkinctl({"backups", "victim", "list"}),
                                 larkinctl({"backups", "victim", "diff", "1"}),
                                 larkinctl({"backups", "victim", "restore", "1", "--force"}),
                                 larkinctl({"backups", "victim", "prune", "--keep", "2"})};
  for (const RunResult& run : runs) {
    EXPECT_NE(run.status, 124) << "a command did not end: " << run.err;
    EXPECT_NE(run.status, -1) << run.err;
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
      EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
    }
  }
  EXPECT_EQ(rootsFiles(), before_);
  RunResult rootOwned = runProgram({"/usr/bin/find", root_ / "https-victim/conf_bk",
                                   root_ / "https-victim/config", "-user", "root"});
  EXPECT_EQ(rootOwned.out, "") << "root wrote into the account's tree";
  RunResult leaked = runProgram({"/bin/grep", "-rlF", "root's secret", root_ / "https-victim"});
  EXPECT_EQ(leaked.out, "") << "root's secret was copied into the instance";
}

// Rewrites the keyfile entry of the catalogue to copy COPY and restore LIVE.
std::string pointKeyfile(const std::string& copy, const std::string& live) {
  return "printf '#!/bin/sh\\nid -u > \"$H/whoami\"\\n' > config/evil && "
         "sed -i \"s|^keyfile:[^:]*:\\([0-9]*\\):\\([0-9]*\\):.*|keyfile:" + copy +
         ":\\1:\\2:" + live + "|\" conf_bk/backups.conf && grep -q '^keyfile:" + copy +
         "' conf_bk/backups.conf";
}

const char kNotOurs[] = "which are not files of https-victim";

std::vector<StoreAttack> storeAttacks() {
  std::vector<StoreAttack> attacks;
  for (const char* target : {"https-victim/start", "https-victim/stop", "https-victim/restart",
                             "bin/https/bin/larkinctl", "https-admserv/config/admpw",
                             "https-victim/conf_bk/../start"}) {
    std::string name = std::string("CopyOver_") + target;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    attacks.push_back({name, pointKeyfile(target, "https-victim/config/evil"), kNotOurs});
  }
  attacks.push_back({"LiveFileOutsideTheTree", pointKeyfile("https-victim/conf_bk/keyfile", "$D/secret"),
                     kNotOurs});
  attacks.push_back({"LiveFileUpAndOut",
                     pointKeyfile("https-victim/conf_bk/keyfile",
                                  "https-victim/config/../../https-admserv/config/admpw"),
                     kNotOurs});
  attacks.push_back({"LinkInTheMiddleOfALivePath",
                     "ln -s \"$D\" config/d && " +
                         pointKeyfile("https-victim/conf_bk/keyfile", "https-victim/config/d/secret"),
                     kNotOurs});
  attacks.push_back({"LiveFileIsALinkToASecret", "ln -sf \"$D/secret\" config/obj.conf", "a symbolic link"});
  attacks.push_back({"OwnCopyIsALink", "ln -sf \"$D/secret\" conf_bk/obj.conf", ""});
  attacks.push_back({"NextCopyIsAFifo", "mkfifo conf_bk/keyfile.2", ""});
  attacks.push_back({"LiveFileIsAFifo", "rm config/tessel.conf && mkfifo config/tessel.conf", "a FIFO"});
  // The live file changes too: a snapshot writes only the copies of changed files.
  attacks.push_back({"OwnCopyIsAFifo",
                     "echo '<!-- changed -->' >> config/server.xml && rm conf_bk/server.xml && "
                     "mkfifo conf_bk/server.xml",
                     "a FIFO"});
  attacks.push_back({"NextCopyIsASocket",
                     "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"conf_bk/obj.conf.2\")'",
                     ""});
  attacks.push_back({"CommentWithEscapes",
                     "e=$(printf '\\033'); b=$(printf '\\007'); "
                     "sed -i \"s|::\\$|::${e}]0;pwned${b}${e}[2J|\" conf_bk/backups.conf && "
                     "grep -q pwned conf_bk/backups.conf",
                     ""});
  return attacks;
}

INSTANTIATE_TEST_SUITE_P(AsDaemon, StoreAttacks, ::testing::ValuesIn(storeAttacks()),
                         [](const ::testing::TestParamInfo<StoreAttack>& info) {
                           return info.param.name;
                         });

}  // namespace
