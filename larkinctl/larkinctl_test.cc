#include "larkinctl/larkinctl.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "larkinctl/instances.h"
#include "tests/testutil.h"

namespace {

// The platform with a fixed user table and fixed busy ports.
class FakeEnv : public PosixEnv {
 public:
  std::optional<Account> findAccount(const std::string& name) override {
    if (users.count(name) == 0) return std::nullopt;
    return Account{};
  }
  bool canBindPort(int port) override { return busyPorts.count(port) == 0; }

  std::set<std::string> users = {"nobody"};
  std::set<int> busyPorts;
};

// Runs larkinctl on a temporary server root and keeps what it wrote.
class Larkinctl : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // `answer`, when given, is typed on a terminal.
  Result run(std::vector<std::string> args, std::optional<std::string> answer = std::nullopt) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* in = std::tmpfile();
    std::fputs(answer.value_or("").c_str(), in);
    std::rewind(in);
    Ctl ctl;
    ctl.in = in;
    ctl.isInteractive = answer.has_value();
    ctl.root = root_;
    ctl.env = &env_;
    ctl.out = out;
    ctl.err = err;
    Result result{runLarkinctl(ctl, args), slurp(out), slurp(err)};
    std::fclose(in);
    return result;
  }

  static std::string slurp(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    int c;
    while ((c = std::fgetc(file)) != EOF) text += static_cast<char>(c);
    std::fclose(file);
    return text;
  }

  // Writes every file the builder makes for https-<id>, configured for
  // `port`, run by `user`, serving `docRoot`.
  void makeInstance(const std::string& id, const std::string& port, const std::string& user,
                    const std::string& docRoot) {
    const std::string dir = root_ + "/https-" + id;
    for (const char* sub : {"", "/config", "/conf_bk", "/logs"}) ::mkdir((dir + sub).c_str(), 0755);
    for (const std::string& file : instanceFiles()) writeFile(dir + "/" + file, "");
    writeFile(dir + "/config/server.xml",
              "<?xml version=\"1.0\"?>\n<SERVER>\n  <LS id=\"ls1\" port=\"" + port +
                  "\" servername=\"h\"/>\n  <VS id=\"v\">\n    <PROPERTY name=\"docroot\" value=\"" +
                  docRoot + "\"/>\n  </VS>\n</SERVER>\n");
    writeFile(dir + "/config/tessel.conf", "Security off\nPidLog " + dir + "/logs/pid\nUser " + user +
                                               "\nServerName h" + id + ".example\n");
    writeFile(dir + "/config/obj.conf", "<Object name=\"default\">\nService fn=send-file\n</Object>\n");
    writeFile(dir + "/conf_bk/backups.conf", "backups.conf:Version 3.0\n\n");
  }

  // Points at a fresh directory below dir_.
  void useRoot(const std::string& name) {
    root_ = dir_ / name;
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  }
  void SetUp() override { useRoot("root"); }

  TempDir dir_;
  std::string root_;
  FakeEnv env_;
};

