// larkinctl remove on a server root made by coresetup. A removal killed
// before any of its system calls leaves the instance whole and listed, or
// gone, and the next remove or install of the identifier finishes what it
// left. The server's account, attacking through its own configuration,
// makes root neither archive what the account may not read nor write an
// archive without bound, nor wait.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kStrace[] = "/usr/bin/strace";
// The calls by which remove changes files or takes a lock. Between two of
// them the files stay as they are, so a kill before each meets every state
// a kill can leave. Writes are left out: the archive's only grow the
// unfinished archive, which is locked right after it is made, and how many
// there are varies from run to run.
const char kChangingCalls[] =
    "mkdir,mkdirat,fsync,flock,rename,renameat,renameat2,unlink,unlinkat,rmdir";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RemoveE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = installCore(root_.path(), freeLoopbackPort());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::vector<std::string> ctlArgs(std::vector<std::string> args) {
    args.insert(args.begin(), root_.program("larkinctl"));
    return args;
  }
  RunResult ctl(std::vector<std::string> args) { return runProgram(ctlArgs(std::move(args))); }

  // Creates https-ID, always with the same port, so that each creation
  // makes the same files.
  RunResult install(const std::string& id, const std::string& user) {
    return runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", id + ".example.com", "-p",
                       std::to_string(port_), "-i", id, "-u", user, "-d", root_ / "docs", "-J",
                       "/usr/lib/jvm/default"},
                      {{"OVQS_SERVER_HOME", root_.path()}});
  }

  bool isListed(const std::string& id) {
    RunResult list = ctl({"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    return contains(list.out, "\"id\":\"" + id + "\"");
  }

  // The names in a directory of the root that hold `part`, one a line.
  std::string namesWith(const std::string& dir, const std::string& part) {
    std::set<std::string> found;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / dir, missing)) {
      const std::string name = entry.path().filename();
      if (contains(name, part)) found.insert(dir + "/" + name + "\n");
    }
    std::string names;
    for (const std::string& name : found) names += name;
    return names;
  }
  // What of https-www is in the root outside its archives.
  std::string tracesOfWww() {
    return namesWith(".", "https-www") + namesWith("httpacl", "https-www");
  }

  // The archive "configuration kept in" names in a report.
  static std::string archiveOf(const std::string& out) {
    size_t at = out.find("configuration kept in ");
    if (at == std::string::npos) return "";
    return out.substr(at + 22, out.find('\n', at) - at - 22);
  }

  ServerRoot root_;
  int port_ = freeLoopbackPort();
};

// `larkinctl remove --yes www` under strace, which traces kChangingCalls
// and then does what `extra` asks (-o FILE, -e inject=...).
RunResult tracedRemove(const std::vector<std::string>& ctl, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kStrace, "-e", std::string("trace=") + kChangingCalls};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), ctl.begin(), ctl.end());
  // A sanitized larkinctl cannot look for leaks under ptrace.
  return runProgram(argv, {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
}

// The invocations a kill is tried before, per call, from strace's log:
// every one of a call made up to five times, else the first, the middle and
// the last one, which keeps the sweep to a few seconds.
std::vector<std::pair<std::string, int>> killPoints(const std::string& log) {
  std::map<std::string, int> counts;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find('(') != std::string::npos && !line.starts_with("+++") && !line.starts_with("---"))
      ++counts[line.substr(0, line.find('('))];
  }
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [call, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      if (count <= 5 || n == 1 || n == (count + 1) / 2 || n == count) points.emplace_back(call, n);
    }
  }
  return points;
}

