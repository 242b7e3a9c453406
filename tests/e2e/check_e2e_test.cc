// larkinctl check on a server root made by coresetup, judging what the
// server would: every directive of tessel.conf and obj.conf, the document
// root and logs/ as the server account meets them, and the three copies of
// the server's name.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// Fixture over CoreRootTest, whose inst_ and root_ are the instance directory and the server root
// that check examines. The helpers here find text in the instance's files, so an expected message
// carries the same line number that check reports.
class CheckE2e : public CoreRootTest {
 protected:
  // The id is the part after "https-": "www" gives messages that begin "https-www:".
  RunResult check(const std::string& id) { return ctl({"check", id}); }

  // The line number of the first `text` in a file of the instance.
  int lineOf(const std::string& file, const std::string& text) {
    std::string whole = readFile(inst_ + "/" + file);
    size_t at = whole.find(text);
    EXPECT_NE(at, std::string::npos) << file << " lacks " << text;
    return 1 + static_cast<int>(std::count(whole.begin(), whole.begin() + std::min(at, whole.size()), '\n'));
  }

  // The value of the first line "KEY value" of tessel.conf.
  std::string tesselValue(const std::string& key) {
    std::string text = readFile(inst_ + "/config/tessel.conf");
    // The leading line feed makes the key start a line, so "XServerName" never matches
    // "ServerName". A key on the file's very first line is not found.
    size_t at = text.find("\n" + key + " ");
    EXPECT_NE(at, std::string::npos) << key;
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }

  // Gives path to the account's uid and primary group. Changing a file's owner to another account
  // needs root.
  static void chownTo(const std::string& path, const char* user) {
    const passwd* account = ::getpwnam(user);
    ASSERT_NE(account, nullptr) << user;
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0) << path;
  }
};

TEST_F(CheckE2e, AMadeInstanceAndTheAdministrationServerCheckClean) {
  // The administration server's port is fixed by the cache; another
  // program of the host may hold it.
  const std::string admin = root_ / "https-admserv/config/server.xml";
  std::string xml = readFile(admin);
  size_t at = xml.find("port=\"8888\"");
  ASSERT_NE(at, std::string::npos) << xml;
  // 11 is the length of port="8888". A free loopback port takes its place, so that check does not
  // report the port as taken.
  writeFile(admin, xml.replace(at, 11, "port=\"" + std::to_string(freeLoopbackPort()) + "\""));
  // Both the instance and the administration server must pass with status 0 and print nothing.
  for (const char* id : {"www", "admserv"}) {
    RunResult r = check(id);
    EXPECT_EQ(r.status, 0) << id << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << id;
  }
}

