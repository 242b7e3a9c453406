// larkinctl on a server root made by coresetup: the reading commands against
// a stopped and a running server, the configuration test on broken copies,
// the backup store round trip, removal with its archive, and the control
// scripts that check the configuration before they act on a server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// Runs the installed larkinctl and the instance control scripts as child processes on the
// fixture's server root, then checks their exit status and exact output. Most tests change files
// or server state under inst_ (the https-www instance on port_) or the administration server, then
// read `status`, `check` or `backups`. The --json output goes to fromJson with a Python-syntax
// expression over the parsed document `d`, and the expected text is that expression's printed
// value ending in a newline. Tests that break a file write it back afterwards, so later rows and
// later steps start from a working configuration.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Adds two kinds of helper: one runs larkinctl under another account, the other picks one part out
// of a status report. ctl, runProgram, fromJson, edit, root_, inst_ and port_ come from the
// fixture base.
class LarkinctlE2e : public CoreRootTest {
 protected:
  // Runs the installed larkinctl as `account`, not root.
  RunResult ctlAs(const std::string& account, const std::vector<std::string>& args) {
    // runuser drops from root to `account` before exec. Everything after "--" goes to larkinctl
    // unchanged, so arguments that begin with a dash are not read by runuser.
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", account, "--", root_.program("larkinctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }

  // The first line of `status ID`, and what its --json says of `ID` (`s`).
  std::string statusLine(const std::string& id) {
    std::string out = ctl({"status", id}).out;
    // When the output has no newline, find gives npos and substr keeps the whole output.
    return out.substr(0, out.find('\n'));
  }
  std::string statusJson(const std::string& id, const std::string& expression) {
    // The --json output of status is a list of reports. The comprehension binds each report to
    // `s`, and [0] keeps the value for the first one, which is the named instance.
    return fromJson(ctl({"status", "--json", id}).out, "[" + expression + " for s in d][0]");
  }
};