// Every run starts without setup/removed, as the first removal of a root
// does, so that its making is swept too; the calls are counted on an
// instance as install makes it, which each run then meets.
TEST_F(RemoveE2e, KilledBeforeAnyCallItLeavesTheInstanceWholeOrGoneAndTheNextRunFinishes) {
  const std::string inst = root_ / "https-www";
  const std::vector<std::string> remove = ctlArgs({"remove", "--yes", "www"});
  auto freshRoot = [&] {
    ASSERT_EQ(runProgram({"/bin/rm", "-rf", root_ / "setup/removed"}).status, 0);
  };
  ASSERT_EQ(ctl({"remove", "--yes", "--no-archive", "www"}).status, 0);
  ASSERT_EQ(install("www", "nobody").status, 0);
  const std::string whole = treeSnapshot(inst);
  const std::string traces = tracesOfWww();
  ASSERT_TRUE(contains(traces, "httpacl/genwork.https-www.acl")) << traces;
  TempDir log;
  freshRoot();
  RunResult counted = tracedRemove(remove, {"-o", log / "calls"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  const std::vector<std::pair<std::string, int>> points = killPoints(readFile(log / "calls"));
  ASSERT_EQ(install("www", "nobody").status, 0);

  int tried = 0, whileWhole = 0, whileLeftOver = 0;
  for (const auto& [call, n] : points) {
    SCOPED_TRACE("killed before " + call + " #" + std::to_string(n));
    freshRoot();
    const std::string inject = "inject=" + call + ":signal=KILL:when=" + std::to_string(n);
    RunResult killed = tracedRemove(remove, {"-o", "/dev/null", "-e", inject});
    ASSERT_NE(killed.status, 0) << killed.out << killed.err;

    const bool isWhole = fileExists(inst);
    EXPECT_EQ(isListed("https-www"), isWhole);
    if (isWhole) {
      EXPECT_TRUE(treeSnapshot(inst) == whole) << "the instance is not whole";
    }
    const bool hasLeftover = contains(namesWith(".", ".https-www.removing-"), "removing");
    const std::string note = ", left by an interrupted removal of https-www.\n";
    whileWhole += isWhole;
    whileLeftOver += hasLeftover;
    // Without the moved tree to tell of it, nothing of the instance is left.
    if (!isWhole && !hasLeftover) {
      EXPECT_EQ(tracesOfWww(), "");
    }

    // Every other time the instance is gone, install alone must cope.
    if (isWhole || ++tried % 2 == 0) {
      RunResult next = ctl({"remove", "--yes", "www"});
      EXPECT_EQ(next.status, isWhole || hasLeftover ? 0 : 1) << next.out << next.err;
      EXPECT_EQ(contains(next.out, note), hasLeftover) << next.out;
      EXPECT_EQ(tracesOfWww(), "");
      EXPECT_EQ(namesWith("setup/removed", ".https-www."), "");
      RunResult made = install("www", "nobody");
      ASSERT_EQ(made.status, 0) << made.err;
    } else {
      RunResult made = install("www", "nobody");
      ASSERT_EQ(made.status, 0) << made.err;
      EXPECT_EQ(contains(made.err, note), hasLeftover) << made.err;
    }
    EXPECT_EQ(tracesOfWww(), traces);
    EXPECT_TRUE(treeSnapshot(inst) == whole) << "the new instance is not whole";
  }
  RecordProperty("killPoints", static_cast<int>(points.size()));
  // Kills met both sides of the move.
  EXPECT_GT(whileWhole, 5);
  EXPECT_GT(whileLeftOver, 2);
}

// As daemon, the instance's account: a 10 TB sparse file, then 1100 MiB of
// allocated blocks, a FIFO, and links to root's decoys that the account
// cannot read.
TEST_F(RemoveE2e, TheAccountCannotMakeRootArchiveWhatItMayNotReadOrWithoutBound) {
  TempDir decoys;
  writeFile(decoys / "secret", "root's secret\n");
  ASSERT_EQ(::chmod((decoys / "secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(decoys.path().c_str(), 0700), 0);
  ASSERT_EQ(install("victim", "daemon").status, 0);
  const std::string config = root_ / "https-victim/config";
  auto asDaemon = [&](const std::string& script) {
    return runProgram({"/usr/sbin/runuser", "-u", "daemon", "--", "/bin/bash", "-c", script},
                      {{"C", config}, {"D", decoys.path()}});
  };
  RunResult planted = asDaemon(
      "truncate -s 10T \"$C/notes.txt\" && mkfifo \"$C/fifo\" && "
      "ln -s \"$D/secret\" \"$C/secret\" && ln -s \"$D\" \"$C/decoys\" && "
      "fallocate -l 1100M \"$C/big\" && "
      "{ ln \"$D/secret\" \"$C/hard\" 2>/dev/null; test ! -e \"$C/hard\"; }");
  ASSERT_EQ(planted.status, 0) << planted.err;

  auto timedRemove = [&](RunResult* result) {
    auto start = std::chrono::steady_clock::now();
    *result = runProgram(
        {"/usr/bin/timeout", "60", root_.program("larkinctl"), "remove", "--yes", "victim"});
    return std::chrono::steady_clock::now() - start;
  };
  RunResult refused;
  EXPECT_LT(timedRemove(&refused), std::chrono::seconds(20));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "larkinctl: the archive of https-victim would take about 110"))
      << refused.err;
  EXPECT_TRUE(
      contains(refused.err, ", more than the 1024 MiB an archive may take; nothing removed\n"))
      << refused.err;
  EXPECT_TRUE(isListed("https-victim"));

  ASSERT_EQ(asDaemon("rm \"$C/big\"").status, 0);
  RunResult removed;
  EXPECT_LT(timedRemove(&removed), std::chrono::seconds(20));
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fileExists(root_ / "https-victim"));
  const std::string archive = archiveOf(removed.out);
  ASSERT_NE(archive, "") << removed.out;
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  EXPECT_FALSE(contains(readFile(archive), "root's secret"));
  // Type, size, name and link target of each entry.
  RunResult listing = runProgram(
      {"/bin/sh", "-c", "tar -tvf \"$0\" config | awk '{print substr($1, 1, 1), $3, $6, $8}'",
       archive});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, "- 10995116277760 config/notes.txt \n")) << listing.out;
  EXPECT_TRUE(contains(listing.out, "p 0 config/fifo \n")) << listing.out;
  EXPECT_TRUE(contains(listing.out, "l 0 config/secret " + decoys / "secret" + "\n"))
      << listing.out;
  EXPECT_TRUE(contains(listing.out, "l 0 config/decoys " + decoys.path() + "\n")) << listing.out;
  EXPECT_EQ(readFile(decoys / "secret"), "root's secret\n");
  EXPECT_EQ(fileMode(decoys / "secret"), 0600);
}

}  // namespace
