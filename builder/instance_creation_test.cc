/*
 * Each test starts from the fixture's template server root and InstanceParams, then drives
 * createInstance, installCore or the post-install steps through an Env that records shell
 * commands, counts platform calls or ends the process at a chosen call. It checks the trees,
 * modes, owners, backup catalogue and package registry that result. The crash sweep, the race test
 * and the parallel test run creation in child processes, or inside another run's hook. They check
 * that an instance appears whole or not at all, that only one run wins an identifier, and that no
 * dot-named private tree is left in the root.
 */
#include "builder/instance_creation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/instance_staging.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "serverroot/instance_list.h"
#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

// An ASSERT in a void helper returns only from the helper, so a failing command marks the test
// failed but the caller goes on.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A server root holding the product's templates and the directories the
// product lays out, with an empty system tree beside it.
class InstanceCreationTest : public ::testing::Test {
 protected:
  // env_ may use dir_ here only because dir_ is declared before env_; reordering the members would
  // build env_ from an unconstructed TempDir.
  InstanceCreationTest() : env_(dir_ / "sys") {
    root_ = dir_ / "root";
    layOutTemplateRoot(root_, PRODUCT_DIR, dir_ / "sys");
    initInstanceParams(env_, root_, "www.example.com", params_);
    params_.serverUser = "nobody";
    params_.adminUser = "admin";
    params_.adminPassword = "secret";
    params_.docRoot = root_ + "/docs";
    params_.port = "8080";
    params_.bootScript = "no";
    // One entry per PackageSlot; after installCore these become installedVersions and are written
    // as "6:0:0:1:0:", each version followed by a colon.
    params_.selectedVersions = {6, 0, 0, 1, 0};
  }
  // What the administration server leaves for every later instance.
  void installCoreDirectories() { shell("mkdir '" + root_ + "/httpacl'"); }
  std::string inst(const std::string& id) const { return root_ + "/" + id; }
  // Entry names of the catalogue, in order.
  std::vector<std::string> catalogNames(const std::string& id) const {
    // The catalogue's entries start after its first blank line, one per line, each named by the
    // text before its first ':'; "h\n\nobj.conf:x\nkeyfile:y\n\n" gives {"obj.conf", "keyfile"}.
    std::string text = readFile(inst(id) + "/conf_bk/backups.conf");
    std::vector<std::string> names;
    size_t pos = text.find("\n\n");
    if (pos == std::string::npos) return names;
    pos += 2;
    // Stops at the next empty line, so anything after a second blank line is not read as an entry.
    while (pos < text.size() && text[pos] != '\n') {
      size_t end = text.find('\n', pos);
      names.push_back(text.substr(pos, text.find(':', pos) - pos));
      pos = end + 1;
    }
    return names;
  }

  TempDir dir_;
  RecordingEnv env_;
  std::string root_;
  InstanceParams params_;
};

// The fixture registers no webcore version and lays no httpacl directory, so an ordinary
// identifier is refused and nothing is made.
TEST_F(InstanceCreationTest, OrdinaryInstanceNeedsAnInstalledCore) {
  params_.serverId = "https-foo";
  EXPECT_EQ(createInstance(env_, params_), "Server core not installed!");
  EXPECT_FALSE(fileExists(inst("https-foo")));
}

TEST_F(InstanceCreationTest, ValidationFailsBeforeAnythingIsCreated) {
  // With webcore registered, each row below reaches the validation it names, and no row gets past
  // validation.
  params_.installedVersions[kWebcore] = 6;
  shell("mkdir '" + inst("https-old") + "' && echo keep > '" + inst("https-old") + "/file'");
  struct Row {
    std::string serverId, user, docRoot, expected;
  } rows[] = {
      {"https-a b", "no-such-user", "/d", "Invalid character(s) in server id"},
      {"https-a/b", "nobody", "/d", "Invalid character(s) in server id"},
      {"https-$x", "nobody", "/d", "Invalid character(s) in server id"},
      {"https-new", "no-such-user", "/d", "The server can't find user no-such-user, please create it."},
      {"https-old", "nobody", "/d", "Server instance (" + inst("https-old") + ") already exists."},
      {"https-new", "nobody", "docs", "Document root must be an absolute path."},
  };
  // The first row has both a bad identifier and an unknown user but expects the identifier
  // message, so the identifier is checked before the account.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverId + " " + row.user + " " + row.docRoot);
    params_.serverId = row.serverId;
    params_.serverUser = row.user;
    params_.docRoot = row.docRoot;
    EXPECT_EQ(createInstance(env_, params_), row.expected);
  }
  EXPECT_FALSE(fileExists(inst("https-new")));
  EXPECT_EQ(readFile(inst("https-old") + "/file"), "keep\n");
  // No validation failure may run a shell command or leave a directory, and the existing
  // instance's file must be unchanged.
  EXPECT_TRUE(env_.commands.empty());
}