TEST_F(LarkinctlE2e, ListAndStatusFollowTheServer) {
  RunResult list = ctl({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The administration server carries an 'admin' key, so this filter keeps only ordinary
  // instances. The expected list shows https-www stopped, on port_, as nobody, with security off.
  EXPECT_EQ(fromJson(list.out, "[(i['id'], i['port'], i['user'], i['security'], i['running'], i['whole']) "
                               "for i in d['instances'] if not i.get('admin')]"),
            "[('https-www', " + std::to_string(port_) + ", 'nobody', False, False, True)]\n");
  EXPECT_EQ(fromJson(list.out, "[(i['id'], i['admin']) for i in d['instances'] if 'admin' in i]"),
            "[('https-admserv', True)]\n");
  EXPECT_TRUE(contains(ctl({"list"}).out, "\nhttps-admserv (administration server): startall does not start it\n"));

  RunResult stopped = ctl({"status", "www"});
  // Exit status 3 is what status gives for a stopped instance, as this case and the admserv case
  // below both show.
  EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
  EXPECT_TRUE(contains(stopped.out, "https-www: not running; port " + std::to_string(port_) + " not listening"))
      << stopped.out;

  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  // Unnamed, the administration server is shown, but only the instances
  // make the exit status.
  RunResult running = ctl({"status", "--json"});
  EXPECT_EQ(running.status, 0) << running.err;
  // The Python expression reads the pid file itself, so the reported pid must match the file the
  // start script wrote.
  EXPECT_EQ(fromJson(running.out, "[(s['id'], s['running'], s['pid'] == int(open('" + inst_ +
                                      "/logs/pid').read()), s['listening']) for s in d if not s.get('admin')]"),
            "[('https-www', True, True, True)]\n");
  EXPECT_EQ(fromJson(running.out, "[(s['id'], s['admin'], s['running']) for s in d if s.get('admin')]"),
            "[('https-admserv', True, False)]\n");
  // Named on its own, the stopped administration server does decide the exit status: 3, where the
  // unnamed run above gave 0.
  EXPECT_EQ(ctl({"status", "admserv"}).status, 3);
  EXPECT_TRUE(ctl({"status", "admserv"}).out.starts_with("https-admserv (administration server): not running; "));
  // With an explicit --root given, the running instance is still found in the same tree.
  EXPECT_EQ(fromJson(ctl({"--root", root_.path(), "list", "--json"}).out,
                     "[i['running'] for i in d['instances'] if i['id'] == 'https-www'][0]"),
            "True\n");
  // The port is held by the instance's own server, which is no problem.
  RunResult check = ctl({"check", "www"});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(LarkinctlE2e, CheckCatchesEachBrokenConfiguration) {
  RunResult clean = ctl({"check"});
  // A clean configuration must give exit 0 and print nothing at all, not even a summary line.
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");

  // Declared before the rows so the "foreign process" lambda can capture it. Its port is held by
  // this test process, so the expected text names getpid() and e2e_tests.
  BusyPort busy;
  const std::string port = "port=\"" + std::to_string(port_) + "\"";
  struct Row {
    std::string name;
    std::function<void()> breakIt;
    std::string problem;
  };
  // Each row breaks one thing, and the row's text is the whole expected output of `check www`. The
  // "duplicated port" row only matches while https-admserv is configured on 8888.
  const std::vector<Row> rows = {
      {"bad port", [&] { edit("config/server.xml", port, "port=\"70000\""); },
       "https-www: config/server.xml: port [70000] of the LS element is not a number from 1 to 65535\n"},
      {"missing file", [&] { ::unlink((inst_ + "/config/obj.conf").c_str()); },
       "https-www: config/obj.conf: missing\n"},
      {"duplicated port", [&] { edit("config/server.xml", port, "port=\"8888\""); },
       "https-www: config/server.xml: port 8888 is also configured by https-admserv\n"},
      {"missing user", [&] { edit("config/tessel.conf", "User nobody", "User no-such-larkin-user"); },
       "https-www: config/tessel.conf: server user no-such-larkin-user does not exist\n"},
      {"missing docroot", [&] { edit("config/server.xml", root_ / "docs", root_ / "no-docs"); },
       "https-www: config/server.xml: document root " + root_ / "no-docs" + " does not exist\n"},
      {"foreign process", [&] { edit("config/server.xml", port, "port=\"" + busy.port() + "\""); },
       "https-www: config/server.xml: port " + busy.port() + " is taken by process " +
           std::to_string(::getpid()) + " (e2e_tests)\n"},
      // The expected lines of these two name a line number: checked by prefix.
      {"broken obj.conf", [&] { edit("config/obj.conf", "</Object>", ""); },
       "https-www: config/obj.conf: line "},
      {"server.xml not well-formed", [&] { edit("config/server.xml", "</VSCLASS>", ""); },
       "https-www: config/server.xml: line "},
  };
  // Holds the three files the rows edit or delete, so that after each row they can be rewritten
  // from this text. The unlink in "missing file" is undone the same way.
  std::map<std::string, std::string> saved;
  for (const char* file : {"config/server.xml", "config/tessel.conf", "config/obj.conf"})
    saved[file] = readFile(inst_ + "/" + file);
  for (const Row& row : rows) {
    row.breakIt();
    RunResult r = ctl({"check", "www"});
    EXPECT_EQ(r.status, 1) << row.name;
    // The two rows whose line number varies end in " line ". They are matched by prefix, and the
    // count of newlines makes sure exactly one problem line was printed.
    if (row.problem.ends_with(" line ")) {
      EXPECT_TRUE(r.out.starts_with(row.problem)) << row.name << ": " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << row.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, row.problem) << row.name;
    }
    // Writing back after each row stops the breaks from piling up. Without it, the later rows
    // would also report the earlier problems and their exact texts would not match.
    for (const auto& [file, text] : saved) writeFile(inst_ + "/" + file, text);
  }
  // Confirms that the write-back left nothing broken after the last row.
  EXPECT_EQ(ctl({"check", "www"}).status, 0);

  ::unlink((inst_ + "/config/obj.conf").c_str());
  RunResult json = ctl({"check", "--json"});
  EXPECT_EQ(json.status, 1);
  // 'checked' lists only https-www, which shows the administration server is not among the
  // instances an unnamed check covers.
  EXPECT_EQ(fromJson(json.out, "(d['checked'], [(p['id'], p['file'], p['problem']) for p in d['problems']])"),
            "(['https-www'], [('https-www', 'config/obj.conf', 'missing')])\n");
}

TEST_F(LarkinctlE2e, BackupsRoundTripRestoresBytesExactly) {
  const std::string obj = inst_ + "/config/obj.conf";
  const std::string original = readFile(obj);
  RunResult first = ctl({"backups", "www", "list", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // `created` is the highest tag number marked as part of the creation, for example 3. The next
  // check then requires the tags to be exactly 1..3, with no gap.
  const int created = std::stoi(fromJson(first.out, "max(t['number'] for t in d['tags'] if t['creation'])"));
  ASSERT_GT(created, 0);
  EXPECT_EQ(fromJson(first.out, "[t['number'] for t in d['tags']] == list(range(1, " + std::to_string(created + 1) +
                                    "))"),
            "True\n");
  // Only one copy of obj.conf is stored so far, with version 1.
  EXPECT_EQ(fromJson(first.out, "[c['version'] for f in d['files'] if f['name'] == 'obj.conf' for c in f['copies']]"),
            "[1]\n");
  // The creation's partial tags are one entry of the text list.
  RunResult text = ctl({"backups", "www", "list"});
  // The text list shows the creation's tags as one entry: it starts with the last tag (for example
  // "tag 3  ") and names the range 1-3.
  const std::string c = std::to_string(created);
  EXPECT_TRUE(text.out.starts_with("tag " + c + "  ")) << text.out;
  EXPECT_TRUE(contains(text.out, "  created (tags 1-" + c + ")\n")) << text.out;

  // The configuration files no creation tag holds make the first snapshot.
  EXPECT_EQ(ctl({"backups", "www", "diff"}).status, 1);
  // With created = 3, the snapshot is tag 4. From here `tags` names that snapshot, the first one
  // that holds every configuration file.
  EXPECT_EQ(ctl({"backups", "www", "snapshot"}).out, "https-www: tag " + std::to_string(created + 1) + " made\n");
  EXPECT_EQ(ctl({"backups", "www", "diff"}).status, 0);
  const int tags = created + 1;

  writeFile(obj, original + "# added by the operator\n");
  RunResult diff = ctl({"backups", "www", "diff"});
  EXPECT_EQ(diff.status, 1) << diff.err;
  // The diff header names the tag it compares against and the live file.
  EXPECT_TRUE(contains(diff.out, "--- obj.conf (tag " + std::to_string(tags) + ")\n+++ obj.conf (live)\n"))
      << diff.out;
  EXPECT_TRUE(contains(diff.out, "\n+# added by the operator\n")) << diff.out;

  // This is tag tags+1, holding the added line. The broken text written next is never snapshotted,
  // so only the undo of a restore can bring it back.
  RunResult snap = ctl({"backups", "www", "snapshot", "-m", "added a line"});
  ASSERT_EQ(snap.status, 0) << snap.err;
  EXPECT_EQ(snap.out, "https-www: tag " + std::to_string(tags + 1) + " made\n");
  const std::string added = readFile(obj);
  writeFile(obj, "broken\n");

  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  // A restore while the server runs is refused on stderr with status 1, and nothing is written.
  RunResult refused = ctl({"backups", "www", "restore", std::to_string(tags)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "larkinctl: https-www is running; stop it first, or give --force\n");
  ASSERT_EQ(runProgram({inst_ + "/stop"}).status, 0);

  RunResult restored = ctl({"backups", "www", "restore", std::to_string(tags)});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(readFile(obj), original);
  // The restore kept the files it replaced as a tag of their own.
  const std::string undo = std::to_string(tags + 2);
  EXPECT_TRUE(contains(restored.out, "https-www: restored tag " + std::to_string(tags) +
                                         "; the files before it are tag " + undo + "\n"))
      << restored.out;
  // Restoring the undo tag brings back the unsnapshotted "broken" text. This shows the undo tag
  // holds the files exactly as they were.
  ASSERT_EQ(ctl({"backups", "www", "restore", undo}).status, 0);
  EXPECT_EQ(readFile(obj), "broken\n");
  // Restoring the undo tag itself kept the original text as a newer tag. So a date later than
  // every tag ends at content equal to the original.
  ASSERT_EQ(ctl({"backups", "www", "restore", "--before", "2999-01-01T00:00:00"}).status, 0);
  EXPECT_EQ(readFile(obj), original);
  // Exit status 1 means the two tags differ: "added a line" against "broken".
  EXPECT_EQ(ctl({"backups", "www", "diff", std::to_string(tags + 1), undo}).status, 1);

  RunResult between = ctl({"backups", "www", "diff", std::to_string(tags), std::to_string(tags + 1)});
  EXPECT_EQ(between.status, 1);
  EXPECT_TRUE(contains(between.out, "\n+# added by the operator\n")) << between.out;
  ASSERT_EQ(ctl({"backups", "www", "restore", std::to_string(tags + 1)}).status, 0);
  EXPECT_EQ(readFile(obj), added);

  // Pruning keeps the numbers of the tags it keeps, and only those restore.
  const std::string numbers = "[t['number'] for t in d['tags']]";
  const std::string before = fromJson(ctl({"backups", "www", "list", "--json"}).out, numbers);
  RunResult pruned = ctl({"backups", "www", "prune", "--keep", "2"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  const std::string kept = fromJson(ctl({"backups", "www", "list", "--json"}).out, numbers);
  // For example, before "[1, 2, 3, 4, 5, 6]\n" and kept "[5, 6]\n" gives kept.substr(1) = "5,
  // 6]\n", and before ends with ", 5, 6]\n". This shows the newest tags survive with their numbers
  // unchanged.
  EXPECT_TRUE(before.ends_with(", " + kept.substr(1))) << before << " -> " << kept;
  // From "[5, 6]\n" this takes the text between '[' and the first comma, "5". That comma exists
  // because --keep 2 leaves two tags.
  const std::string oldest = kept.substr(1, kept.find(',') - 1);
  // Tag 1 was pruned, so restoring it fails. Keeping zero tags is rejected with status 2.
  EXPECT_EQ(ctl({"backups", "www", "restore", "1"}).status, 1);
  EXPECT_EQ(ctl({"backups", "www", "restore", oldest}).status, 0);
  EXPECT_EQ(ctl({"backups", "www", "prune", "--keep", "0"}).status, 2);

  // Under a tag limit of one, the undo tag a restore makes first prunes the
  // very tag being restored, and its copies with it.
  const std::string oldestText = readFile(obj);
  writeFile(obj, "latest\n");
  std::string catalogue = readFile(inst_ + "/conf_bk/backups.conf");
  // MaxTags=1 goes right after the catalogue's first line. insert returns the changed string,
  // which is then written back.
  writeFile(inst_ + "/conf_bk/backups.conf", catalogue.insert(catalogue.find('\n') + 1, "MaxTags=1\n"));
  RunResult limited = ctl({"backups", "www", "restore", oldest});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(readFile(obj), oldestText);
  // Under the limit only the undo tag remains. Even so, the file received the pruned tag's
  // content.
  EXPECT_EQ(fromJson(ctl({"backups", "www", "list", "--json"}).out, "len(d['tags'])"), "1\n");
}

TEST_F(LarkinctlE2e, RemoveKeepsAnArchiveAndFreesTheIdentifier) {
  // The administration server cannot be removed, even with --yes.
  EXPECT_EQ(ctl({"remove", "admserv", "--yes"}).status, 1);
  RunResult unasked = ctl({"remove", "www"});
  EXPECT_EQ(unasked.status, 1);
  // Without a terminal to ask on, removal needs --yes, and nothing is removed.
  EXPECT_EQ(unasked.err, "larkinctl: not removed: give --yes when not asked on a terminal\n");
  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  // A running instance is not removed, even with --yes.
  EXPECT_EQ(ctl({"remove", "--yes", "www"}).status, 1);
  ASSERT_EQ(runProgram({inst_ + "/stop"}).status, 0);
  ASSERT_TRUE(fileExists(inst_ + "/config/server.xml"));

  // A link the server account could have planted: removed, its target kept.
  TempDir outside;
  writeFile(outside / "decoy", "decoy\n");
  // The symlink in logs points outside the instance. Removal must delete the link, not the
  // directory it points to, which the decoy check further down confirms.
  ASSERT_EQ(::symlink(outside.path().c_str(), (inst_ + "/logs/elsewhere").c_str()), 0);
  RunResult removed = ctl({"remove", "--yes", "www"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The removal report lists each removed path, indented by two spaces, including the instance's
  // generated ACL file.
  EXPECT_TRUE(contains(removed.out, "  " + inst_ + "\n")) << removed.out;
  EXPECT_TRUE(contains(removed.out, root_ / "httpacl/generated.https-www.acl")) << removed.out;
  EXPECT_FALSE(fileExists(inst_));
  EXPECT_FALSE(fileExists(root_ / "httpacl/generated.https-www.acl"));
  EXPECT_EQ(readFile(outside / "decoy"), "decoy\n");

  size_t at = removed.out.find("configuration kept in ");
  ASSERT_NE(at, std::string::npos) << removed.out;
  // 22 is the length of "configuration kept in ", and pop_back drops the newline that ends the
  // report line.
  std::string archive = removed.out.substr(at + 22);
  archive.pop_back();
  EXPECT_TRUE(archive.starts_with(root_ / "setup/removed/https-www-")) << archive;
  // The archive is readable only by its owner. The tar listing shows it holds both the
  // configuration and the backup store.
  EXPECT_EQ(fileMode(archive), 0600);
  RunResult listing = runProgram({"/usr/bin/tar", "-tf", archive});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, "config/server.xml\n")) << listing.out;
  EXPECT_TRUE(contains(listing.out, "conf_bk/backups.conf\n")) << listing.out;

  // Installing again with the same identifier and port succeeds, and check passes. This shows
  // removal freed both.
  RunResult again = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "h.example.com", "-p",
                                std::to_string(port_), "-i", "www", "-u", "nobody", "-d", root_ / "docs",
                                "-J", "/usr/lib/jvm/default"},
                               {{"OVQS_SERVER_HOME", root_.path()}});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ctl({"check", "www"}).status, 0);
}

TEST_F(LarkinctlE2e, RestartAndReconfigLeaveAServerWithABadConfigurationServing) {
  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  const std::string pid = readFile(inst_ + "/logs/pid");
  // The port must answer before the bad edit, so the later checks can show it still answers
  // afterwards.
  ASSERT_TRUE(answers(port_));
  const std::string good = readFile(inst_ + "/config/server.xml");
  // This is the same out-of-range port that check reports in CheckCatchesEachBrokenConfiguration.
  // Each script prints check's line and then its own refusal.
  edit("config/server.xml", "port=\"" + std::to_string(port_) + "\"", "port=\"70000\"");
  for (const char* script : {"restart", "reconfig"}) {
    SCOPED_TRACE(script);
    RunResult r = runProgram({inst_ + "/" + script});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "https-www: config/server.xml: port [70000] of the LS element is not a number from 1 to 65535\n" +
                         std::string(script) + ": the configuration of https-www has problems; https-www is left as it is\n");
    EXPECT_EQ(r.out, "");
    // An unchanged pid file and a port that still answers show the script did not touch the
    // running server.
    EXPECT_EQ(readFile(inst_ + "/logs/pid"), pid);
    EXPECT_TRUE(answers(port_));
  }

  writeFile(inst_ + "/config/server.xml", good);
  RunResult restarted = runProgram({inst_ + "/restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  // With the good file back, restart really replaces the server, so the pid changes.
  EXPECT_NE(readFile(inst_ + "/logs/pid"), pid);
  EXPECT_TRUE(answers(port_));
}

// The administration server has no reconfig, and its running server holds
// its port: neither is a problem of its configuration.
TEST_F(LarkinctlE2e, RestartOfTheAdministrationServerPassesItsCheck) {
  const std::string admin = root_ / "https-admserv";
  // The administration server is moved off 8888 to a free loopback port, and the 11 characters of
  // port="8888" are replaced with it.
  const int adminPort = freeLoopbackPort();
  std::string xml = readFile(admin + "/config/server.xml");
  size_t at = xml.find("port=\"8888\"");
  ASSERT_NE(at, std::string::npos) << xml;
  writeFile(admin + "/config/server.xml", xml.replace(at, 11, "port=\"" + std::to_string(adminPort) + "\""));
  RunResult stopped = ctl({"check", "https-admserv"});
  // A stopped server with a valid port passes check, even though its configuration has no reconfig
  // script.
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;

  ASSERT_EQ(runProgram({admin + "/start"}).status, 0);
  const std::string pid = readFile(admin + "/logs/pid");
  RunResult running = ctl({"check", "admserv"});
  // Running, its own server holds the port, and check must not count that as a problem.
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  RunResult restarted = runProgram({admin + "/restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(readFile(admin + "/logs/pid"), pid);
  // After the restart the new server answers on the moved port.
  EXPECT_NE(httpGet(adminPort, "/"), "refused");
}

// The states (hexadecimal, as /proc/net/tcp gives them) of the IPv4
// sockets on local port `port`.
std::string socketStates(int port) {
  char local[16];
  // /proc/net/tcp writes the local port in four uppercase hex digits after a colon. For example,
  // port 8080 becomes ":1F90".
  std::snprintf(local, sizeof local, ":%04X", port);
  // Field 2 is the local address and field 4 the socket state. The "$" anchor stops ":1F90" from
  // matching a longer address.
  RunResult table = runProgram({"/usr/bin/awk", std::string("$2 ~ /") + local + "$/ { print $4 }", "/proc/net/tcp"});
  return table.out;
}

// What status and check say of the port in each case where only a test of
// the port, not of its holder, would be wrong.
TEST_F(LarkinctlE2e, StatusAndCheckCreditThePortOnlyToTheInstancesOwnServer) {
  const std::string port = std::to_string(port_);
  const std::string xmlPort = "port=\"" + port + "\"";
  // start asserts success. stop ignores its status, because cleanup calls it after every row,
  // including rows where nothing was started.
  auto start = [&] { ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0); };
  auto stop = [&] { runProgram({inst_ + "/stop"}); };
  // Only the foreign-listener row creates it, and cleanup resets it. While it is null, the BUSY
  // placeholder is replaced by an empty string.
  std::unique_ptr<BusyPort> busy;
  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string id;          // whose status and check are read
    std::string statusLine;  // its first line; "PID" stands for www's server
    std::string json;        // (running, listening, port_holder's pid, restart_pending)
    std::string check;       // what check prints of the port
  };
  const std::vector<Row> rows = {
      {"TIME-WAIT after a stop",
       [&] {
         start();
         ASSERT_TRUE(answers(port_));
         stop();
         EXPECT_TRUE(contains(socketStates(port_), "06\n")) << "no connection in TIME-WAIT is left";
       },
       "www", "https-www: not running; port " + port + " not listening", "(False, False, None, False)\n", ""},
      {"running", start, "www", "https-www: running, pid PID; port " + port + " listening",
       "(True, True, None, False)\n", ""},
      {"a foreign listener on a stopped instance's port",
       [&] {
         busy = std::make_unique<BusyPort>();
         edit("config/server.xml", xmlPort, "port=\"" + busy->port() + "\"");
       },
       "www", "https-www: not running; port BUSY held by process " + self + " (e2e_tests), not this instance's server",
       "(False, False, " + self + ", False)\n", "https-www: config/server.xml: port BUSY is taken by process " + self + " (e2e_tests)\n"},
      {"another instance's listener",
       [&] {
         // A second instance, https-b, is installed on a free port. Its server.xml is then pointed
         // at www's port, so www's running server is the foreign holder.
         RunResult made = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "b.example.com", "-p",
                                      std::to_string(freeLoopbackPort()), "-i", "b", "-u", "nobody", "-d",
                                      root_ / "docs", "-J", "/usr/lib/jvm/default"},
                                     {{"OVQS_SERVER_HOME", root_.path()}});
         ASSERT_EQ(made.status, 0) << made.err;
         std::string xml = readFile(root_ / "https-b/config/server.xml");
         size_t at = xml.find("port=\"");
         // The replaced span runs from `at` through the quote that closes the value, so the whole
         // attribute, for example port="40123", becomes xmlPort.
         xml.replace(at, xml.find('"', at + 6) + 1 - at, xmlPort);
         writeFile(root_ / "https-b/config/server.xml", xml);
         start();
       },
       "b", "https-b: not running; port " + port + " held by process PID (lanternd-wdog), not this instance's server",
       "(False, False, PID, False)\n",
       "https-b: config/server.xml: port " + port + " is also configured by https-www\n"
       "https-b: config/server.xml: port " + port + " is taken by process PID (lanternd-wdog)\n"},
      {"a restart pending",
       [&] {
         start();
         // The access time is left alone (UTIME_OMIT), and the modification time is set 60 seconds
         // ahead. That makes server.xml newer than the server's start, so a restart is pending.
         const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (inst_ + "/config/server.xml").c_str(), later, 0), 0);
       },
       "www", "https-www: running, pid PID; port " + port + " listening", "(True, True, None, True)\n", ""},
  };
  const std::string savedXml = readFile(inst_ + "/config/server.xml");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Substitution happens after arrange, so PID is the first line of the pid file as it is now.
    // When there is no pid file, PID and BUSY both become empty.
    auto expected = [&](std::string text) {
      const std::string pidFile = inst_ + "/logs/pid";
      for (const auto& [word, value] : {std::pair<std::string, std::string>{"PID", fileExists(pidFile) ? readFile(pidFile) : ""},
                                        {"BUSY", busy ? busy->port() : ""}}) {
        std::string number = value.substr(0, value.find('\n'));
        // Every occurrence is replaced, because a check text can name PID more than once.
        for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), number);
      }
      return text;
    };
    EXPECT_EQ(statusLine(row.id), expected(row.statusLine));
    EXPECT_EQ(statusJson(row.id, "(s['running'], s['listening'], s['port_holder'] and s['port_holder']['pid'], "
                                 "s['restart_pending'])"),
              expected(row.json));
    RunResult check = ctl({"check", row.id});
    EXPECT_EQ(check.out, expected(row.check));
    // A row with no expected check text must exit 0. Any printed problem means exit 1.
    EXPECT_EQ(check.status, row.check.empty() ? 0 : 1) << check.err;
    // Only the restart-pending row may show the "configuration changed since start" line.
    EXPECT_EQ(contains(ctl({"status", row.id}).out, "\n  configuration changed since start; restart to apply\n"),
              row.name == "a restart pending");
    // Every row ends with www stopped, no foreign listener, the original server.xml and no
    // https-b. remove_all of a missing tree is harmless, so the next row starts clean.
    stop();
    busy.reset();
    writeFile(inst_ + "/config/server.xml", savedXml);
    std::filesystem::remove_all(root_ / "https-b");
  }
}

