// larkinctl backups on a server root made by coresetup. A restore killed
// before any call that changes a file leaves, once the next command has
// run, the old or the new live files, an undo tag that brings the old ones
// back, and a catalogue whose every tag has its copies. Tags keep their
// numbers through pruning; diff answers in its exit status; a large file
// comes back byte for byte; a failed read and a full disk leave the store
// as it was; a snapshot of unchanged files makes no tag; the stored limits
// are kept.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

const char kStrace[] = "/usr/bin/strace";
// The calls by which a restore changes what a name in the instance or in
// httpacl holds. Files are written under temporary names and renamed into
// place, so between two of these calls no name changes content: a kill
// before each meets every state a kill can leave. The syncs only order
// those changes; they are swept where strace can aim at them.
const char kChangingCalls[] =
    "rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,ftruncate,fsync,fdatasync";
const char kAcl[] = "httpacl/generated.https-www.acl";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Names of a file map whose contents differ between the two, for messages.
std::string differingNames(const std::map<std::string, std::string>& a,
                           const std::map<std::string, std::string>& b) {
  std::set<std::string> names;
  for (const auto& [name, text] : a) {
    auto other = b.find(name);
    if (other == b.end() || other->second != text) names.insert(name);
  }
  for (const auto& [name, text] : b) {
    if (a.count(name) == 0) names.insert(name);
  }
  std::string list;
  for (const std::string& name : names) list += " " + name;
  return list;
}

class BackupsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = installCore(root_.path(), freeLoopbackPort());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::vector<std::string> backupsArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), {root_.program("larkinctl"), "backups", "www"});
    return args;
  }
  RunResult backups(std::vector<std::string> args) { return runProgram(backupsArgs(std::move(args))); }

  // `expression` over `list --json` (the document is `d`), by Python's parser.
  std::string listed(const std::string& expression) {
    RunResult list = backups({"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::string value = fromJson(list.out, expression);
    if (value.ends_with('\n')) value.pop_back();
    return value;
  }
  std::string tagNumbers() { return listed("' '.join(str(t['number']) for t in d['tags'])"); }
  long creationTag() {
    return std::stol(listed("max(t['number'] for t in d['tags'] if t['creation'])"));
  }
  long newestTag() { return std::stol(listed("d['tags'][-1]['number']")); }
  // Tag number, file and version of every tag member whose copy is missing.
  std::string membersWithoutCopy() {
    return listed(
        "[(t['number'], f['name'], f['version']) for t in d['tags'] for f in t['files'] "
        "if f['version'] not in [c['version'] for g in d['files'] if g['name'] == f['name'] "
        "for c in g['copies']]]");
  }

  std::string inInstance(const std::string& relative) const { return root_ / ("https-www/" + relative); }
  std::string storeState() { return ownedTreeState(inInstance("conf_bk")); }

  // Writes a live configuration file as its owner, the server account, would have.
  void writeLive(const std::string& name, const std::string& text) {
    const std::string path = inInstance("config/" + name);
    writeFile(path, text);
    struct stat config;
    ASSERT_EQ(::stat(inInstance("config").c_str(), &config), 0);
    ASSERT_EQ(::chown(path.c_str(), config.st_uid, config.st_gid), 0);
  }
  void appendLive(const std::string& name, const std::string& text) {
    writeLive(name, readFile(inInstance("config/" + name)) + text);
  }

  // Every file of config/ but the hidden ones, and the instance's ACL.
  std::map<std::string, std::string> liveFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(inInstance("config"))) {
      const std::string name = entry.path().filename();
      if (!name.starts_with(".")) files["config/" + name] = readFile(entry.path());
    }
    files[kAcl] = readFile(root_ / kAcl);
    return files;
  }

  ServerRoot root_;
};

// One changing call of a traced run, with what strace's -P could select it
// by: the paths of its descriptors and the names it passes.
struct TracedCall {
  std::string pid;
  std::string name;
  std::vector<std::string> paths;
  std::string line;
};