TEST(LarkinctlRoot, ComesFromTheProgramsOwnPlace) {
  struct {
    std::string program;
    std::string root;
  } rows[] = {
      {"/srv/larkin/bin/https/bin/larkinctl", "/srv/larkin"},
      {"/bin/https/bin/larkinctl", "/"},
      {"/usr/local/bin/larkinctl", ""},
      {"larkinctl", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(rootOfProgram(row.program), row.root) << row.program;
}

TEST(LarkinctlIds, NameOnlyDirectoriesOfTheRoot) {
  struct {
    std::string name;
    std::string id;
    bool isValid;
  } rows[] = {
      {"www", "https-www", true},       {"https-www", "https-www", true},
      {"../etc", "https-../etc", false}, {"..", "https-..", false},
      {"https-", "https-", false},       {"a/b", "https-a/b", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(instanceId(row.name), row.id) << row.name;
    EXPECT_EQ(isInstanceName(instanceId(row.name)), row.isValid) << row.name;
  }
}

TEST_F(Larkinctl, AnswersHelpVersionAndUsageErrors) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string err;
  } rows[] = {
      {{"--help"}, 0, "usage: larkinctl [--root DIR] COMMAND [ARGS]\n", ""},
      {{"--version"}, 0, "larkinctl (Larkin web server) ", ""},
      {{"check", "--help"}, 0, "usage: larkinctl check [--json] [ID...]\n\n", ""},
      {{"remove", "-h"}, 0, "usage: larkinctl remove", ""},
      {{}, 2, "", "larkinctl: no command given\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"frob"}, 2, "", "larkinctl: unknown command frob\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"--frob", "list"}, 2, "", "larkinctl: unknown option --frob\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"list", "--frob"}, 2, "", "larkinctl: unknown option --frob\nusage: larkinctl list [--json]\n"},
      {{"remove"}, 2, "", "larkinctl: remove takes one instance\nusage: larkinctl remove [--yes] [--no-archive] ID\n"},
      {{"--root", root_ + "/none", "list"}, 1, "", "larkinctl: no server root at " + root_ + "/none: No such file or directory\n"},
  };
  for (const auto& row : rows) {
    Result r = run(row.args);
    std::string line = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(r.status, row.status) << line;
    EXPECT_EQ(r.out.substr(0, row.outStart.size()), row.outStart) << line;
    EXPECT_EQ(r.err, row.err) << line;
  }
}

TEST_F(Larkinctl, EveryCommandHasItsHelpAndItsUsageLine) {
  for (const char* command : {"list", "status", "check", "backups", "remove"}) {
    Result r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    std::string usage = "usage: larkinctl " + std::string(command) + " ";
    EXPECT_EQ(r.out.substr(0, usage.size()), usage) << command;
    // The text after the usage, and the overview lists the usage too.
    size_t blank = r.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << command;
    EXPECT_GT(r.out.size(), blank + 2) << command;
    Result overview = run({"--help"});
    EXPECT_NE(overview.out.find("\n  " + r.out.substr(7, blank - 7) + "\n"), std::string::npos) << command;
  }
}

TEST_F(Larkinctl, ListsInstancesAsJson) {
  makeInstance("a", "8080", "nobody", root_);
  makeInstance("b", "8081", "nobody", root_);
  ::remove((root_ + "/https-b/config/obj.conf").c_str());
  Result r = run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& root = root_;
  EXPECT_EQ(r.out,
            "{\"root\":\"" + root + "\",\"instances\":[" +
                "{\"id\":\"https-a\",\"server_name\":\"ha.example\",\"port\":8080,\"user\":\"nobody\","
                "\"docroot\":\"" + root + "\",\"security\":false,\"running\":false,\"whole\":true,"
                "\"problem\":null},"
                "{\"id\":\"https-b\",\"server_name\":\"hb.example\",\"port\":8081,\"user\":\"nobody\","
                "\"docroot\":\"" + root + "\",\"security\":false,\"running\":false,\"whole\":false,"
                "\"problem\":\"config/obj.conf is missing\"}]}\n");
}

TEST_F(Larkinctl, StatusOfAStoppedInstanceIsThree) {
  makeInstance("a", "8080", "nobody", root_);
  writeFile(root_ + "/https-a/logs/errors", "one\ntwo\n");
  Result r = run({"status", "a"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("https-a: not running; port 8080"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    one\n    two\n"), std::string::npos) << r.out;
  EXPECT_EQ(run({"status", "nosuch"}).status, 1);
}

TEST_F(Larkinctl, CheckReportsEachBrokenConfiguration) {
  struct {
    std::string port;
    std::string user;
    std::string docRoot;
    std::string removed;
    std::string problems;
  } rows[] = {
      {"8080", "nobody", "", "", ""},
      {"80x", "nobody", "", "", "https-a: config/server.xml: port [80x] of the LS element is not a number from 1 to 65535\n"},
      {"8080", "nobody", "", "config/obj.conf", "https-a: config/obj.conf: missing\n"},
      {"9090", "nobody", "", "", "https-a: config/server.xml: port 9090 is also configured by https-b\n"},
      {"8080", "ghost", "", "", "https-a: config/tessel.conf: server user ghost does not exist\n"},
      {"8080", "nobody", "/nonexistent/docs", "",
       "https-a: config/server.xml: document root /nonexistent/docs does not exist\n"},
      {"7070", "nobody", "", "", "https-a: config/server.xml: port 7070 is taken by another process\n"},
  };
  env_.busyPorts = {7070};
  int n = 0;
  for (const auto& row : rows) {
    useRoot("row" + std::to_string(n++));
    makeInstance("a", row.port, row.user, row.docRoot.empty() ? root_ : row.docRoot);
    makeInstance("b", "9090", "nobody", root_);
    if (!row.removed.empty()) ::remove((root_ + "/https-a/" + row.removed).c_str());
    Result r = run({"check", "a"});
    EXPECT_EQ(r.out, row.problems) << row.port << " " << row.user << " " << row.removed;
    EXPECT_EQ(r.status, row.problems.empty() ? 0 : 1) << r.err;
  }
}

TEST_F(Larkinctl, RemoveAsksOnATerminalAndRefusesTheAdministrationServer) {
  makeInstance("a", "8080", "nobody", root_);
  ::mkdir((root_ + "/https-admserv").c_str(), 0755);
  Result admin = run({"remove", "--yes", "admserv"});
  EXPECT_EQ(admin.status, 1);
  EXPECT_EQ(admin.err, "larkinctl: https-admserv is the administration server; it is not removed\n");

  struct {
    std::string answer;
    int status;
    bool isRemoved;
  } rows[] = {{"\n", 1, false}, {"no\n", 1, false}, {"", 1, false}, {"y\n", 0, true}};
  for (const auto& row : rows) {
    Result r = run({"remove", "--no-archive", "a"}, row.answer);
    EXPECT_EQ(r.status, row.status) << row.answer;
    EXPECT_TRUE(r.err.starts_with("Remove https-a? [y/N] ")) << r.err;
    EXPECT_EQ(r.out.starts_with("https-a: removes\n  " + root_ + "/https-a\n"), true) << r.out;
    EXPECT_EQ(!fileExists(root_ + "/https-a"), row.isRemoved) << row.answer;
  }
  EXPECT_FALSE(fileExists(root_ + "/setup/removed"));
}

TEST_F(Larkinctl, CheckFindsAServerXmlThatIsNotWellFormed) {
  makeInstance("a", "8080", "nobody", root_);
  const std::string path = root_ + "/https-a/config/server.xml";
  std::string xml = readFile(path);
  writeFile(path, xml.erase(xml.find("  </VS>\n"), 8));
  Result r = run({"check", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "https-a: config/server.xml: line 6: parser error : Opening and ending tag mismatch: VS "
            "line 4 and SERVER\n");
}

}  // namespace