// Run as the server's account, larkinctl may not look into the
// descriptors of a server root started (it then serves as that account, but
// no longer dumps or shows its descriptors): it says it cannot tell, and
// never that the instance's own port is taken by another process. A foreign
// listener it cannot see either is still another process's.
TEST_F(LarkinctlE2e, RunAsTheServerAccountItSaysWhatItCannotSee) {
  // Root is needed both to start the server and to switch to its account through runuser.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to start the server and to run as its account";
  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  const std::string pid = readFile(inst_ + "/logs/pid").substr(0, readFile(inst_ + "/logs/pid").find('\n'));
  const std::string head = "https-www: running, pid " + pid + "; port " + std::to_string(port_) + " ";
  RunResult status = ctlAs("nobody", {"status", "www"});
  EXPECT_EQ(status.status, 0) << status.err;
  const std::string line = status.out.substr(0, status.out.find('\n'));
  // Whether the kernel shows the descriptors of a server that changed its
  // account depends on fs.suid_dumpable; either answer is true, no other.
  EXPECT_TRUE(line == head + "held by a process this account cannot see (uid 0); cannot tell: not permitted" ||
              line == head + "listening")
      << line;
  RunResult check = ctlAs("nobody", {"check", "www"});
  // Whichever way the descriptors show, the instance's own port is never reported as taken.
  EXPECT_FALSE(contains(check.out, "taken")) << check.out;
  EXPECT_FALSE(contains(check.err, "taken")) << check.err;
  // Only when it could not see the holder does check warn on stderr that it cannot tell.
  if (!contains(line, "listening")) {
    EXPECT_TRUE(contains(check.err, "larkinctl: https-www: port " + std::to_string(port_) +
                                        " is held by a process this account cannot see (uid 0); cannot tell: not permitted\n"))
        << check.err;
  }
  ASSERT_EQ(runProgram({inst_ + "/stop"}).status, 0);

  BusyPort busy;
  // The holder is a root-owned listener in this test process, which the server account cannot see.
  // It must still be called a foreign process, never this instance's server.
  edit("config/server.xml", "port=\"" + std::to_string(port_) + "\"", "port=\"" + busy.port() + "\"");
  RunResult stopped = ctlAs("nobody", {"status", "www"});
  EXPECT_EQ(stopped.status, 3);
  EXPECT_TRUE(stopped.out.starts_with("https-www: not running; port " + busy.port() +
                                      " held by a process this account cannot see (uid 0), not this instance's server\n"))
      << stopped.out;
  RunResult taken = ctlAs("nobody", {"check", "www"});
  EXPECT_TRUE(contains(taken.out, "https-www: config/server.xml: port " + busy.port() +
                                      " is taken by another process (uid 0)\n"))
      << taken.out << taken.err;
}

}  // namespace