// The calls of a log written with -f -y, in the order they were made. Paths
// holding the process id (temporary names) differ from run to run and are
// left out.
std::vector<TracedCall> tracedCalls(const std::string& log) {
  std::vector<TracedCall> calls;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    size_t gap = line.find(' ');
    size_t start = line.find_first_not_of(' ', gap);
    size_t paren = line.find('(', start);
    if (gap == std::string::npos || start == std::string::npos || paren == std::string::npos) continue;
    TracedCall call{line.substr(0, gap), line.substr(start, paren - start), {}, line};
    if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
      continue;
    for (size_t k = paren; k < line.size(); ++k) {
      size_t close = std::string::npos;
      if (line[k] == '<' && k > 0 && std::isdigit(static_cast<unsigned char>(line[k - 1]))) {
        close = line.find('>', k);
      } else if (line[k] == '"') {
        close = line.find('"', k + 1);
      }
      if (close == std::string::npos) continue;
      std::string path = line.substr(k + 1, close - k - 1);
      if (!contains(path, call.pid)) call.paths.push_back(path);
      k = close;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// How strace is made to stop exactly before one call: inject=CALL with
// when=N counts the calls that match `path` (all when empty) in each
// process on its own, and kills every process at its N-th.
struct KillPoint {
  std::string call;
  std::string path;
  int when = 0;
  std::string line;
  std::string group;  // process (by order of appearance) and call
};

// The kill point of calls[target]: the first way of counting under which
// no process reaches the count before it. nullopt when there is none.
std::optional<KillPoint> killPointOf(const std::vector<TracedCall>& calls, size_t target) {
  const TracedCall& aim = calls[target];
  std::vector<std::string> ways = {""};
  ways.insert(ways.end(), aim.paths.begin(), aim.paths.end());
  for (const std::string& way : ways) {
    auto matches = [&](const TracedCall& call) {
      return call.name == aim.name &&
             (way.empty() || std::find(call.paths.begin(), call.paths.end(), way) != call.paths.end());
    };
    std::map<std::string, int> counts;
    for (size_t i = 0; i < target; ++i) {
      if (matches(calls[i])) ++counts[calls[i].pid];
    }
    const int when = counts[aim.pid] + 1;
    bool isFirst = true;
    for (const auto& [pid, count] : counts) isFirst = isFirst && (pid == aim.pid || count < when);
    if (isFirst) return KillPoint{aim.name, way, when, aim.line, ""};
  }
  return std::nullopt;
}

// The kill points of a counted run, sampled per process and call: every
// one of a call made up to five times, else the first, the middle and the
// last. `unreachable` receives the changing calls no kill point can stop.
std::vector<KillPoint> sampledKillPoints(const std::string& log, std::string* unreachable) {
  const std::vector<TracedCall> calls = tracedCalls(log);
  std::vector<std::string> pids;
  std::map<std::string, std::vector<KillPoint>> groups;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (std::find(pids.begin(), pids.end(), calls[i].pid) == pids.end()) pids.push_back(calls[i].pid);
    std::optional<KillPoint> point = killPointOf(calls, i);
    const bool isSync = calls[i].name == "fsync" || calls[i].name == "fdatasync";
    if (!point) {
      if (!isSync) *unreachable += calls[i].line + "\n";
      continue;
    }
    const size_t process = std::find(pids.begin(), pids.end(), calls[i].pid) - pids.begin();
    point->group = "process " + std::to_string(process) + " " + calls[i].name;
    groups[point->group].push_back(*point);
  }
  std::vector<KillPoint> sampled;
  for (const auto& [group, points] : groups) {
    const size_t count = points.size();
    for (size_t n = 1; n <= count; ++n) {
      if (count <= 5 || n == 1 || n == (count + 1) / 2 || n == count) sampled.push_back(points[n - 1]);
    }
  }
  return sampled;
}

// `larkinctl backups www ...` under strace, following the child that works
// as the account, tracing kChangingCalls, then what `extra` asks.
RunResult traced(const std::vector<std::string>& ctl, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kStrace, "-f", "-y", "-e", std::string("trace=") + kChangingCalls};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), ctl.begin(), ctl.end());
  // A sanitized larkinctl cannot look for leaks under ptrace.
  return runProgram(argv, {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
}

// The live files are edited so that they equal no tag (the ACL included,
// which root writes), then the creation tag is restored, killed before each
// sampled changing call. Every run starts from a copy of the same instance
// and ACL files.
TEST_F(BackupsE2e, RestoreKilledBeforeAnyChangingCallEndsOldOrNewOnceFinished) {
  const std::string inst = inInstance("");
  const std::map<std::string, std::string> created = liveFiles();
  appendLive("obj.conf", "# edited after the creation\n");
  appendLive("server.xml", "<!-- edited after the creation -->\n");
  appendLive("tessel.conf", "# edited after the creation\n");
  writeFile(root_ / kAcl, readFile(root_ / kAcl) + "# edited after the creation\n");
  const std::map<std::string, std::string> old = liveFiles();
  const std::string tag = std::to_string(creationTag());

  TempDir saved;
  ASSERT_EQ(::chmod(saved.path().c_str(), 0755), 0);
  ASSERT_EQ(runProgram({"/bin/cp", "-a", inst, root_ / "httpacl/genwork.https-www.acl", root_ / kAcl,
                        saved.path()})
                .status,
            0);
  auto reset = [&] {
    RunResult r = runProgram({"/bin/sh", "-c",
                              "rm -rf \"$1\" && cp -a \"$0/https-www\" \"$1\" && "
                              "cp -a \"$0/genwork.https-www.acl\" \"$0/generated.https-www.acl\" \"$2\"",
                              saved.path(), inst, root_ / "httpacl"});
    ASSERT_EQ(r.status, 0) << r.err;
  };

  const std::vector<std::string> restore = backupsArgs({"restore", tag});
  TempDir log;
  RunResult counted = traced(restore, {"-o", log / "calls"});
  ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
  const std::map<std::string, std::string> restored = liveFiles();
  ASSERT_EQ(differingNames(restored, created), "");
  ASSERT_EQ(differingNames(old, restored),
            " config/obj.conf config/server.xml config/tessel.conf " + std::string(kAcl));
  std::string unreachable;
  const std::vector<KillPoint> points = sampledKillPoints(readFile(log / "calls"), &unreachable);
  EXPECT_EQ(unreachable, "") << "changing calls no kill can stop before";

  std::set<std::string> groups;
  int whileOld = 0, whileNew = 0, withJournal = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE("killed before " + point.line + " (when=" + std::to_string(point.when) + ")");
    reset();
    std::vector<std::string> extra = {"-o", "/dev/null"};
    if (!point.path.empty()) extra.insert(extra.end(), {"-P", point.path});
    extra.insert(extra.end(),
                 {"-e", "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.when)});
    RunResult killed = traced(restore, extra);
    ASSERT_NE(killed.status, 0) << "the kill did not happen: " << killed.out << killed.err;
    groups.insert(point.group);

    const bool hasJournal = fileExists(inInstance("conf_bk/restore.journal"));
    withJournal += hasJournal;
    if (!hasJournal) {
      const std::map<std::string, std::string> live = liveFiles();
      EXPECT_TRUE(live == old || live == restored)
          << "neither old nor new; against the old:" << differingNames(live, old)
          << "; against the new:" << differingNames(live, restored);
    }

    RunResult next = backups({"list"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(fileExists(inInstance("conf_bk/restore.journal")));
    EXPECT_EQ(contains(next.err, "larkinctl: https-www: finished an interrupted restore of tag " + tag +
                                     "; the files before it are tag "),
              hasJournal)
        << next.err;
    const std::map<std::string, std::string> live = liveFiles();
    const bool isNew = live == restored;
    EXPECT_TRUE(isNew || live == old) << "neither old nor new; against the old:" << differingNames(live, old)
                                      << "; against the new:" << differingNames(live, restored);
    if (hasJournal) {
      EXPECT_TRUE(isNew) << "a journal was written, yet the old files are back";
    }
    EXPECT_EQ(membersWithoutCopy(), "[]");
    if (isNew) {
      ++whileNew;
      const std::string last = listed("d['restored'] and (d['restored']['tag'], d['restored']['undo'])");
      ASSERT_TRUE(last.starts_with("(" + tag + ", ")) << last;
      const std::string undo = last.substr(tag.size() + 3, last.size() - tag.size() - 4);
      RunResult back = backups({"restore", undo});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(differingNames(liveFiles(), old), "") << "the undo tag " << undo << " is not the old files";
    } else {
      ++whileOld;
    }
  }
  RecordProperty("killPoints", static_cast<int>(points.size()));
  // The sweep met the undo tag's making, the journal's replay by the
  // account and root's writing of the ACL, and both ends.
  EXPECT_GE(groups.size(), 5u);
  EXPECT_GT(whileOld, 2);
  EXPECT_GT(whileNew, 2);
  EXPECT_GT(withJournal, 2);
}

// The numbers listed before and after a prune, and what it says.
TEST_F(BackupsE2e, PruningKeepsTheNumbersOfTheTagsItKeeps) {
  struct Row {
    std::string option;
    std::function<std::string(long usedKiB)> value;
  };
  const std::vector<Row> rows = {
      {"--keep", [](long) { return std::string("3"); }},
      {"--quota", [](long used) { return std::to_string(used / 2); }},
  };
  const std::string original = readFile(inInstance("config/obj.conf"));
  int edits = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    // Tags of their own copies, so that every removed tag frees space.
    for (int k = 0; k < 4; ++k) {
      writeLive("obj.conf", original + std::string(30000, static_cast<char>('a' + ++edits % 26)) + "\n");
      ASSERT_EQ(backups({"snapshot"}).status, 0);
    }
    const std::string before = tagNumbers();
    RunResult limits = backups({"limits"});
    const size_t at = limits.out.find("used: ");
    ASSERT_NE(at, std::string::npos) << limits.out;
    const std::string value = row.value(std::stol(limits.out.substr(at + 6)));

    RunResult pruned = backups({"prune", row.option, value});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    const std::string after = tagNumbers();
    ASSERT_TRUE(before.ends_with(" " + after)) << before << " -> " << after;
    const long kept = std::count(after.begin(), after.end(), ' ') + 1;
    const long removed = std::count(before.begin(), before.end(), ' ') + 1 - kept;
    EXPECT_GT(removed, 0);
    if (row.option == "--keep") {
      EXPECT_EQ(kept, 3);
    }
    EXPECT_EQ(pruned.out, "https-www: " + std::to_string(removed) + " tags removed, " +
                              std::to_string(kept) + " kept\n");
    EXPECT_EQ(membersWithoutCopy(), "[]");
    EXPECT_EQ(listed("d['limits']"), "{'keep': 0, 'quota': 0}") << "a one-off prune stores no limit";

    const std::string gone = before.substr(0, before.find(' '));
    RunResult noTag = backups({"diff", gone});
    EXPECT_EQ(noTag.status, 2);
    EXPECT_TRUE(contains(noTag.err, "no tag " + gone)) << noTag.err;
    // A number is never given twice.
    const long newest = std::stol(after.substr(after.rfind(' ') + 1));
    writeLive("obj.conf", original);
    EXPECT_EQ(backups({"snapshot"}).out, "https-www: tag " + std::to_string(newest + 1) + " made\n");
  }
}

// Rows run in order on one instance, each on what the rows before left.
TEST_F(BackupsE2e, DiffExitsZeroWhenEqualOneWhenDifferentTwoOnError) {
  const long creation = creationTag();
  const std::string c = std::to_string(creation);
  const std::string first = std::to_string(creation + 1);
  const std::string second = std::to_string(creation + 2);
  const std::string policy = readFile(inInstance("config/server.policy"));
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> tags;
    int status;
    std::vector<std::string> shown;  // parts of the output; none: it is empty
  };
  const std::vector<Row> rows = {
      {"config files no tag holds are added", [] {}, {}, 1,
       {"--- /dev/null\n+++ login.conf (live)\n", "--- /dev/null\n+++ server.policy (live)\n",
        "--- /dev/null\n+++ obj.conf.clfilter (live)\n"}},
      {"equal after a snapshot", [&] { ASSERT_EQ(backups({"snapshot"}).status, 0); }, {}, 0, {}},
      {"the same tag named", [] {}, {first}, 0, {}},
      {"a changed file", [&] { appendLive("obj.conf", "# changed\n"); }, {}, 1,
       {"--- obj.conf (tag " + first + ")\n+++ obj.conf (live)\n", "\n+# changed\n"}},
      {"a removed file",
       [&] {
         ASSERT_EQ(backups({"snapshot"}).status, 0);
         ASSERT_EQ(::unlink(inInstance("config/server.policy").c_str()), 0);
       },
       {}, 1, {"--- server.policy (tag " + second + ")\n+++ /dev/null\n"}},
      {"two tags that differ", [&] { writeLive("server.policy", policy); }, {first, second}, 1,
       {"--- obj.conf (tag " + first + ")\n+++ obj.conf (tag " + second + ")\n", "\n+# changed\n"}},
      {"a tag and itself", [] {}, {second, second}, 0, {}},
      {"the creation tag and a later one", [] {}, {c, first}, 1,
       {"--- /dev/null\n+++ login.conf (tag " + first + ")\n"}},
      {"right after a restore the base is the restored tag",
       [&] {
         RunResult restored = backups({"restore", first});
         ASSERT_EQ(restored.status, 0) << restored.err;
         // The live files are the newest tag, which is then the undo tag.
         ASSERT_TRUE(contains(restored.out, "the files before it are tag " + second + "\n")) << restored.out;
       },
       {}, 0, {}},
      {"the undo tag against the live files", [] {}, {second}, 1,
       {"--- obj.conf (tag " + second + ")\n+++ obj.conf (live)\n", "\n-# changed\n"}},
      {"no such tag", [] {}, {"999"}, 2, {}},
      {"one of two tags missing", [] {}, {first, "999"}, 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), row.tags.begin(), row.tags.end());
    RunResult diff = backups(args);
    EXPECT_EQ(diff.status, row.status) << diff.out << diff.err;
    if (row.shown.empty()) {
      EXPECT_EQ(diff.out, "");
    }
    for (const std::string& part : row.shown) EXPECT_TRUE(contains(diff.out, part)) << diff.out;
    if (row.status == 2) {
      EXPECT_TRUE(contains(diff.err, "no tag 999")) << diff.err;
    }
  }
}

TEST_F(BackupsE2e, AFortyMebibyteFileComesBackByteForByte) {
  std::string big;
  big.reserve(41 << 20);
  for (unsigned n = 0; big.size() < (40u << 20); ++n) {
    big += "application/x-larkin-" + std::to_string(n * 2654435761u) + "\texts=x" + std::to_string(n) + "\n";
  }
  big.resize(40 << 20);
  writeLive("mime.types", big);
  RunResult made = backups({"snapshot", "-m", "large mime.types"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string tag = std::to_string(newestTag());
  EXPECT_EQ(made.out, "https-www: tag " + tag + " made\n");
  EXPECT_EQ(listed("max(c['size'] for f in d['files'] if f['name'] == 'mime.types' for c in f['copies'])"),
            std::to_string(40 << 20));

  writeLive("mime.types", "text/plain txt\n");
  RunResult restored = backups({"restore", tag});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(readFile(inInstance("config/mime.types")) == big) << "mime.types did not come back whole";
  EXPECT_EQ(backups({"diff", tag}).status, 0);
}

// Both rows change obj.conf and mime.types, so that a snapshot has copies
// to make, and make it fail while it reads or writes them.
TEST_F(BackupsE2e, AFailedReadOrAFullDiskNamesTheFileAndLeavesTheStoreAsItWas) {
  appendLive("obj.conf", "# changed\n");
  writeLive("mime.types", std::string(2 << 20, 'm'));
  const std::string liveObj = std::filesystem::canonical(inInstance("config/obj.conf"));
  TempDir work;
  ASSERT_EQ(runProgram({"/bin/cp", "-a", inInstance(""), work / "instance"}).status, 0);
  struct Row {
    std::string name;
    std::function<void(RunResult*, std::string* before, std::string* after)> run;
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {"read error",
       [&](RunResult* result, std::string* before, std::string* after) {
         *before = storeState();
         std::vector<std::string> argv = {kStrace, "-f", "-o", work / "reads", "-e", "trace=read", "-P", liveObj,
                                          "-e", "inject=read:error=EIO"};
         const std::vector<std::string> snapshot = backupsArgs({"snapshot"});
         argv.insert(argv.end(), snapshot.begin(), snapshot.end());
         *result = runProgram(argv, {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
         *after = storeState();
         EXPECT_TRUE(contains(readFile(work / "reads"), "(INJECTED)")) << "no read failed";
       },
       {"https-www/config/obj.conf", "Input/output error"}},
      {"full disk",
       [&](RunResult* result, std::string* before, std::string* after) {
         // The instance on a tmpfs of a private mount namespace, filled but
         // for less than the copy of mime.types needs; what happens there is
         // handed out through files.
         const std::string inst = inInstance("");
         int status = runInChild([&] {
           if (::unshare(CLONE_NEWNS) != 0 ||
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", inst.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
             return 10;
           }
           RunResult copy = runProgram({"/bin/sh", "-c", "cp -a \"$0/.\" \"$1\"", work / "instance", inst});
           if (copy.status != 0) return 11;
           struct statvfs fs;
           if (::statvfs(inst.c_str(), &fs) != 0) return 12;
           const long long left = static_cast<long long>(fs.f_bavail) * fs.f_frsize - (1 << 20);
           if (runProgram({"/usr/bin/fallocate", "-l", std::to_string(left), inst + "/filler"}).status != 0)
             return 13;
           writeFile(work / "before", storeState());
           RunResult r = backups({"snapshot"});
           writeFile(work / "after", storeState());
           writeFile(work / "status", std::to_string(r.status));
           writeFile(work / "err", r.err);
           return 0;
         });
         ASSERT_EQ(status, 0) << "cannot put the instance on a small tmpfs";
         result->status = std::stoi(readFile(work / "status"));
         result->err = readFile(work / "err");
         *before = readFile(work / "before");
         *after = readFile(work / "after");
       },
       {"mime.types", "No space left on device"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult result;
    std::string before, after;
    row.run(&result, &before, &after);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    for (const std::string& part : row.said) EXPECT_TRUE(contains(result.err, part)) << result.err;
    EXPECT_NE(before, "");
    EXPECT_EQ(after, before) << "the store changed";
  }
}

TEST_F(BackupsE2e, ASnapshotOfUnchangedFilesMakesNoTagUnlessForced) {
  const std::string n = std::to_string(creationTag() + 1);
  const std::string unchanged = "https-www: nothing changed since tag " + n;
  struct Row {
    std::vector<std::string> options;
    std::string said;
    std::string comment;  // of the newest tag afterwards
    bool isStoreKept;
  };
  const std::vector<Row> rows = {
      {{}, "https-www: tag " + n + " made\n", "", false},
      {{}, unchanged + "; no tag made\n", "", true},
      {{"-m", "checked"}, unchanged + "; the comment was added to it\n", "checked", false},
      {{"-m", "again"}, unchanged + "; the comment was added to it\n", "checked; again", false},
      {{"--force"}, "https-www: tag " + std::to_string(std::stol(n) + 1) + " made\n", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.said);
    const std::string store = storeState();
    const std::string tags = tagNumbers();
    std::vector<std::string> args = {"snapshot"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    RunResult r = backups(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.said);
    EXPECT_EQ(listed("d['tags'][-1]['comment']"), row.comment);
    EXPECT_EQ(tagNumbers() == tags, contains(row.said, "nothing changed"));
    if (row.isStoreKept) {
      EXPECT_EQ(storeState(), store) << "a snapshot that made no tag changed the store";
    }
  }
}

// Rows run in order; each sets limits and then reads them back both ways.
TEST_F(BackupsE2e, LimitsAreStoredReadBackAndPruneAtOnce) {
  for (int k = 0; k < 2; ++k) {
    appendLive("obj.conf", "# edit " + std::to_string(k) + "\n");
    ASSERT_EQ(backups({"snapshot"}).status, 0);
  }
  const long newest = newestTag();
  auto numbersFrom = [&](long from) {
    std::string text;
    for (long t = from; t <= newest; ++t) text += (text.empty() ? "" : " ") + std::to_string(t);
    return text;
  };
  struct Row {
    std::vector<std::string> set;
    std::string said;
    std::string shown;  // `limits` without its "used:" line
    std::string json;
    std::string tags;
  };
  const std::vector<Row> rows = {
      {{}, "", "keep: none\nquota: none\n", "{'keep': 0, 'quota': 0}", numbersFrom(1)},
      {{"--keep", "3", "--quota", "900"},
       "https-www: limits set; " + std::to_string(newest - 3) + " tags removed\n",
       "keep: 3\nquota: 900 KiB\n", "{'keep': 3, 'quota': 900}", numbersFrom(newest - 2)},
      {{"--quota", "5000"}, "https-www: limits set; 0 tags removed\n", "keep: 3\nquota: 5000 KiB\n",
       "{'keep': 3, 'quota': 5000}", numbersFrom(newest - 2)},
      {{"--keep", "0", "--quota", "0"}, "https-www: limits set; 0 tags removed\n", "keep: none\nquota: none\n",
       "{'keep': 0, 'quota': 0}", numbersFrom(newest - 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    if (!row.set.empty()) {
      std::vector<std::string> args = {"limits"};
      args.insert(args.end(), row.set.begin(), row.set.end());
      RunResult set = backups(args);
      EXPECT_EQ(set.status, 0) << set.err;
      EXPECT_EQ(set.out, row.said);
    }
    RunResult shown = backups({"limits"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(row.shown + "used: ") && shown.out.ends_with(" KiB\n")) << shown.out;
    EXPECT_EQ(listed("d['limits']"), row.json);
    EXPECT_EQ(tagNumbers(), row.tags);
  }
  EXPECT_EQ(backups({"limits", "--keep", "x"}).status, 2);
  EXPECT_EQ(backups({"limits", "--size", "3"}).status, 2);
}

// A journal left by a restore killed while it wrote the files (as written
// by hand here, in its documented form) is finished by `check`, and so by
// the instance's restart script, which checks before it stops anything; a
// journal cut short is rolled back to its undo tag instead.
TEST_F(BackupsE2e, CheckAndTheRestartScriptFinishOrRollBackAPendingRestore) {
  const long tag = creationTag();
  const std::string tagged = readFile(inInstance("config/obj.conf"));
  appendLive("obj.conf", "# before\n");
  ASSERT_EQ(backups({"snapshot", "-m", "before"}).status, 0);
  const long undo = newestTag();
  const std::string before = readFile(inInstance("config/obj.conf"));
  auto field = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
  auto plantJournal = [&](const std::string& end) {
    const std::string journal = "larkinctl restore journal 1\ntag " + std::to_string(tag) + " undo " +
                                std::to_string(undo) + "\n" + field("2") + field("https-www/config/obj.conf") +
                                field("https-www/conf_bk/obj.conf") + field(tagged) + end;
    const std::string path = inInstance("conf_bk/restore.journal");
    writeFile(path, journal);
    struct stat store;
    ASSERT_EQ(::stat(inInstance("conf_bk").c_str(), &store), 0);
    ASSERT_EQ(::chown(path.c_str(), store.st_uid, store.st_gid), 0);
  };
  const std::string finished = "larkinctl: https-www: finished an interrupted restore of tag " +
                               std::to_string(tag) + "; the files before it are tag " + std::to_string(undo) + "\n";
  struct Row {
    std::string how;
    std::vector<std::string> run;
    std::string end;  // the journal's last field
    std::string note;
    std::string objConf;
    std::string last;  // conf_bk/restore.last afterwards
  } rows[] = {
      {"check", {root_.program("larkinctl"), "check", "www"}, field("end"), finished, tagged,
       "tag " + std::to_string(tag) + " undo " + std::to_string(undo) + "\n"},
      {"restart", {inInstance("restart")}, field("end"), finished, tagged,
       "tag " + std::to_string(tag) + " undo " + std::to_string(undo) + "\n"},
      {"cut", {root_.program("larkinctl"), "check", "www"}, "",
       "larkinctl: https-www: an interrupted restore of tag " + std::to_string(tag) +
           " could not be finished; the files before it, tag " + std::to_string(undo) + ", were put back\n",
       before, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    writeLive("obj.conf", before + "# half done\n");
    (void)::unlink(inInstance("conf_bk/restore.last").c_str());
    plantJournal(row.end);
    RunResult run = runProgram(row.run);
    EXPECT_TRUE(contains(run.err, row.note)) << run.err;
    EXPECT_EQ(readFile(inInstance("config/obj.conf")), row.objConf);
    EXPECT_FALSE(fileExists(inInstance("conf_bk/restore.journal")));
    EXPECT_EQ(fileExists(inInstance("conf_bk/restore.last")) ? readFile(inInstance("conf_bk/restore.last")) : "",
              row.last);
    (void)runProgram({inInstance("stop")});
  }
}

// The account writes the journal: it cannot make root put more into the
// server root's httpacl directory than any configuration file may hold.
TEST_F(BackupsE2e, AJournalCannotMakeRootWriteAnOversizedAclFile) {
  const std::string acl = readFile(root_ / kAcl);
  auto field = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
  const std::string huge((64 << 20) + 1, 'x');
  const std::string path = inInstance("conf_bk/restore.journal");
  writeFile(path, "larkinctl restore journal 1\ntag " + std::to_string(creationTag()) + " undo " +
                      std::to_string(newestTag()) + "\n" + field("1") + field(kAcl) + field(huge) + field("end"));
  struct stat store;
  ASSERT_EQ(::stat(inInstance("conf_bk").c_str(), &store), 0);
  ASSERT_EQ(::chown(path.c_str(), store.st_uid, store.st_gid), 0);
  RunResult list = backups({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_TRUE(contains(list.err, "refused to write " + root_ / "httpacl/generated.https-www.acl" +
                                     ": larger than 67108864 bytes"))
      << list.err;
  EXPECT_EQ(readFile(root_ / kAcl), acl);
  EXPECT_TRUE(fileExists(path));
}

}  // namespace
