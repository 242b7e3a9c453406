// Root reads and writes inside a tree another account owns only as that
// account. The account `daemon` owns the instance https-victim's config/ and
// logs/, and a document root; as daemon each row plants a link to a decoy of
// root's, a FIFO or a huge sparse file there. Then root runs larkinctl check
// or status, or install into the document root: each finishes within
// seconds, says what it refused and where, shows none of the decoy's bytes,
// and leaves every decoy as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kAccount[] = "daemon";
const char kSecret[] = "root's secret\n";

// How long a command of root's may take, however the tree was planted.
constexpr auto kPromptly = std::chrono::seconds(5);

class AccountReadsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(decoys_.path().c_str(), 0700), 0);
    ASSERT_EQ(runProgram({"/bin/chown", "-R", kAccount, home_.path()}).status, 0);
    writeFile(decoys_ / "secret", kSecret);
    ASSERT_EQ(::chmod((decoys_ / "secret").c_str(), 0600), 0);
    ASSERT_EQ(installCore(root_.path(), freeLoopbackPort()).status, 0);
    ASSERT_EQ(asAccount("mkdir \"$H/site\" && echo hello > \"$H/site/index.html\"").status, 0);
    victimPort_ = freeLoopbackPort();
    RunResult made = install("victim", victimPort_, home_ / "site");
    ASSERT_EQ(made.status, 0) << made.err;
    decoysBefore_ = decoySnapshot();
  }

  void TearDown() override { EXPECT_EQ(decoySnapshot(), decoysBefore_); }

  // Runs a bash script as the account; $R is the server root, $D root's
  // decoys, $H the account's home.
  RunResult asAccount(const std::string& script) {
    return runProgram({"/usr/sbin/runuser", "-u", kAccount, "--", "/bin/bash", "-c", script},
                      {{"R", root_.path()}, {"D", decoys_.path()}, {"H", home_.path()}});
  }

  // Runs `argv` as root, bounded in time by timeout(1) so that a hang fails
  // the row instead of the run; `elapsed` receives how long it took.
  RunResult timed(std::vector<std::string> argv, std::chrono::duration<double>* elapsed,
                  const std::map<std::string, std::string>& env = {}) {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "30"});
    auto start = std::chrono::steady_clock::now();
    RunResult r = runProgram(argv, env);
    *elapsed = std::chrono::steady_clock::now() - start;
    return r;
  }

  RunResult install(const std::string& id, int port, const std::string& docRoot,
                    std::chrono::duration<double>* elapsed = nullptr) {
    std::chrono::duration<double> ignored;
    return timed({root_ / "bin/https/httpadmin/bin/install", "-s", id + ".example.com", "-p",
                  std::to_string(port), "-i", id, "-u", kAccount, "-d", docRoot, "-J",
                  "/usr/lib/jvm/default"},
                 elapsed != nullptr ? elapsed : &ignored, {{"OVQS_SERVER_HOME", root_.path()}});
  }

  std::string decoySnapshot() { return ownedTreeState(decoys_.path()); }

  ServerRoot root_;
  TempDir home_;
  TempDir decoys_;
  int victimPort_ = 0;
  std::string decoysBefore_;
};

// What the account plants in place of a file, as a bash command on "$F".
const char kLink[] = "ln -s \"$D/secret\" \"$F\"";
const char kFifo[] = "mkfifo \"$F\"";
const char kHuge[] = "truncate -s 1T \"$F\"";