// A fresh root with serverId "https-admserv" makes installCore build the administration server,
// register every selected version and lay out the console files.
TEST_F(InstanceCreationTest, CoreInstallCreatesTheAdministrationServerAndRegistersPackages) {
  params_.serverId = "https-admserv";
  std::string note;
  ASSERT_EQ(installCore(env_, params_, &note), "");
  EXPECT_FALSE(params_.isAdminServer);
  EXPECT_EQ(params_.installedVersions, (std::array<int, kPackageCount>{6, 0, 0, 1, 0}));
  EXPECT_EQ(readFile(root_ + "/setup/installed.pkg"), "6:0:0:1:0:\n");

  const std::string admin = inst("https-admserv");
  // Unlike an ordinary instance's catalogue, the administration server's also lists
  // userclass.obj.conf.
  EXPECT_EQ(catalogNames("https-admserv"),
            (std::vector<std::string>{"tessel.conf", "server.xml", "obj.conf", "https-admserv.acl",
                                      "userclass.obj.conf", "mime.types", "keyfile"}));
  for (const char* file : {"config/tessel.conf", "config/obj.conf", "config/admpw"}) {
    EXPECT_TRUE(fileExists(admin + "/" + file)) << file;
  }
  // The console host's copy of the password is root's, beside the server's.
  EXPECT_EQ(readFile(root_ + "/setup/console/admpw"), readFile(admin + "/config/admpw"));
  EXPECT_TRUE(fileExists(root_ + "/startconsole"));
  // The administration server gets no reconfig script and no document root is laid out for it.
  EXPECT_FALSE(fileExists(admin + "/reconfig"));
  EXPECT_FALSE(fileExists(root_ + "/docs"));
  EXPECT_EQ(env_.commands.size(), 4u);  // mkscript for start, stop, restart, rotate

  // A second core installation on the same server root does nothing at all.
  InstanceParams again;
  // The second run's params come from initInstanceParams alone, which reads back the registered
  // webcore version 6.
  initInstanceParams(env_, root_, "www.example.com", again);
  ASSERT_EQ(again.installedVersions[kWebcore], 6);
  // The administration tree is deleted first, so an empty result with no tree recreated shows the
  // second installCore skipped the work.
  shell("rm -rf '" + admin + "'");
  EXPECT_EQ(installCore(env_, again, &note), "");
  EXPECT_FALSE(fileExists(admin));
}

