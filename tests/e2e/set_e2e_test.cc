// larkinctl set and the control verbs on a server root made by coresetup:
// each setting applied to a stopped and to a running instance, each refusal
// changing no byte, hand edits kept, the result equal to what install
// writes, and a change the server cannot start with rolled back.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// True when part occurs anywhere in text. An empty part always matches.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds on CoreRootTest, whose root_, inst_ (the https-www instance), port_ and ctl the tests use
// directly.
class SetE2e : public CoreRootTest {
 protected:
  // Takes one field of one instance from `list --json` through a Python-style expression over d.
  // The tests compare the result with the value followed by a newline.
  std::string listed(const std::string& id, const std::string& field) {
    return fromJson(ctl({"list", "--json"}).out,
                    "[i['" + field + "'] for i in d['instances'] if i['id'] == '" + id + "'][0]");
  }

  std::string tagComments(const std::string& id) {
    // The comments of all backup tags of the instance, in list order, joined by '|'. A test can
    // therefore check that one tag's comment directly follows another's.
    return fromJson(ctl({"backups", id, "list", "--json"}).out, "'|'.join(t['comment'] for t in d['tags'])");
  }

  // Creates https-ID with an explicit server name, port and document root. OVQS_SERVER_HOME points
  // the installer at this test's root.
  RunResult install(const std::string& id, const std::string& name, int port, const std::string& docRoot) {
    return runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", name, "-p", std::to_string(port), "-i", id,
                       "-u", "nobody", "-d", docRoot, "-J", "/usr/lib/jvm/default"},
                      {{"OVQS_SERVER_HOME", root_.path()}});
  }
};