TEST_F(CheckE2e, FindsWhatTheServerWouldRefuseOneLineEach) {
  // Every expected message names the account nobody, so the instance must run as nobody.
  ASSERT_EQ(readFile(inst_ + "/config/tessel.conf").find("\nUser nobody\n") != std::string::npos, true);
  const std::string name = tesselValue("ServerName");
  const std::string privateDocs = root_ / "private-docs";
  // mkdir gives the directory to the test's own account with mode 0700, so nobody cannot read it.
  ASSERT_EQ(::mkdir(privateDocs.c_str(), 0700), 0);
  const std::string docs = root_ / "docs";
  const std::string logs = inst_ + "/logs";
  // breakIt damages the instance. problems builds the expected output after the damage, so lineOf
  // sees the damaged text. repair undoes damage that restoring the three saved files does not
  // reach.
  struct Row {
    std::string name;
    std::function<void()> breakIt;
    std::function<std::string()> problems;
    std::function<void()> repair;
  };
  const std::vector<Row> rows = {
      {"document root the account cannot read",
       [&] { edit("config/server.xml", "value=\"" + docs + "\"", "value=\"" + privateDocs + "\""); },
       [&] { return "https-www: config/server.xml: document root " + privateDocs + " is not readable by nobody\n"; },
       {}},
      {"NameTrans fn= with nothing after it",
       [&] { edit("config/obj.conf", "NameTrans fn=document-root root=\"$docroot\"", "NameTrans fn="); },
       [&] {
         // The edit leaves "NameTrans fn=" at the end of its line, so the search ends at that line
         // feed.
         return "https-www: config/obj.conf: line " + std::to_string(lineOf("config/obj.conf", "NameTrans fn=\n")) +
                ": NameTrans has fn= without a function\n";
       },
       {}},
      {"unknown directives in tessel.conf and obj.conf",
       [&] {
         edit("config/tessel.conf", "StackSize ", "StackSise ");
         edit("config/obj.conf", "PathCheck fn=find-pathinfo", "PathChek fn=find-pathinfo");
       },
       [&] {
         return "https-www: config/tessel.conf: line " +
                std::to_string(lineOf("config/tessel.conf", "StackSise ")) +
                ": unknown directive [StackSise]\n"
                "https-www: config/obj.conf: line " +
                std::to_string(lineOf("config/obj.conf", "PathChek ")) + ": unknown directive [PathChek]\n";
       },
       {}},
      {"bad values in tessel.conf",
       [&] {
         edit("config/tessel.conf", "RqThrottle 128", "RqThrottle lots");
         edit("config/tessel.conf", "DNS off", "DNS sometimes");
       },
       [&] {
         return "https-www: config/tessel.conf: line " + std::to_string(lineOf("config/tessel.conf", "RqThrottle ")) +
                ": RqThrottle must be a whole number, not [lots]\n"
                "https-www: config/tessel.conf: line " +
                std::to_string(lineOf("config/tessel.conf", "DNS ")) + ": DNS must be on or off, not [sometimes]\n";
       },
       {}},
      {"logs/ the account cannot write", [&] { chownTo(logs, "root"); },
       [&] { return std::string("https-www: logs: not writable by nobody\n"); }, [&] { chownTo(logs, "nobody"); }},
      {"server names disagreeing",
       [&] { edit("config/tessel.conf", "ServerName " + name, "ServerName other.example"); },
       [&] {
         // All three copies are listed, even though only tessel.conf's differs.
         return "https-www: config/server.xml: server names disagree: tessel.conf ServerName [other.example], "
                "server.xml LS servername [" + name + "], VS urlhosts [" + name + "]\n";
       },
       {}},
  };
  std::vector<std::string> saved;
  const std::vector<std::string> files = {"config/server.xml", "config/tessel.conf", "config/obj.conf"};
  // Snapshot taken before any row, so each row starts from the text coresetup wrote.
  for (const std::string& file : files) saved.push_back(readFile(inst_ + "/" + file));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.breakIt();
    // Must run before the files are restored, because lineOf reads the damaged files.
    const std::string expected = row.problems();
    RunResult r = check("www");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, expected);
    // Restores the file contents. The owner of logs/ is not content, so that row's repair hands it
    // back to nobody.
    for (size_t k = 0; k < files.size(); ++k) writeFile(inst_ + "/" + files[k], saved[k]);
    if (row.repair) row.repair();
    // An ASSERT, so that no later row is judged on an instance that still has an earlier row's
    // problem.
    ASSERT_EQ(check("www").status, 0) << "not repaired";
  }
}

// The daemon judges tessel.conf as check does, and restart checks first.
TEST_F(CheckE2e, TheServerRefusesAnUnknownDirectiveAndRestartLeavesItRunning) {
  ASSERT_EQ(runProgram({inst_ + "/start"}).status, 0);
  // The pid file of the running server, compared after the refused restart.
  const std::string before = readFile(inst_ + "/logs/pid");
  edit("config/tessel.conf", "StackSize ", "StackSise ");
  const int line = lineOf("config/tessel.conf", "StackSise ");
  // restart checks the configuration first; finding a problem, it exits 1 and leaves the running
  // server as it is.
  RunResult restart = runProgram({inst_ + "/restart"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.err, "https-www: config/tessel.conf: line " + std::to_string(line) +
                             ": unknown directive [StackSise]\n"
                             "restart: the configuration of https-www has problems; https-www is left as it is\n");
  // The same pid shows that no new process replaced the old one.
  EXPECT_EQ(readFile(inst_ + "/logs/pid"), before);
  EXPECT_TRUE(httpGet(port_, "/").starts_with("HTTP/1.0 200")) << "the old server still serves";

  ASSERT_EQ(runProgram({inst_ + "/stop"}).status, 0);
  // After a stop, the daemon itself refuses to start. Its message has the form "path:line:"
  // instead of check's "line N:".
  RunResult start = runProgram({inst_ + "/start"});
  EXPECT_NE(start.status, 0);
  EXPECT_NE(start.err.find(inst_ + "/config/tessel.conf:" + std::to_string(line) + ": unknown directive [StackSise]"),
            std::string::npos)
      << start.err;
}

}  // namespace