// An ordinary instance on a root with an installed core gets its directories at 0755 or 0700 and
// its configuration and backup files at 0600.
TEST_F(InstanceCreationTest, OrdinaryInstanceGetsItsFilesModesAndOwner) {
  params_.installedVersions[kWebcore] = 6;
  params_.serverId = "https-foo";
  installCoreDirectories();
  ASSERT_EQ(createInstance(env_, params_), "");
  const std::string foo = inst("https-foo");
  EXPECT_EQ(catalogNames("https-foo"),
            (std::vector<std::string>{"tessel.conf", "server.xml", "obj.conf", "https-foo.acl",
                                      "mime.types", "keyfile"}));
  EXPECT_EQ(fileMode(foo), 0755);
  EXPECT_EQ(fileMode(foo + "/logs"), 0755);
  for (const char* dir : {"config", "conf_bk"}) {
    EXPECT_EQ(fileMode(foo + "/" + dir), 0700) << dir;
  }
  for (const char* file : {"config/tessel.conf", "config/obj.conf", "config/server.xml",
                           "conf_bk/backups.conf", "conf_bk/tessel.conf.1"}) {
    EXPECT_EQ(fileMode(foo + "/" + file), 0600) << file;
  }
  // Only ordinary instances get reconfig and the document root's index page; admpw and
  // startconsole belong to the core install.
  EXPECT_TRUE(fileExists(foo + "/reconfig"));
  EXPECT_TRUE(fileExists(root_ + "/docs/index.html"));
  EXPECT_FALSE(fileExists(foo + "/config/admpw"));
  EXPECT_FALSE(fileExists(root_ + "/startconsole"));

  struct stat st;
  ASSERT_EQ(::stat((foo + "/config/tessel.conf").c_str(), &st), 0);
  // As root the files are handed to serverUser; otherwise they stay with the account that ran the
  // test.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, env_.findAccount("nobody")->uid);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// Records shell commands like RecordingEnv and, for each mkscript command,
// leaves behind what a careless script maker could: a target file writable by
// all and owned by the server user.
class ScriptMakingEnv : public RecordingEnv {
 public:
  using RecordingEnv::RecordingEnv;
  // The command is recorded first; then, for a mkscript line, the target gets a 0777 mode and the
  // daemon account as owner. Any failed step returns 1 << 8, which in the wait-status form
  // system() uses is exit code 1.
  int runShell(const std::string& commandLine) override {
    int status = RecordingEnv::runShell(commandLine);
    if (const std::string target = mkscriptTarget(commandLine); !target.empty()) {
      writeFile(target, "#!/bin/sh\n");
      const std::optional<Account> daemon = findAccount("daemon");
      if (::chmod(target.c_str(), 0777) != 0 || !daemon || ::chown(target.c_str(), daemon->uid, daemon->gid) != 0)
        return 1 << 8;
    }
    return status;
  }
};

// Whatever owner and mode the script maker leaves, the scripts and the instance directory must end
// up root:root 0755, while the configuration, backup and log paths belong to daemon.
TEST_F(InstanceCreationTest, AsRootTheScriptsAndTheirDirectoryStayRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  ScriptMakingEnv env(dir_ / "sys");
  const std::optional<Account> daemon = env.findAccount("daemon");
  if (!daemon || daemon->uid == 0) GTEST_SKIP() << "needs the unprivileged account daemon";
  params_.serverUser = "daemon";
  // The administration server is made first, with no core registered; the ordinary instance
  // follows with webcore 6 and the httpacl directory laid out.
  for (bool isAdmin : {true, false}) {
    params_.isAdminServer = isAdmin;
    params_.installedVersions[kWebcore] = isAdmin ? 0 : 6;
    params_.serverId = isAdmin ? "https-admserv" : "https-foo";
    SCOPED_TRACE(params_.serverId);
    if (!isAdmin && !fileExists(root_ + "/httpacl")) installCoreDirectories();
    ASSERT_EQ(createInstance(env, params_), "");
    const std::string dir = inst(params_.serverId);
    // The empty name is the instance directory itself.
    std::vector<std::string> rootOwned = {"", "/start", "/stop", "/restart", "/rotate"};
    if (!isAdmin) rootOwned.push_back("/reconfig");
    for (const std::string& name : rootOwned) {
      struct stat st;
      ASSERT_EQ(::lstat((dir + name).c_str(), &st), 0) << name;
      // Masking with 07777 drops the file-type bits, so only the permission, set-id and sticky
      // bits are compared.
      EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777), std::make_tuple(0u, 0u, 0755u))
          << name;
    }
    for (const char* name : {"/config", "/config/server.xml", "/conf_bk", "/conf_bk/backups.conf", "/logs"}) {
      struct stat st;
      ASSERT_EQ(::lstat((dir + name).c_str(), &st), 0) << name;
      EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(daemon->uid, daemon->gid)) << name;
    }
  }
  EXPECT_FALSE(fileExists(inst("https-admserv") + "/reconfig"));
}

