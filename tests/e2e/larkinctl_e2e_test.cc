// larkinctl on a server root made by coresetup: the reading commands against
// a stopped and a running server, the configuration test on broken copies,
// the backup store round trip, removal with its archive, and the control
// scripts that check the configuration before they act on a server.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LarkinctlE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    RunResult r = installCore(root_.path(), port_);
    ASSERT_EQ(r.status, 0) << r.err;
    inst_ = root_ / "https-www";
  }

  void TearDown() override {
    runProgram({inst_ + "/stop"});
    runProgram({root_ / "https-admserv/stop"});
  }

  // True when the server on the port answers a request for its front page.
  static bool answers(int port) { return httpGet(port, "/").starts_with("HTTP/1.0 200"); }

  // Runs the installed larkinctl, which finds the root from its own place.
  RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), root_.program("larkinctl"));
    return runProgram(args, {}, input);
  }

  // Reads `expression` of the JSON document `json` with Python's parser;
  // `d` is the document.
  static std::string fromJson(const std::string& json, const std::string& expression) {
    RunResult r = runProgram(
        {"/usr/bin/python3", "-c", "import json,sys; d=json.load(sys.stdin); print(" + expression + ")"},
        {}, json);
    EXPECT_EQ(r.status, 0) << r.err << json;
    return r.out;
  }

  // Replaces the first `from` in a file of the instance by `to`.
  void edit(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = readFile(inst_ + "/" + file);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << " lacks " << from;
    writeFile(inst_ + "/" + file, text.replace(at, from.size(), to));
  }

  ServerRoot root_;
  int port_ = 0;
  std::string inst_;
};

