// What the programs used to do without a word: coresetup renaming an
// instance or reading a value cut short by a NUL, install taking a missing
// Java home or another instance's port, larkinctl taking any directory for a
// server root and answering --json errors in text only.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // A missing pattern fails the test, but the text comes back unchanged so the caller's checks
  // still run.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class CoresetupEdges : public ::testing::Test {
 protected:
  RunResult run(const std::string& cache) {
    // Each run overwrites the cache file with the given text before coresetup reads it silently.
    writeFile(cachePath(), cache);
    return runProgram({root_.program("coresetup"), "-s", "-f", cachePath()});
  }
  std::string cachePath() const { return root_ / "setup/install.inf"; }

  ServerRoot root_;
};

TEST_F(CoresetupEdges, AnUnsafeServerIdIsStillReplacedButNowSaidOnStandardErrorAndInTheLog) {
  const std::string message =
      "HttpServerID [my site] holds a character that is unsafe in shell commands; the instance "
      "is made as server1, which startall, larkinctl and the console do not list";
  // A space in the server id makes coresetup fall back to server1. The checks that follow require
  // the exact warning on standard error and in setup.log.
  RunResult r = run(replaced(coreInstallCache(root_.path()), "HttpServerID=https-www\n",
                             "HttpServerID=my site\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: " + message + "\nServer Core installed successfully.\n");
  EXPECT_TRUE(contains(readFile(root_ / "setup/setup.log"), "] - [WebServer] Warning " + message + "\n"))
      << readFile(root_ / "setup/setup.log");
  for (const char* file : {"server1/config/server.xml", "server1/start", "https-admserv/start"})
    EXPECT_TRUE(fileExists(root_ / file)) << file;
  EXPECT_FALSE(fileExists(root_ / "https-my site"));
}

TEST_F(CoresetupEdges, AValueCutByANulIsRefusedByItsKeyAndNothingIsMade) {
  using namespace std::string_literals;
  const std::string cache = coreInstallCache(root_.path());
  // The s suffix makes a std::string literal, so the embedded NUL is kept instead of ending the
  // string.
  const std::string cut = replaced(cache, "HttpPort=8080\n", "HttpPort=18\0" "80\n"s);
  int line = 1;
  for (char c : cut.substr(0, cut.find("HttpPort="))) line += c == '\n';
  RunResult r = run(cut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: HttpPort at line " + std::to_string(line) +
                       " holds a NUL byte in install cache [" + cachePath() + "]\n");
  EXPECT_FALSE(fileExists(root_ / "https-admserv"));
  EXPECT_FALSE(fileExists(root_ / "https-www"));
  // Refusal happens before anything is made; even setup.log is not created.
  EXPECT_FALSE(fileExists(root_ / "setup/setup.log"));
}

class InstallEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = installCore(root_.path(), wwwPort_);
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty jdk directory serves as a Java home that exists, so only the rows that name
    // /nonexistent/jdk are warned about.
    ASSERT_EQ(::mkdir((root_ / "jdk").c_str(), 0755), 0);
  }
  // Ports nothing else uses, so that no "in use" warning comes between.
  static std::string freePort() { return std::to_string(freeLoopbackPort()); }
  RunResult install(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {root_ / "bin/https/httpadmin/bin/install"};
    argv.insert(argv.end(), options.begin(), options.end());
    // OVQS_SERVER_HOME points install at this private root.
    return runProgram(argv, {{"OVQS_SERVER_HOME", root_.path()}});
  }
  std::string created(const std::string& id, const std::string& port) const {
    // The spaces before the newlines are part of the exact text install prints.
    return "Created new Server h.example.com (https-" + id + "), \nlistening to port " + port +
           " \n and serving documents from " + root_ / "docs" + " directory.\n";
  }

  ServerRoot root_;
  int wwwPort_ = freeLoopbackPort();
};

TEST_F(InstallEdges, EachMissingOptionIsNamedBeforeTheUsageLine) {
  const std::string usage =
      "Usage: install -s servername -p port -i serverid -u user -d docroot -J javahome\n";
  RunResult r = install({"-s", "h.example.com", "-p", "18080", "-i", "a", "-u", "nobody", "-d",
                         root_ / "docs"});
  // Missing options give status 255 and install creates nothing.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "-J javahome is required\n" + usage);
  r = install({"-p", "18080", "-J", root_ / "jdk"});
  EXPECT_EQ(r.status, 255);
  // Every missing option is named, in the order of the usage line, before the usage line itself.
  EXPECT_EQ(r.err, "-s servername is required\n-i serverid is required\n-u user is required\n"
                   "-d docroot is required\n" + usage);
  EXPECT_FALSE(fileExists(root_ / "https-a"));
}