// Deleting the mime.types template makes one writer fail partway.
TEST_F(InstanceCreationTest, FailingWriterLeavesTheCatalogueEmptyInATreeNobodyTakesForTheInstance) {
  params_.installedVersions[kWebcore] = 6;
  params_.serverId = "https-foo";
  installCoreDirectories();
  shell("rm '" + root_ + "/bin/https/install/misc/mime.types'");
  InstanceBuild build;
  std::string err = createInstance(env_, params_, &build);
  EXPECT_NE(err.find("mime.types"), std::string::npos) << err;
  EXPECT_FALSE(fileExists(inst("https-foo")));
  // The failed tree is reported under this process's staging name, not under the instance's name.
  EXPECT_EQ(build.failedTree, root_ + "/" + stagingDirName("https-foo", ::getpid()));
  EXPECT_EQ(readFile(build.failedTree + "/conf_bk/backups.conf"), "");
  // The catalogue is empty even though a backup copy already exists, so nothing reading the failed
  // tree lists that copy.
  EXPECT_TRUE(fileExists(build.failedTree + "/conf_bk/tessel.conf.1"));
  // What the failed tree's files say names the instance's own path.
  EXPECT_NE(readFile(build.failedTree + "/config/tessel.conf").find(inst("https-foo")),
            std::string::npos);
}

// The crash sweep of the creation that install runs: for every k, a run is
// ended (_exit, no clean-up of any kind) right before its k-th platform
// call, then checked and rerun. The run makes about two hundred calls and
// each point takes milliseconds, so every point is tried.
TEST_F(InstanceCreationTest, CrashAtAnyPointLeavesNoInstanceOrAWholeOneAndTheRerunSucceeds) {
  // The sweep kills runs at every call and also checks that neither https-old nor the registry
  // ever changes.
  params_.installedVersions[kWebcore] = 6;
  params_.serverId = "https-new";
  installCoreDirectories();
  shell("mkdir '" + inst("https-old") + "' && echo keep > '" + inst("https-old") + "/file'");
  // The registry is written before the sweep so that every killed run can be compared with this
  // known content.
  writeFile(root_ + "/setup/installed.pkg", "6:0:0:1:0:\n");
  const std::string oldBefore = treeSnapshot(inst("https-old"));
  const std::string newInst = inst("https-new");

  // The first run also lays out the document root; the runs swept are the
  // ones that find it, as every rerun does.
  ASSERT_EQ(createInstance(env_, params_), "");
  shell("rm -rf '" + newInst + "'");
  // A complete run through CountingEnv gives the number of platform calls, and so the number of
  // kill points.
  CountingEnv counting(dir_ / "sys");
  ASSERT_EQ(createInstance(counting, params_), "");
  const int total = counting.calls;
  RecordProperty("killPoints", total);
  // The snapshot of a finished instance is the only state a surviving instance may have after any
  // kill.
  const std::string whole = treeSnapshot(newInst);
  shell("rm -rf '" + newInst + "'");

  int killed = 0;
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("killed before call " + std::to_string(k) + " of " + std::to_string(total));
    const int status = runInChild([&] {
      CountingEnv env(dir_ / "sys");
      env.onCall = [k](int call, const std::string&, const std::string&) {
        // _exit skips destructors and atexit handlers, so the killed run's flock goes only when
        // the process ends, as in a real crash.
        if (call == k) _exit(77);
      };
      return createInstance(env, params_).empty() ? 0 : 1;
    });
    // Exit code 77 shows the run reached call k; any other code means it finished or failed before
    // that point.
    ASSERT_EQ(status, 77);
    ++killed;
    const bool isThere = fileExists(newInst);
    if (isThere) {
      EXPECT_EQ(treeSnapshot(newInst), whole);
    }
    EXPECT_EQ(treeSnapshot(inst("https-old")), oldBefore);
    EXPECT_EQ(readFile(root_ + "/setup/installed.pkg"), "6:0:0:1:0:\n");

    RecordingEnv env(dir_ / "sys");
    InstanceBuild build;
    // The rerun must handle whatever the killed run left: a whole instance is refused as existing,
    // and anything else is finished to the same whole tree.
    const std::string rerun = createInstance(env, params_, &build);
    if (isThere) {
      EXPECT_EQ(rerun, "Server instance (" + newInst + ") already exists.");
    } else {
      EXPECT_EQ(rerun, "");
    }
    EXPECT_EQ(treeSnapshot(newInst), whole);
    std::vector<std::string> names;
    ASSERT_TRUE(listDirectory(root_, &names));
    for (const std::string& name : names) {
      // The rerun must have swept the killed run's staging or removal tree, which is unlocked once
      // that process has gone.
      EXPECT_FALSE(isStagingDirOf(name, "https-new")) << name << " was left behind";
    }
    shell("rm -rf '" + newInst + "'");
  }
  EXPECT_EQ(killed, total);
  // A total this low would mean the counting no longer sees the creation's platform calls.
  EXPECT_GT(total, 100);
}