TEST_F(LarkinctlE2e, ListAndStatusFollowTheServer) {
  RunResult list = ctl({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(fromJson(list.out, "[(i['id'], i['port'], i['user'], i['security'], i['running'], i['whole']) "
                               "for i in d['instances']]"),
            "[('https-www', " + std::to_string(port_) + ", 'nobody', False, False, True)]\n");

  RunResult stopped = ctl({"status", "www"});
  EXPECT_EQ(stopped.status, 3) << stopped.out << stopped.err;
  EXPECT_TRUE(contains(stopped.out, "https-www: not running; port " + std::to_string(port_) + " not listening"))
      << stopped.out;

  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  RunResult running = ctl({"status", "--json"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(fromJson(running.out, "[(s['id'], s['running'], s['pid'] == int(open('" + inst_ +
                                      "/logs/pid').read()), s['listening']) for s in d]"),
            "[('https-www', True, True, True)]\n");
  EXPECT_EQ(fromJson(ctl({"--root", root_.path(), "list", "--json"}).out, "d['instances'][0]['running']"),
            "True\n");
  // The port is held by the instance's own server, which is no problem.
  RunResult check = ctl({"check", "www"});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(LarkinctlE2e, CheckCatchesEachBrokenConfiguration) {
  RunResult clean = ctl({"check"});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");

  BusyPort busy;
  const std::string port = "port=\"" + std::to_string(port_) + "\"";
  struct Row {
    std::string name;
    std::function<void()> breakIt;
    std::string problem;
  };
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
  std::map<std::string, std::string> saved;
  for (const char* file : {"config/server.xml", "config/tessel.conf", "config/obj.conf"})
    saved[file] = readFile(inst_ + "/" + file);
  for (const Row& row : rows) {
    row.breakIt();
    RunResult r = ctl({"check", "www"});
    EXPECT_EQ(r.status, 1) << row.name;
    if (row.problem.ends_with(" line ")) {
      EXPECT_TRUE(r.out.starts_with(row.problem)) << row.name << ": " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << row.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, row.problem) << row.name;
    }
    for (const auto& [file, text] : saved) writeFile(inst_ + "/" + file, text);
  }
  EXPECT_EQ(ctl({"check", "www"}).status, 0);

  ::unlink((inst_ + "/config/obj.conf").c_str());
  RunResult json = ctl({"check", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(fromJson(json.out, "(d['checked'], [(p['id'], p['file'], p['problem']) for p in d['problems']])"),
            "(['https-www'], [('https-www', 'config/obj.conf', 'missing')])\n");
}

TEST_F(LarkinctlE2e, BackupsRoundTripRestoresBytesExactly) {
  const std::string obj = inst_ + "/config/obj.conf";
  const std::string original = readFile(obj);
  RunResult first = ctl({"backups", "www", "list", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const int created = std::stoi(fromJson(first.out, "max(t['number'] for t in d['tags'] if t['creation'])"));
  ASSERT_GT(created, 0);
  EXPECT_EQ(fromJson(first.out, "[t['number'] for t in d['tags']] == list(range(1, " + std::to_string(created + 1) +
                                    "))"),
            "True\n");
  EXPECT_EQ(fromJson(first.out, "[c['version'] for f in d['files'] if f['name'] == 'obj.conf' for c in f['copies']]"),
            "[1]\n");
  // The creation's partial tags are one entry of the text list.
  RunResult text = ctl({"backups", "www", "list"});
  const std::string c = std::to_string(created);
  EXPECT_TRUE(text.out.starts_with("tag " + c + "  ")) << text.out;
  EXPECT_TRUE(contains(text.out, "  created (tags 1-" + c + ")\n")) << text.out;

  // The configuration files no creation tag holds make the first snapshot.
  EXPECT_EQ(ctl({"backups", "www", "diff"}).status, 1);
  EXPECT_EQ(ctl({"backups", "www", "snapshot"}).out, "https-www: tag " + std::to_string(created + 1) + " made\n");
  EXPECT_EQ(ctl({"backups", "www", "diff"}).status, 0);
  const int tags = created + 1;

  writeFile(obj, original + "# added by the operator\n");
  RunResult diff = ctl({"backups", "www", "diff"});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_TRUE(contains(diff.out, "--- obj.conf (tag " + std::to_string(tags) + ")\n+++ obj.conf (live)\n"))
      << diff.out;
  EXPECT_TRUE(contains(diff.out, "\n+# added by the operator\n")) << diff.out;

  RunResult snap = ctl({"backups", "www", "snapshot", "-m", "added a line"});
  ASSERT_EQ(snap.status, 0) << snap.err;
  EXPECT_EQ(snap.out, "https-www: tag " + std::to_string(tags + 1) + " made\n");
  const std::string added = readFile(obj);
  writeFile(obj, "broken\n");

  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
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
  ASSERT_EQ(ctl({"backups", "www", "restore", undo}).status, 0);
  EXPECT_EQ(readFile(obj), "broken\n");
  ASSERT_EQ(ctl({"backups", "www", "restore", "--before", "2999-01-01T00:00:00"}).status, 0);
  EXPECT_EQ(readFile(obj), original);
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
  EXPECT_TRUE(before.ends_with(", " + kept.substr(1))) << before << " -> " << kept;
  const std::string oldest = kept.substr(1, kept.find(',') - 1);
  EXPECT_EQ(ctl({"backups", "www", "restore", "1"}).status, 1);
  EXPECT_EQ(ctl({"backups", "www", "restore", oldest}).status, 0);
  EXPECT_EQ(ctl({"backups", "www", "prune", "--keep", "0"}).status, 2);

  // Under a tag limit of one, the undo tag a restore makes first prunes the
  // very tag being restored, and its copies with it.
  const std::string oldestText = readFile(obj);
  writeFile(obj, "latest\n");
  std::string catalogue = readFile(inst_ + "/conf_bk/backups.conf");
  writeFile(inst_ + "/conf_bk/backups.conf", catalogue.insert(catalogue.find('\n') + 1, "MaxTags=1\n"));
  RunResult limited = ctl({"backups", "www", "restore", oldest});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(readFile(obj), oldestText);
  EXPECT_EQ(fromJson(ctl({"backups", "www", "list", "--json"}).out, "len(d['tags'])"), "1\n");
}

TEST_F(LarkinctlE2e, RemoveKeepsAnArchiveAndFreesTheIdentifier) {
  EXPECT_EQ(ctl({"remove", "admserv", "--yes"}).status, 1);
  RunResult unasked = ctl({"remove", "www"});
  EXPECT_EQ(unasked.status, 1);
  EXPECT_EQ(unasked.err, "larkinctl: not removed: give --yes when not asked on a terminal\n");
  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  EXPECT_EQ(ctl({"remove", "--yes", "www"}).status, 1);
  ASSERT_EQ(runProgram({inst_ + "/stop"}).status, 0);
  ASSERT_TRUE(fileExists(inst_ + "/config/server.xml"));

  // A link the server account could have planted: removed, its target kept.
  TempDir outside;
  writeFile(outside / "decoy", "decoy\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (inst_ + "/logs/elsewhere").c_str()), 0);
  RunResult removed = ctl({"remove", "--yes", "www"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "  " + inst_ + "\n")) << removed.out;
  EXPECT_TRUE(contains(removed.out, root_ / "httpacl/generated.https-www.acl")) << removed.out;
  EXPECT_FALSE(fileExists(inst_));
  EXPECT_FALSE(fileExists(root_ / "httpacl/generated.https-www.acl"));
  EXPECT_EQ(readFile(outside / "decoy"), "decoy\n");

  size_t at = removed.out.find("configuration kept in ");
  ASSERT_NE(at, std::string::npos) << removed.out;
  std::string archive = removed.out.substr(at + 22);
  archive.pop_back();
  EXPECT_TRUE(archive.starts_with(root_ / "setup/removed/https-www-")) << archive;
  EXPECT_EQ(fileMode(archive), 0600);
  RunResult listing = runProgram({"/usr/bin/tar", "-tf", archive});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, "config/server.xml\n")) << listing.out;
  EXPECT_TRUE(contains(listing.out, "conf_bk/backups.conf\n")) << listing.out;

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
  ASSERT_TRUE(answers(port_));
  const std::string good = readFile(inst_ + "/config/server.xml");
  edit("config/server.xml", "port=\"" + std::to_string(port_) + "\"", "port=\"70000\"");
  for (const char* script : {"restart", "reconfig"}) {
    SCOPED_TRACE(script);
    RunResult r = runProgram({inst_ + "/" + script});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "https-www: config/server.xml: port [70000] of the LS element is not a number from 1 to 65535\n" +
                         std::string(script) + ": the configuration of https-www has problems; https-www is left as it is\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(inst_ + "/logs/pid"), pid);
    EXPECT_TRUE(answers(port_));
  }

  writeFile(inst_ + "/config/server.xml", good);
  RunResult restarted = runProgram({inst_ + "/restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(readFile(inst_ + "/logs/pid"), pid);
  EXPECT_TRUE(answers(port_));
}

// The administration server has no reconfig, and its running server holds
// its port: neither is a problem of its configuration.
TEST_F(LarkinctlE2e, RestartOfTheAdministrationServerPassesItsCheck) {
  const std::string admin = root_ / "https-admserv";
  const int adminPort = freeLoopbackPort();
  std::string xml = readFile(admin + "/config/server.xml");
  size_t at = xml.find("port=\"8888\"");
  ASSERT_NE(at, std::string::npos) << xml;
  writeFile(admin + "/config/server.xml", xml.replace(at, 11, "port=\"" + std::to_string(adminPort) + "\""));
  RunResult stopped = ctl({"check", "https-admserv"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;

  ASSERT_EQ(runProgram({admin + "/start"}).status, 0);
  const std::string pid = readFile(admin + "/logs/pid");
  RunResult running = ctl({"check", "admserv"});
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  RunResult restarted = runProgram({admin + "/restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(readFile(admin + "/logs/pid"), pid);
  EXPECT_NE(httpGet(adminPort, "/"), "refused");
}

}  // namespace