TEST_F(InstallEdges, AMissingJavaHomeAndAPortOfAStoppedInstanceAreWarnedAndTheInstanceIsMade) {
  const std::string www = std::to_string(wwwPort_);
  const struct {
    std::string id, port, javaHome, warnings;
  } rows[] = {
      {"quiet", freePort(), root_ / "jdk", ""},
      {"nojava", freePort(), "/nonexistent/jdk", "Java Home: Java home /nonexistent/jdk does not exist.\n"},
      // https-www is configured for its port and has never been started.
      {"twin", www, root_ / "jdk",
       "Server Port: Port " + www + " is already configured for https-www; only one of them can "
       "run at a time.\n"},
      {"triplet", www, "/nonexistent/jdk",
       "Server Port: Port " + www + " is already configured for https-twin, https-www; only one of "
       "them can run at a time.\nJava Home: Java home /nonexistent/jdk does not exist.\n"},
  };
  // The rows run in order on one root. By the time triplet is installed, https-twin also holds the
  // www port, so both instances are named in the warning.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    RunResult r = install({"-s", "h.example.com", "-p", row.port, "-i", row.id, "-u", "nobody",
                           "-d", root_ / "docs", "-J", row.javaHome});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, row.warnings + created(row.id, row.port));
    EXPECT_TRUE(fileExists(root_ / ("https-" + row.id + "/config/server.xml")));
  }
}

class LarkinctlEdges : public ::testing::Test {
 protected:
  RunResult larkinctl(std::vector<std::string> args) {
    args.insert(args.begin(), root_.program("larkinctl"));
    return runProgram(args);
  }

  ServerRoot root_;
  TempDir plain_;
};

TEST_F(LarkinctlEdges, ADirectoryThatIsNotAServerRootIsRefusedAlsoAsJson) {
  const std::string message =
      "no server root at " + plain_.path() + ": no bin/https directory and no setup directory";
  // Each command is refused the same way as text and as JSON. Under --json the message also
  // reaches standard error unchanged.
  for (const std::string command : {"list", "status", "check"}) {
    SCOPED_TRACE(command);
    RunResult r = larkinctl({"--root", plain_.path(), command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "larkinctl: " + message + "\n");
    RunResult json = larkinctl({"--root", plain_.path(), command, "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\":\"" + message + "\"}\n");
    EXPECT_EQ(json.err, r.err);
  }
  // The installed root itself is one.
  RunResult own = larkinctl({"list", "--json"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(own.out.starts_with("{\"root\":\"" + root_.path() + "\"")) << own.out;
}

TEST_F(LarkinctlEdges, EveryCommandsErrorUnderJsonIsAJsonDocumentWithTheSameStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {{"status", "--json", "nosuch"}, 1, "no instance https-nosuch in " + root_.path()},
      {{"check", "--json", "nosuch"}, 1, "no instance https-nosuch in " + root_.path()},
      {{"backups", "nosuch", "list", "--json"}, 1, ""},
      {{"list", "--json", "extra"}, 2, "unexpected argument extra"},
      {{"remove", "--json", "www"}, 2, "unknown option --json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    RunResult r = larkinctl(row.args);
    EXPECT_EQ(r.status, row.status);
    ASSERT_TRUE(r.out.starts_with("{\"error\":\"") && r.out.ends_with("\"}\n")) << r.out;
    // 10 is the length of {"error":" and 13 adds "}\n. Example: {"error":"x"}\n has size 14,
    // giving substr(10, 1) = "x".
    const std::string text = r.out.substr(10, r.out.size() - 13);
    // Rows with an empty message are checked only for the shape of the error and the agreement
    // with standard error.
    if (!row.message.empty()) {
      EXPECT_EQ(text, row.message);
    }
    // Standard error starts with the same text that the JSON error carries.
    EXPECT_TRUE(r.err.starts_with("larkinctl: " + text + "\n")) << r.err;
  }
}

}  // namespace