TEST_F(AccountReadsE2e, CheckAndStatusRefuseWhatTheAccountPlanted) {
  const std::string victim = root_ / "https-victim";
  // Status's first line, which these rows do not judge: another program
  // on the host may take the port of the stopped victim.
  const std::string stopped = "(first line)\n";
  const std::string linkRefused = ": a symbolic link is on the way; links are not followed here\n";
  struct Row {
    std::string file;
    const char* plant;
    std::string command;
    std::string out;
  } rows[] = {
      {"config/server.xml", kLink, "check",
       "https-victim: config/server.xml: not a regular file\n"
       "https-victim: config/server.xml: cannot open " + victim + "/config/server.xml" +
           linkRefused},
      {"config/server.xml", kFifo, "check",
       "https-victim: config/server.xml: not a regular file\n"
       "https-victim: config/server.xml: " + victim +
           "/config/server.xml is a FIFO, not a regular file; not used\n"},
      {"config/server.xml", kHuge, "check",
       "https-victim: config/server.xml: " + victim +
           "/config/server.xml is larger than 16777216 bytes; not read\n"},
      {"logs/errors", kLink, "status",
       stopped + "  logs/errors: cannot open " + victim + "/logs/errors" + linkRefused},
      {"logs/errors", kFifo, "status",
       stopped + "  logs/errors: " + victim +
           "/logs/errors is a FIFO, not a regular file; not used\n"},
      {"logs/errors", kHuge, "status",
       stopped + "  logs/errors: only the last 65536 of its 1099511627776 bytes were read; earlier "
                 "lines are not shown\n"},
  };
  const std::string serverXml = readFile(victim + "/config/server.xml");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " " + row.plant);
    RunResult planted =
        asAccount("F=\"$R/https-victim/" + row.file + "\"; rm -f \"$F\" && " + row.plant);
    ASSERT_EQ(planted.status, 0) << planted.err;
    std::chrono::duration<double> elapsed;
    RunResult r = timed({root_.program("larkinctl"), row.command, "victim"}, &elapsed);
    EXPECT_LT(elapsed, kPromptly);
    EXPECT_EQ(r.status, row.command == "check" ? 1 : 3) << r.err;
    std::string out = r.out;
    if (row.command == "status") {
      EXPECT_TRUE(out.starts_with("https-victim: not running; port ")) << out;
      out.replace(0, out.find('\n'), "(first line)");
    }
    EXPECT_EQ(out, row.out);
    EXPECT_EQ((r.out + r.err).find("root's secret"), std::string::npos);

    RunResult json = timed({root_.program("larkinctl"), row.command, "--json", "victim"}, &elapsed);
    EXPECT_LT(elapsed, kPromptly);
    EXPECT_NE(json.out.find(row.command == "check" ? "\"file\":\"" + row.file + "\""
                                                   : std::string("\"errors_note\":")),
              std::string::npos)
        << json.out;
    EXPECT_EQ((json.out + json.err).find("root's secret"), std::string::npos);

    ASSERT_EQ(asAccount("rm -f \"$R/https-victim/" + row.file + "\"").status, 0);
    if (row.file == "config/server.xml") {
      writeFile(victim + "/config/server.xml", serverXml);
      ASSERT_EQ(runProgram({"/bin/chown", kAccount, victim + "/config/server.xml"}).status, 0);
    }
  }
  RunResult clean = runProgram({root_.program("larkinctl"), "check", "victim"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

TEST_F(AccountReadsE2e, InstallWritesADocumentRootOfTheAccountAsTheAccount) {
  const std::string refusedLink = " for writing (Too many levels of symbolic links)";
  struct Row {
    std::string name;
    std::string plant;  // run as the account in its new document root "$S"
    std::string message;  // what install says; @ stands for the document root
  } rows[] = {
      {"nothing planted", "true", ""},
      {"start page linked to a decoy", "ln -s \"$D/secret\" \"$S/index.html\"",
       "Cannot open file @/index.html" + refusedLink},
      {"document linked to a decoy", "ln -s \"$D/secret\" \"$S/robots.txt\"",
       "Cannot open file @/robots.txt" + refusedLink},
      {"document replaced by a FIFO", "mkfifo \"$S/robots.txt\"",
       "Cannot open file @/robots.txt for writing (@/robots.txt is a FIFO, not a regular file; not "
       "used)"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string site = home_ / ("site" + std::to_string(++n));
    RunResult planted = asAccount("S=\"" + site + "\"; mkdir \"$S\" && " + row.plant);
    ASSERT_EQ(planted.status, 0) << planted.err;
    std::chrono::duration<double> elapsed;
    RunResult r = install("fresh" + std::to_string(n), freeLoopbackPort(), site, &elapsed);
    EXPECT_LT(elapsed, kPromptly);
    std::string message = row.message;
    for (size_t at; (at = message.find('@')) != std::string::npos;) message.replace(at, 1, site);
    if (message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(site + "/robots.txt"),
                readFile(root_ / "bin/https/install/misc/robots.txt"));
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // What was written there was written by the account.
    RunResult owners = runProgram({"/usr/bin/find", site, "-type", "f", "!", "-user", kAccount});
    EXPECT_EQ(owners.out, "");
    EXPECT_EQ((r.out + r.err).find("root's secret"), std::string::npos);
  }
}

}  // namespace