TEST_F(SetE2e, EachSettingReachesWhatTheServerReads) {
  TempDir docs;
  ::chmod(docs.path().c_str(), 0755);
  writeFile(docs / "index.html", "moved\n");
  const int port = freeLoopbackPort();
  const struct {
    std::string setting;
    std::string field;
    std::string shown;
  } rows[] = {
      {"port=" + std::to_string(port), "port", std::to_string(port)},
      {"server-name=shop.example.com", "server_name", "shop.example.com"},
      {"docroot=" + docs.path(), "docroot", docs.path()},
      {"user=daemon", "user", "daemon"},
  };
  // The rows run in order against the same instance, so each setting is applied on top of the ones
  // before it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    RunResult r = ctl({"set", "www", row.setting});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "https-www: " + row.setting + " written (tags ")) << r.out;
    EXPECT_EQ(listed("https-www", row.field), row.shown + "\n");
    // Made before, or added to the newest tag when it holds the live files.
    const std::string comments = tagComments("https-www");
    // The "before" comment is either the last of all, followed by the newline, or followed by '|'
    // because later tags come after it.
    EXPECT_TRUE(contains(comments, "before set " + row.setting + "\n") || contains(comments, "before set " + row.setting + "|"))
        << comments;
    // The leading '|' means the "set" comment comes after some earlier tag, not first.
    EXPECT_TRUE(contains(comments, "|set " + row.setting)) << comments;
    // The same values again change nothing and make no tag.
    RunResult again = ctl({"set", "www", row.setting});
    // A second identical set must print only this line, so no new tag or write happens.
    EXPECT_EQ(again.out, "https-www: nothing to change\n");
  }
  const std::string xml = readFile(inst_ + "/config/server.xml");
  EXPECT_TRUE(contains(xml, "servername=\"shop.example.com\"")) << xml;
  EXPECT_TRUE(contains(xml, "urlhosts=\"shop.example.com\"")) << xml;
  // check prints nothing when it finds nothing to report about the instance.
  EXPECT_EQ(ctl({"check", "www"}).out, "");
  // The new account owns what the old one did; the scripts stay root's.
  struct stat st;
  for (const std::string& path : {inst_ + "/config/tessel.conf", inst_ + "/logs", inst_ + "/conf_bk/backups.conf",
                                  root_ / "httpacl/generated.https-www.acl"}) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // After user=daemon the test expects uid 1 on every file the account owns.
    EXPECT_EQ(st.st_uid, 1u) << path;
  }
  for (const std::string& path : {inst_, inst_ + "/start", inst_ + "/restart"}) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The instance directory and its control scripts must remain root's (uid 0) across the account
    // change.
    EXPECT_EQ(st.st_uid, 0u) << path;
  }
  // And it serves from there.
  RunResult started = ctl({"start", "www"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(contains(httpGet(port, "/"), "moved\n"));
  ASSERT_EQ(ctl({"stop", "www"}).status, 0);
  // After stop the port no longer answers.
  EXPECT_FALSE(answers(port));
}

// The old account owns the tree: what it plants there cannot make root give
// away what it did not own, and a tree too deep to be the builder's is
// left, said, rather than followed down.
TEST_F(SetE2e, AUserChangeGivesAwayOnlyWhatTheOldAccountOwned) {
  TempDir outside;
  writeFile(outside / "decoy", "root's\n");
  // 65534 is used as the old account's uid. The instance starts as "nobody", and the planted
  // entries are given this uid.
  const uid_t nobody = 65534;
  const std::string logs = inst_ + "/logs";
  // A symlink in logs, owned by the old account, that points at a root-owned file outside the
  // tree. Changing ownership through it must not reach the target.
  ASSERT_EQ(::symlink((outside / "decoy").c_str(), (logs + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((logs + "/link").c_str(), nobody, nobody), 0);
  // A hard link shares the decoy's inode, so chowning it would change root's own file.
  ASSERT_EQ(::link((outside / "decoy").c_str(), (logs + "/hard").c_str()), 0);
  std::string deep = logs;
  // A 70-level chain of directories owned by the old account. The deepest one is expected to keep
  // its owner, and set reports what it left.
  for (int i = 0; i < 70; ++i) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(::chown(deep.c_str(), nobody, nobody), 0);
  }
  RunResult r = ctl({"set", "www", "user=daemon"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "could not be given to daemon")) << r.out;
  struct stat st;
  ASSERT_EQ(::stat((outside / "decoy").c_str(), &st), 0);
  // The decoy, reachable through both planted links, must still belong to root.
  EXPECT_EQ(st.st_uid, 0u) << "neither the link's target nor a hard link of root's file changed hands";
  ASSERT_EQ(::lstat((logs + "/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u) << "the link itself did";
  ASSERT_EQ(::lstat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody) << "below the depth bound nothing is touched";
  ASSERT_EQ(::lstat((inst_ + "/config/tessel.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
}

TEST_F(SetE2e, ARefusedValueChangesNoByte) {
  // Holds a port with another process for the whole test, so the "taken by process" row can be
  // refused.
  BusyPort held;
  const struct {
    std::string setting;
    std::string said;
  } rows[] = {
      {"port=70000", "port=70000 refused: the port must be a number from 1 to 65535"},
      {"port=0", "port=0 refused: the port must be a number from 1 to 65535"},
      {"port=" + held.port(), "refused: port " + held.port() + " is taken by process "},
      {"docroot=docs", "refused: the document root must be an absolute path"},
      {"docroot=/nonexistent/docs", "refused: /nonexistent/docs does not exist (--create-docroot makes it)"},
      {"user=no-such-user-x", "user=no-such-user-x refused: "},
      {"server-name=a<b", "refused: The characters < > & and \" are not accepted."},
      {"server-name=a\nUser root", "refused: Line breaks and other control characters are not accepted."},
  };
  // Snapshot of the instance's files. After all refusals below, it must compare equal byte for
  // byte.
  const std::string before = ownedTreeState(inst_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    // Beside a value that would be accepted, which does not go in either.
    const std::string other = row.setting.starts_with("server-name") ? "user=daemon" : "server-name=ok.example.com";
    RunResult r = ctl({"set", "www", other, row.setting});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, row.said)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Another instance's port, even while it does not run.
  ASSERT_EQ(install("fresh", "fresh.example.com", freeLoopbackPort(), root_ / "docs").status, 0);
  const std::string freshPort = listed("https-fresh", "port");
  // listed ends with a newline, which is cut off before the port number goes into the setting.
  RunResult taken = ctl({"set", "www", "port=" + freshPort.substr(0, freshPort.size() - 1)});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(contains(taken.err, "is configured by https-fresh")) << taken.err;
  EXPECT_EQ(ownedTreeState(inst_), before);

  // An unknown key is a usage error and exits with 2. Naming admserv, a known verb with a refused
  // target, exits with 1.
  EXPECT_EQ(ctl({"set", "www", "colour=blue"}).status, 2);
  EXPECT_EQ(ctl({"set", "admserv", "port=1234"}).status, 1);
  // With --json the refusal is reported in the "error" field of standard output.
  RunResult json = ctl({"set", "--json", "www", "port=0"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(fromJson(json.out, "d['error']"), "refused")) << json.out;
  EXPECT_EQ(ownedTreeState(inst_), before);
}

TEST_F(SetE2e, OnlyTheValuesChangeAndTheResultIsWhatInstallWrites) {
  const int first = freeLoopbackPort();
  ASSERT_EQ(install("fresh", "one.example.com", first, root_ / "docs").status, 0);
  const std::string fresh = root_ / "https-fresh";
  const int second = freeLoopbackPort();
  const std::string setting = "port=" + std::to_string(second);
  const std::string untouched = ownedTreeState(fresh);

  // --dry-run prints unified diffs of the files it would write and must leave the tree unchanged.
  RunResult dry = ctl({"set", "--dry-run", "fresh", setting, "server-name=two.example.com"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(contains(dry.out, "--- a/config/server.xml\n+++ b/config/server.xml\n")) << dry.out;
  EXPECT_TRUE(contains(dry.out, "+  <LS id=\"ls1\" port=\"" + std::to_string(second))) << dry.out;
  EXPECT_TRUE(contains(dry.out, "-ServerName one.example.com\n+ServerName two.example.com\n")) << dry.out;
  EXPECT_EQ(ownedTreeState(fresh), untouched);

  ASSERT_EQ(ctl({"set", "fresh", setting, "server-name=two.example.com"}).status, 0);
  const std::string xml = readFile(fresh + "/config/server.xml");
  const std::string conf = readFile(fresh + "/config/tessel.conf");
  // Removing and reinstalling with the new values must reproduce exactly the bytes that set wrote.
  ASSERT_EQ(ctl({"remove", "--yes", "--no-archive", "fresh"}).status, 0);
  ASSERT_EQ(install("fresh", "two.example.com", second, root_ / "docs").status, 0);
  EXPECT_EQ(xml, readFile(fresh + "/config/server.xml"));
  EXPECT_EQ(conf, readFile(fresh + "/config/tessel.conf"));

  // A hand edit elsewhere in server.xml survives a port change.
  std::string edited = xml;
  // 15 is the length of loglevel="info", which is replaced with a same-length value.
  edited.replace(edited.find("loglevel=\"info\""), 15, "loglevel=\"fine\"");
  // The inserted comment holds a port attribute of its own, which the later port change must leave
  // alone.
  edited.insert(edited.find("<MIME"), "<!-- port=\"1\" by hand -->\n  ");
  writeFile(fresh + "/config/server.xml", edited);
  const int third = freeLoopbackPort();
  ASSERT_EQ(ctl({"set", "fresh", "port=" + std::to_string(third)}).status, 0);
  std::string expected = edited;
  const std::string old = "port=\"" + std::to_string(second) + "\"";
  // Only the first occurrence of the old port attribute, the real listener, is expected to change.
  // Every other byte, including both hand edits, stays.
  expected.replace(expected.find(old), old.size(), "port=\"" + std::to_string(third) + "\"");
  EXPECT_EQ(readFile(fresh + "/config/server.xml"), expected);
}

// Each key on a running instance: set restarts it, and the restarted server
// serves with the new value (its page, its account, its port).
TEST_F(SetE2e, EachSettingOfARunningInstanceIsServedAfterItsRestart) {
  TempDir docs;
  ::chmod(docs.path().c_str(), 0755);
  writeFile(docs / "index.html", "moved while running\n");
  ASSERT_EQ(ctl({"start", "www"}).status, 0);
  // Tracks the port the server currently listens on. It moves only at the last row.
  int port = port_;
  const int moved = freeLoopbackPort();
  const struct {
    std::string setting;
    std::string field;
    std::string shown;
  } rows[] = {
      {"server-name=live.example.com", "server_name", "live.example.com"},
      {"docroot=" + docs.path(), "docroot", docs.path()},
      {"user=daemon", "user", "daemon"},
      {"port=" + std::to_string(moved), "port", std::to_string(moved)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    // The pid before the set, compared afterwards to prove a new server process started.
    const std::string pid = readFile(inst_ + "/logs/pid");
    RunResult r = ctl({"set", "--json", "www", row.setting});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(fromJson(r.out, "d['result'], d['restarted']"), "applied True\n");
    EXPECT_EQ(listed("https-www", row.field), row.shown + "\n");
    EXPECT_NE(readFile(inst_ + "/logs/pid"), pid) << "a new server";
    // Only the port row moves the listener, so the earlier rows are checked on the original port.
    if (row.field == "port") port = moved;
    EXPECT_TRUE(answers(port));
  }
  EXPECT_TRUE(contains(httpGet(moved, "/"), "moved while running\n"));
  // The server runs as the new account.
  const std::string pid = readFile(inst_ + "/logs/pid");
  // The pid file ends with a newline, which is dropped to form the /proc path. The four Uid fields
  // are real, effective, saved and filesystem uids, and all must be 1.
  const std::string status = readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/status");
  EXPECT_TRUE(contains(status, "\nUid:\t1\t1\t1\t1\n")) << status;
  EXPECT_FALSE(answers(port_));
}

TEST_F(SetE2e, ARunningInstanceIsRestartedOrRolledBackToServeAgain) {
  ASSERT_EQ(ctl({"start", "www"}).status, 0);
  ASSERT_TRUE(answers(port_));
  const int moved = freeLoopbackPort();
  RunResult applied = ctl({"set", "--json", "www", "port=" + std::to_string(moved)});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(fromJson(applied.out, "d['result'], d['changed'], d['restarted']"), "applied True True\n");
  EXPECT_TRUE(answers(moved));
  EXPECT_FALSE(answers(port_));
  // After a successful port change, status shows the instance listening and no restart pending.
  EXPECT_EQ(fromJson(ctl({"status", "--json", "www"}).out, "d[0]['listening'], d[0]['restart_pending']"),
            "True False\n");

  // A port nothing listens on, but that the server cannot bind: the restart
  // fails and the old files come back, serving.
  const std::string good = readFile(inst_ + "/config/server.xml");
  // Bound but not listening: answers(moved) is unaffected, but the server cannot bind the port, so
  // the restart fails.
  BusyPort bound(BusyPort::Hold::kBoundOnly);
  RunResult failed = ctl({"set", "--json", "www", "port=" + bound.port()});
  EXPECT_EQ(failed.status, 1);
  // A rollback reports changed False, because the files end as they were before the set.
  EXPECT_EQ(fromJson(failed.out, "d['result'], d['changed']"), "rolled-back False\n") << failed.out;
  EXPECT_TRUE(contains(fromJson(failed.out, "d['error']"),
                       "https-www did not serve with port=" + bound.port() + ": restart failed: "))
      << failed.out;
  EXPECT_TRUE(contains(failed.err, "serves again on port " + std::to_string(moved))) << failed.err;
  EXPECT_EQ(readFile(inst_ + "/config/server.xml"), good);
  EXPECT_TRUE(answers(moved));
  const std::string comments = tagComments("https-www");
  EXPECT_TRUE(contains(comments, "before set port=" + bound.port())) << comments;
  // The tag comments record the attempt and then its rollback, in that order.
  EXPECT_TRUE(contains(comments, "|set port=" + bound.port() + "|rolled back set port=" + bound.port())) << comments;

  // --no-restart writes only; status then says a restart is pending.
  const int later = freeLoopbackPort();
  // --no-restart writes the files and leaves the old process running, so status flags a pending
  // restart until restart is run.
  RunResult written = ctl({"set", "--no-restart", "www", "port=" + std::to_string(later)});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(contains(written.out, "runs with its old settings until it is restarted")) << written.out;
  EXPECT_EQ(fromJson(ctl({"status", "--json", "www"}).out, "d[0]['restart_pending']"), "True\n");
  RunResult restarted = ctl({"restart", "www"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_TRUE(answers(later));
}

TEST_F(SetE2e, AReloadTakesANewDocumentRootWithoutARestart) {
  TempDir docs;
  ::chmod(docs.path().c_str(), 0755);
  writeFile(docs / "index.html", "reloaded\n");
  ASSERT_EQ(ctl({"start", "www"}).status, 0);
  const std::string pid = readFile(inst_ + "/logs/pid");
  RunResult r = ctl({"set", "--reload", "www", "docroot=" + docs.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // An unchanged pid shows the document root was taken in by a reload, not a restart.
  EXPECT_EQ(readFile(inst_ + "/logs/pid"), pid);
  EXPECT_TRUE(contains(httpGet(port_, "/"), "reloaded\n"));
  EXPECT_TRUE(contains(readFile(inst_ + "/logs/errors"), "configuration reloaded: serving " + docs.path()));
  // A port cannot be reloaded: set restarts and says so.
  RunResult moved = ctl({"set", "--reload", "www", "port=" + std::to_string(freeLoopbackPort())});
  ASSERT_EQ(moved.status, 0) << moved.err;
  // A port under --reload falls back to a restart, seen as a new pid below.
  EXPECT_TRUE(contains(moved.out, "a new port or user needs a restart: restarting")) << moved.out;
  EXPECT_NE(readFile(inst_ + "/logs/pid"), pid);
}

// stop is woken by the server's end, not by a clock: a sleep found first on
// PATH says whether it was run.
TEST_F(SetE2e, StopWaitsForTheServersEndWithoutSleeping) {
  TempDir shims;
  const std::string marker = shims / "slept";
  // The shim records its arguments in the marker and then runs the real sleep. The marker existing
  // afterwards means some sleep was run.
  writeFile(shims / "sleep", "#!/bin/sh\necho \"$@\" >> " + marker + "\nexec /bin/sleep \"$@\"\n");
  ::chmod((shims / "sleep").c_str(), 0755);
  // The shims directory comes first on PATH, so any bare `sleep` in the stop script resolves to
  // the shim.
  const std::map<std::string, std::string> path = {{"PATH", shims.path() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  // Three rounds of start and stop are run, each one checked.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ctl({"start", "www"}).status, 0);
    const std::string pid = readFile(inst_ + "/logs/pid");
    RunResult stopped = runProgram({inst_ + "/stop"}, path);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "https-www stopped\n");
    // Gone when stop returns (a zombie not yet reaped has ended too).
    const std::string stat = readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
    // The state letter follows the last ") " in /proc/PID/stat. An empty read means the process is
    // gone, and 'Z' means it has ended but is not yet reaped.
    EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(") ") + 2, 1) == "Z") << stat;
    EXPECT_FALSE(answers(port_));
  }
  EXPECT_FALSE(fileExists(marker)) << readFile(marker);
}

TEST_F(SetE2e, TheVerbsRunTheInstancesOwnScripts) {
  RunResult started = ctl({"start", "www"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(contains(started.out, "https-www started (pid ")) << started.out;
  EXPECT_TRUE(answers(port_));
  // Starting an already running instance still exits 0.
  EXPECT_EQ(ctl({"reload", "www"}).status, 0);
  EXPECT_EQ(ctl({"start", "www"}).status, 0);
  RunResult stopped = ctl({"stop", "www"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(answers(port_));
  // A stopped server cannot reload; another instance is still tried.
  RunResult reload = ctl({"reload", "www"});
  EXPECT_EQ(reload.status, 1);
  EXPECT_TRUE(contains(reload.err, "larkinctl: https-www: reload failed: ")) << reload.err;
  // An unknown instance fails with 1, while stop with no instance named is a usage error with 2.
  EXPECT_EQ(ctl({"start", "nosuch"}).status, 1);
  EXPECT_EQ(ctl({"stop"}).status, 2);
}

}  // namespace