// Run A is held right after its first directory step inside its tree while
// run B, for the same identifier, creates the instance from start to end.
TEST_F(InstanceCreationTest, RunThatLosesTheRaceLeavesTheWinnersInstanceUntouched) {
  params_.installedVersions[kWebcore] = 6;
  params_.serverId = "https-dup";
  installCoreDirectories();
  const std::string dup = inst("https-dup");
  std::string winner;
  std::string afterB;
  CountingEnv a(dir_ / "sys");
  // Both runs share one process, so distinct pids are set to give them different staging names.
  a.pid = 1001;
  a.onCall = [&](int, const std::string& what, const std::string& path) {
    // The hook fires once: on run A's first mkdir of a config directory inside a .build- tree, and
    // only while no winner has been recorded.
    if (what != "mkdir" || path.find(".build-") == std::string::npos || !winner.empty()) return;
    if (!path.ends_with("/config")) return;
    CountingEnv b(dir_ / "sys");
    b.pid = 1002;
    InstanceParams other = params_;
    other.port = "9090";
    winner = createInstance(b, other);
    // "made" stands for success, because an empty result could not be told apart from B never
    // running.
    if (winner.empty()) winner = "made";
    afterB = treeSnapshot(dup);
  };
  InstanceBuild build;
  // A fails only at the final rename, which never replaces the instance B has already made.
  EXPECT_EQ(createInstance(a, params_, &build), "Server instance (" + dup + ") already exists.");
  EXPECT_EQ(winner, "made");
  EXPECT_EQ(treeSnapshot(dup), afterB);
  // Port 9090 is only in B's params, so finding it shows the instance is B's.
  EXPECT_NE(readFile(dup + "/config/server.xml").find("9090"), std::string::npos);
  // The loser removed its own tree and left nothing to move aside.
  EXPECT_EQ(build.failedTree, "");
  EXPECT_FALSE(fileExists(root_ + "/" + stagingDirName("https-dup", 1001)));
  EXPECT_FALSE(fileExists(root_ + "/broken.https-dup"));
}

// Sixteen processes at once, first with sixteen identifiers, then all with
// one.
TEST_F(InstanceCreationTest, ParallelRunsMakeEveryDistinctInstanceAndOneOfTheSame) {
  // Sixteen children are forked per round, each with its own port and with isScriptMade set, and
  // each exits 0 only when createInstance returns no error.
  params_.installedVersions[kWebcore] = 6;
  installCoreDirectories();
  constexpr int kRuns = 16;
  auto runAll = [&](const std::function<std::string(int)>& idOf) {
    std::vector<pid_t> children;
    for (int i = 0; i < kRuns; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        RecordingEnv env(dir_ / "sys");
        env.isScriptMade = true;
        InstanceParams p = params_;
        p.serverId = idOf(i);
        p.port = std::to_string(9000 + i);
        _exit(createInstance(env, p).empty() ? 0 : 1);
      }
      children.push_back(child);
    }
    int succeeded = 0;
    for (pid_t child : children) {
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
    }
    return succeeded;
  };
  EXPECT_EQ(runAll([](int i) { return "https-p" + std::to_string(i); }), kRuns);
  auto missingPart = [&](const std::string& id) {
    // An empty missingInstancePart text means the tree holds every part an instance needs; an open
    // failure returns the open error instead.
    TreeDir instance;
    Status status = TreeDir::open(inst(id), &instance);
    return status.ok() ? missingInstancePart(id, instance) : status.message;
  };
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(missingPart("https-p" + std::to_string(i)), "") << i;
  // With one identifier for all sixteen children, exactly one may win.
  EXPECT_EQ(runAll([](int) { return std::string("https-same"); }), 1);
  EXPECT_EQ(missingPart("https-same"), "");
  std::vector<std::string> names;
  ASSERT_TRUE(listDirectory(root_, &names));
  // Staging and removal names begin with '.', so any dot entry left in the root means some run
  // failed to clean up.
  for (const std::string& name : names) EXPECT_NE(name[0], '.') << name << " was left behind";
}

TEST_F(InstanceCreationTest, CoreInstallKeepsAWholeAdministrationServerOfAnUnfinishedRun) {
  params_.serverId = "https-admserv";
  env_.isScriptMade = true;
  std::string note;
  ASSERT_EQ(installCore(env_, params_, &note), "");
  const std::string admin = treeSnapshot(inst("https-admserv"));
  // As if the run had ended before it registered anything.
  shell("rm '" + root_ + "/setup/installed.pkg'");
  InstanceParams again;
  // initInstanceParams refills again from the root, so the front-end fields are copied back after
  // it each time.
  auto reread = [&] {
    initInstanceParams(env_, root_, "www.example.com", again);
    again.serverUser = params_.serverUser;
    again.adminUser = params_.adminUser;
    again.adminPassword = params_.adminPassword;
    again.docRoot = params_.docRoot;
    again.port = params_.port;
    again.bootScript = params_.bootScript;
    again.selectedVersions = params_.selectedVersions;
    again.serverId = "https-admserv";
  };
  reread();
  EXPECT_EQ(installCore(env_, again, &note), "");
  EXPECT_EQ(readFile(root_ + "/setup/installed.pkg"), "6:0:0:1:0:\n");
  // A whole administration tree is kept unchanged and only the registry is written.
  EXPECT_EQ(treeSnapshot(inst("https-admserv")), admin);

  // A tree that is not whole is not taken for the administration server.
  shell("rm '" + root_ + "/setup/installed.pkg' '" + inst("https-admserv") + "/config/server.xml'");
  reread();
  EXPECT_EQ(installCore(env_, again, &note),
            "Server instance (" + inst("https-admserv") + ") already exists.");
}

TEST_F(InstanceCreationTest, WithoutRootTheTreeStaysWithTheRunningUser) {
  params_.installedVersions[kWebcore] = 6;
  params_.serverId = "https-foo";
  installCoreDirectories();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  // The whole temporary tree is handed to nobody so that a run as nobody can write there.
  shell("chown -R nobody '" + dir_.path() + "'");
  int status = runAsUser("nobody", [&] {
    RecordingEnv env(dir_ / "sys");
    params_.serverUser = "daemon";  // checked only as root
    return createInstance(env, params_).empty() ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(::stat((inst("https-foo") + "/config/obj.conf").c_str(), &st), 0);
  // Without root the requested server user is not applied, so the tree stays with the account that
  // ran, nobody.
  EXPECT_EQ(st.st_uid, env_.findAccount("nobody")->uid);
}

TEST_F(InstanceCreationTest, PostInstallScriptsAreQuotedAndRewriteTheRegistry) {
  params_.runUpgrade = true;
  params_.defaultLanguage = "fr";
  // runUpgrade adds the upgrade step, and defaultLanguage adds the language install with "-d fr".
  EXPECT_EQ(runPostInstallScripts(env_, params_), 0);
  EXPECT_EQ(runLanguageInstall(env_, params_), 0);
  const std::string perl = root_ + "/bin/https/perl/perl ";
  const std::string bin = root_ + "/bin/https/bin/";
  // The commands run in this order through the product's own perl, each naming the server root.
  EXPECT_EQ(env_.commands, (std::vector<std::string>{
                               perl + bin + "mkindex -a " + root_,
                               perl + bin + "mkindex -s " + root_,
                               perl + bin + "confupgrade -r " + root_,
                               perl + bin + "langinstall -r " + root_ + " -d fr",
                           }));
  // The registry keeps its version line and gains the product's description lines after it.
  EXPECT_EQ(readFile(root_ + "/setup/installed.pkg"),
            "6:0:0:1:0:\nEdition=Web Server, Larkin Edition\nMajor Version=6\nMinor Version=1\n"
            "SP Version=4\n");
}

}  // namespace
