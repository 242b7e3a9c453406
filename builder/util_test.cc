/*
 * Exercises the builder utilities against the real file system, each case in its own TempDir,
 * checking results, error texts, modes and owners one by one. RecordingEnv sits between the
 * owner-changing helpers and the platform. It logs each lchown and whether its path existed at
 * that moment, and it can fail the call on request, so the probe made by checkServerUser and the
 * tree walks are checked by what they did, not only by what they returned. AccountTest and
 * JavaVersionTest give the code a private system root, whose tmp must be empty afterwards.
 * Root-only cases stop at an ASSERT on geteuid; the unprivileged cases run their body as nobody
 * through runAsUser and report failure as a non-zero status.
 */
#include "builder/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/instance_params.h"
#include "tests/testutil.h"

namespace {

// The real platform with a system root inside the test directory, a record of
// the owner changes and, on request, failing owner changes. Owner changes
// that follow links are a defect here: every change must be an lchown.
class RecordingEnv : public PosixEnv {
 public:
  // An empty systemRoot is handed to PosixEnv as is; AccountTest passes its TempDir, so the probe
  // of checkServerUser is looked for under root_/tmp.
  explicit RecordingEnv(const std::string& systemRoot = "") : PosixEnv(systemRoot) {}

  // Marks the call as a test failure, yet still carries it out through PosixEnv, so ownership
  // checks after it see what the real call did.
  int chown(const std::string& path, uid_t uid, gid_t gid) override {
    ADD_FAILURE() << "chown follows links: " << path;
    return PosixEnv::chown(path, uid, gid);
  }
  // The path and its existence are recorded before any forced failure, so a case can show that the
  // probe directory was there when its owner was changed, even when failLchown makes the change
  // return -1 with EPERM.
  int lchown(const std::string& path, uid_t uid, gid_t gid) override {
    chowned.push_back(path);
    chownProbeExisted = fileExists(path);
    if (failLchown) {
      errno = EPERM;
      return -1;
    }
    return PosixEnv::lchown(path, uid, gid);
  }

  // Every path handed to lchown, in call order; the root probe case expects exactly one.
  std::vector<std::string> chowned;
  // fileExists for the latest lchown path, taken before the change; false until the first call.
  bool chownProbeExisted = false;
  // When true, each lchown sets errno to EPERM and returns -1 without touching the file.
  bool failLchown = false;
};

// lstat rather than stat, so for a symbolic link this is the owner of the link itself; the link
// cases rely on that to tell a link from its target.
uid_t ownerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Group of the path itself, with links not followed, as in ownerOf.
gid_t groupOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// Looks the name up through a PosixEnv without a system root; a missing account fails the case and
// yields a default Account instead of stopping it.
Account account(const std::string& name) {
  auto found = PosixEnv().findAccount(name);
  EXPECT_TRUE(found.has_value()) << name;
  return found.value_or(Account{});
}

// Names in the directory, without . and ..; an empty set is how the cases show that every probe or
// scratch file was removed.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A small tree: top/{a.conf, sub/{b.conf, deeper/}}.
void makeTree(const std::string& top) {
  // An ASSERT inside a void helper returns only from makeTree; the calling case goes on, so a
  // failed setup shows up as further failures below.
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((top + "/sub/deeper").c_str(), 0755), 0);
  writeFile(top + "/a.conf", "a");
  writeFile(top + "/sub/b.conf", "b");
}

// Suffixes that, appended to the tree's top, name each of the five items makeTree creates; the
// empty suffix is the top itself.
const std::vector<std::string> kTreeItems = {"", "/a.conf", "/sub", "/sub/b.conf",
                                             "/sub/deeper"};

// The 20000-character path shows that the text is not cut at a fixed buffer size: the whole path
// must come back inside the message.
TEST(FormatError, FillsTheFormatWithoutLengthLimit) {
  EXPECT_EQ(formatError("mkdir %s failed (%s)", "/a/b", "Permission denied"),
            "mkdir /a/b failed (Permission denied)");
  EXPECT_EQ(formatError("%d%%", 5), "5%");
  std::string longPath = "/" + std::string(20000, 'x');
  std::string text = formatError("Cannot open %s for reading (%s)", longPath.c_str(), "E");
  EXPECT_EQ(text, "Cannot open " + longPath + " for reading (E)");
}

// Each value goes through the real shell via printf '%s|'. One word prints the value once followed
// by a single bar; a value split into several words would print several bars, and one the shell
// expanded would print something else. The list covers the empty value, blanks, each kind of
// quote, expansions, globs, a newline and a leading tilde.
TEST(ShellQuote, ValueReachesTheCommandAsOneUnchangedWord) {
  const std::vector<std::string> values = {
      "",           "plain",        "two words",   "it's",      "'",
      "\"double\"", "$HOME ${x}",   "`id`",        "$(id)",     "line\nbreak",
      "a\\b",       "*?[a]",        "; rm -rf x",  "  lead",    "''''",
      "~root",      "/srv/a-b_c.d", "K=v,w:x@y%z+", "#x",       "{a,b}",
  };
  TempDir dir;
  PosixEnv env;
  for (const std::string& value : values) {
    // The redirection target is quoted as well, so the check does not depend on which characters
    // the TempDir path holds.
    std::string out = dir / "out";
    int status = runShellCommand(env, "printf '%s|' " + shellQuote(value) + " > " +
                                          shellQuote(out));
    EXPECT_EQ(status, 0) << value;
    // One word gives exactly one "|".
    EXPECT_EQ(readFile(out), value + "|") << "[" << value << "]";
  }
}

// Worked example of the wrapping: it's becomes 'it', then an escaped quote \', then 's', which the
// shell joins back into it's. ~root is wrapped because, unquoted, a leading tilde would expand to
// that account's home.
TEST(ShellQuote, LeavesPlainWordsAloneAndWrapsTheRestInSingleQuotes) {
  EXPECT_EQ(shellQuote("/srv/larkin-6.1/bin_x"), "/srv/larkin-6.1/bin_x");
  EXPECT_EQ(shellQuote("~root"), "'~root'");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

// The result is the raw wait status: exit 2 comes back as 2 << 8, that is 512, not as 2.
TEST(RunShellCommand, ReturnsTheStatusUnchanged) {
  PosixEnv env;
  EXPECT_EQ(runShellCommand(env, "exit 0"), 0);
  EXPECT_EQ(runShellCommand(env, "exit 2"), 2 << 8);
}

// Each character is placed in the middle of ab and cd. The safe set holds tab and newline, so this
// check does not count them as unsafe.
TEST(HasShellUnsafeChar, EachOfTheTwentyThreeCharactersIsUnsafe) {
  const std::string unsafe = "/ &;`'\"|*!?~<>^()[]{}$\\";
  ASSERT_EQ(unsafe.size(), 23u);
  for (char c : unsafe) {
    EXPECT_TRUE(hasShellUnsafeChar(std::string("ab") + c + "cd")) << c;
  }
  const std::string safe =
      "abcxyzABCXYZ0189.-_:@#%+,=\t\n";
  for (char c : safe) {
    EXPECT_FALSE(hasShellUnsafeChar(std::string("ab") + c + "cd")) << int(c);
  }
  EXPECT_FALSE(hasShellUnsafeChar(""));
  EXPECT_FALSE(hasShellUnsafeChar("https-www.example.com"));
}

TEST(ShortHostName, CutsOnlyWhenTheFirstUnsafeCharacterFollowsTheFirstDot) {
  struct Row {
    std::string name;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"www.example.com", "www.example.com"},
      {"www.exa mple.com", "www"},
      {"www.example.com/x", "www"},
      {"ww w.example.com", "ww w.example.com"},
      {"bad name", "bad name"},
      {"plain", "plain"},
      {".lead ing", ""},
      {"a.b$c.d e", "a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shortHostName(row.name), row.expected) << "[" << row.name << "]";
  }
}

// pathExists goes by stat, so a link counts as its target: a link to a file exists, a dangling
// link does not.
TEST(PathExists, FollowsLinks) {
  TempDir dir;
  PosixEnv env;
  writeFile(dir / "file", "x");
  ASSERT_EQ(::symlink("file", (dir / "good").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(pathExists(env, dir.path()));
  EXPECT_TRUE(pathExists(env, dir / "file"));
  EXPECT_TRUE(pathExists(env, dir / "good"));
  EXPECT_FALSE(pathExists(env, dir / "dangling"));
  EXPECT_FALSE(pathExists(env, dir / "missing"));
}

// With umask 022 set first, a new directory asked for 0777 still ends at 0777, not 0755, and an
// existing 0700 one becomes 0755. A missing parent gives -1 and creates nothing.
TEST(MakeDirMode, GivesExactlyTheModeWhetherNewOrExisting) {
  TempDir dir;
  PosixEnv env;
  umask(022);
  EXPECT_EQ(makeDirMode(env, dir / "new", 0777), 0);
  EXPECT_EQ(fileMode(dir / "new"), 0777);

  ASSERT_EQ(::mkdir((dir / "old").c_str(), 0700), 0);
  EXPECT_EQ(makeDirMode(env, dir / "old", 0755), 0);
  EXPECT_EQ(fileMode(dir / "old"), 0755);

  EXPECT_EQ(makeDirMode(env, dir / "missing/child", 0755), -1);
  EXPECT_FALSE(fileExists(dir / "missing"));
}

// Only the missing levels get 0750; the existing one keeps 0711 and the TempDir keeps 0700. A
// second call on a complete path changes nothing, and a trailing slash still yields the one
// directory.
TEST(MakeDirTree, CreatesMissingLevelsAndLeavesExistingModes) {
  TempDir dir;
  PosixEnv env;
  ASSERT_EQ(::mkdir((dir / "one").c_str(), 0711), 0);
  EXPECT_EQ(makeDirTree(env, dir / "one/two/three", 0750), "");
  EXPECT_EQ(fileMode(dir / "one"), 0711);
  EXPECT_EQ(fileMode(dir / "one/two"), 0750);
  EXPECT_EQ(fileMode(dir / "one/two/three"), 0750);
  EXPECT_EQ(fileMode(dir.path()), 0700);

  EXPECT_EQ(makeDirTree(env, dir / "one/two/three", 0700), "");
  EXPECT_EQ(fileMode(dir / "one/two/three"), 0750);

  EXPECT_EQ(makeDirTree(env, dir / "slash/", 0755), "");
  EXPECT_EQ(fileMode(dir / "slash"), 0755);
}

// Making directories under a regular file fails at dir/file/b with ENOTDIR. The text names that
// prefix, nothing is created below the file, and a fresh path under a missing directory is then
// still built level by level.
TEST(MakeDirTree, StopsAtTheFirstPrefixThatCannotBeMade) {
  TempDir dir;
  PosixEnv env;
  writeFile(dir / "file", "");
  std::string err = makeDirTree(env, dir / "file/b/c", 0755);
  EXPECT_EQ(err, "mkdir " + (dir / "file/b") + " failed (Not a directory)");
  EXPECT_FALSE(fileExists(dir / "file/b"));
  // A caller that words the failure itself finds the cause in errno.
  errno = 0;
  const std::string again = makeDirTree(env, dir / "file/b/c", 0755);
  // Saved before any assertion runs, so later library calls cannot replace the value being
  // checked.
  const int cause = errno;
  EXPECT_EQ(again, err);
  EXPECT_EQ(cause, ENOTDIR);
  EXPECT_EQ(makeDirTree(env, dir / "made/b", 0755), "");
  EXPECT_TRUE(fileExists(dir / "made/b"));
}

// Components of 100 characters are appended until the path passes 5000 characters. The prefix that
// fails is not fixed, so only the start of the text and its ENAMETOOLONG ending are checked.
TEST(MakeDirTree, RefusesOverlongPathsWithItsMessage) {
  TempDir dir;
  PosixEnv env;
  std::string path = dir.path();
  while (path.size() < 5000) path += "/" + std::string(100, 'd');
  std::string err = makeDirTree(env, path, 0755);
  ASSERT_EQ(err.rfind("mkdir " + dir.path() + "/", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - std::string(" failed (File name too long)").size()),
            " failed (File name too long)");
}

// copy() joins both names to the fixture's TempDir. makeDecoy returns fileState of a 0640 file, so
// a case can show that the file was neither written nor given another mode.
class CopyFileModeTest : public ::testing::Test {
 protected:
  std::string copy(const std::string& from, const std::string& to, mode_t mode) {
    return copyFileMode(env_, dir_ / from, dir_ / to, mode);
  }
  // A file outside what is written, with its own mode, and its state.
  std::string makeDecoy() {
    writeFile(dir_ / "decoy", "precious\n");
    EXPECT_EQ(::chmod((dir_ / "decoy").c_str(), 0640), 0);
    return fileState(dir_ / "decoy");
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
  }
  TempDir dir_;
  PosixEnv env_;
};

// The content runs through 0..250 repeatedly and then 5000 NULs, 8000 bytes in all, so a copy that
// stopped at a NUL or after one buffer would not match. With umask 077 the requested 0666 still
// gives 0644, because copyFileMode sets the umask to 022 and leaves it there, as the read-back
// shows.
TEST_F(CopyFileModeTest, CopiesTheWholeFileWithTheModeLessUmask) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>(i % 251);
  content += std::string(5000, '\0');
  writeFile(dir_ / "src", content);
  umask(077);
  EXPECT_EQ(copy("src", "dst", 0666), "");
  EXPECT_EQ(readFile(dir_ / "dst"), content);
  EXPECT_EQ(fileMode(dir_ / "dst"), 0644);
  // umask can be read only by setting it; the second call puts the value back.
  mode_t now = umask(0);
  umask(now);
  EXPECT_EQ(now, 022u);

  EXPECT_EQ(copy("src", "dst600", 0600), "");
  EXPECT_EQ(fileMode(dir_ / "dst600"), 0600);
}

// A zero-byte source still creates the destination.
TEST_F(CopyFileModeTest, EmptyFileGivesEmptyDestination) {
  writeFile(dir_ / "empty", "");
  EXPECT_EQ(copy("empty", "dst", 0644), "");
  EXPECT_TRUE(fileExists(dir_ / "dst"));
  EXPECT_EQ(readFile(dir_ / "dst"), "");
}

// An existing destination is truncated in place: the shorter content replaces the old one and the
// 0604 mode stays, so the requested 0600 applies only to a new file.
TEST_F(CopyFileModeTest, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  writeFile(dir_ / "src", "new");
  writeFile(dir_ / "dst", "much longer old content");
  ASSERT_EQ(::chmod((dir_ / "dst").c_str(), 0604), 0);
  EXPECT_EQ(copy("src", "dst", 0600), "");
  EXPECT_EQ(readFile(dir_ / "dst"), "new");
  EXPECT_EQ(fileMode(dir_ / "dst"), 0604);
}

// Each row pairs a failure with its exact text: a missing source, a directory and a FIFO refused
// as not regular, a destination under a missing directory, and /dev/full, where the open succeeds
// but the write fails with ENOSPC. The first three leave no destination.
TEST_F(CopyFileModeTest, ReportsEachFailureWithItsText) {
  writeFile(dir_ / "src", "x");
  ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  struct Row {
    std::string from;
    std::string to;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {dir_ / "missing", dir_ / "d1",
       "Cannot open " + (dir_ / "missing") + " for reading (No such file or directory)"},
      {dir_ / "dir", dir_ / "d2", (dir_ / "dir") + " is not a regular file"},
      {dir_ / "fifo", dir_ / "d3", (dir_ / "fifo") + " is not a regular file"},
      {dir_ / "src", dir_ / "nodir/d4",
       "Cannot open file " + (dir_ / "nodir/d4") + " for writing (No such file or directory)"},
      {dir_ / "src", "/dev/full",
       "Error writing to file /dev/full from copy of " + (dir_ / "src") +
           " (No space left on device)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(copyFileMode(env_, row.from, row.to, 0644), row.expected);
  }
  EXPECT_FALSE(fileExists(dir_ / "d1"));
  EXPECT_FALSE(fileExists(dir_ / "d2"));
  EXPECT_FALSE(fileExists(dir_ / "d3"));
}

// A system root whose /tmp anyone may write to, as the real one.
class AccountTest : public ::testing::Test {
 protected:
  // chmod repeats the modes because mkdir's are reduced by the umask; the sticky 01777 tmp under a
  // 0755 root lets nobody reach tmp and write to it in the unprivileged cases.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(tmp().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  }
  std::string tmp() const { return root_ / "tmp"; }

  TempDir root_;
  // Declared after root_, so it is built from an already created TempDir path.
  RecordingEnv env_{root_.path()};
};

// A link to an existing file and a dangling link both fail with ELOOP before anything is written:
// the decoy keeps its content and mode, and the dangling link's target is never created.
TEST_F(CopyFileModeTest, LinkAtTheDestinationIsRefusedAndNothingIsWritten) {
  writeFile(dir_ / "src", "new");
  const std::string decoy = makeDecoy();
  link(dir_ / "decoy", "to-decoy");
  link(dir_ / "newfile", "dangling");
  for (const std::string name : {"to-decoy", "dangling"}) {
    EXPECT_EQ(copy("src", name, 0644), "Cannot open file " + (dir_ / name) +
                                           " for writing (Too many levels of symbolic links)");
  }
  EXPECT_EQ(fileState(dir_ / "decoy"), decoy);
  EXPECT_FALSE(fileExists(dir_ / "newfile"));
}

// The same text comes back as root and as nobody, so the refusal of an unknown account does not
// depend on privilege.
TEST_F(AccountTest, UnknownUserIsRefusedWithOrWithoutRoot) {
  const std::string expected =
      "The server can't find user no-such-user, please create it.";
  EXPECT_EQ(checkServerUser(env_, "no-such-user"), expected);
  int status = runAsUser("nobody", [&] {
    return checkServerUser(env_, "no-such-user") == expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// As root the check makes one probe under tmp, named trychown. plus a non-empty suffix, changes
// its owner exactly once while it exists, and removes it, leaving tmp empty.
TEST_F(AccountTest, RootProbesWithAPrivateDirectoryAndRemovesIt) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  EXPECT_EQ(checkServerUser(env_, "nobody"), "");
  ASSERT_EQ(env_.chowned.size(), 1u);
  EXPECT_TRUE(env_.chownProbeExisted);
  const std::string prefix = tmp() + "/trychown.";
  EXPECT_EQ(env_.chowned[0].rfind(prefix, 0), 0u) << env_.chowned[0];
  EXPECT_GT(env_.chowned[0].size(), prefix.size());
  EXPECT_TRUE(entriesOf(tmp()).empty());
}

// A forced EPERM on the probe gives the refusal text, and the probe is still removed.
TEST_F(AccountTest, RootIsRefusedWhenTheOwnerChangeFails) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  env_.failLchown = true;
  EXPECT_EQ(checkServerUser(env_, "daemon"),
            "The system will not allow you to use that user. Please select or create another.");
  EXPECT_TRUE(entriesOf(tmp()).empty());
}

// A system root without tmp leaves no place for a probe; the account is then accepted with no
// owner change, even though owner changes would fail.
TEST_F(AccountTest, RootAcceptsWhenNoProbeCanBeMade) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  RecordingEnv noTmp(root_ / "elsewhere");
  noTmp.failLchown = true;
  EXPECT_EQ(checkServerUser(noTmp, "daemon"), "");
  EXPECT_TRUE(noTmp.chowned.empty());
}

// Without root no probe is made: a known account is accepted, tmp stays empty and nothing is
// recorded.
TEST_F(AccountTest, NonRootAcceptsAKnownUserWithoutProbing) {
  int status = runAsUser("nobody", [&] {
    if (checkServerUser(env_, "daemon") != "") return 1;
    if (!entriesOf(tmp()).empty()) return 2;
    return env_.chowned.empty() ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// Every item, the top included, gets both the uid and the gid of daemon.
TEST_F(AccountTest, ChownTreeChangesEveryItemChildrenFirst) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  Account daemon = account("daemon");
  EXPECT_EQ(chownTree(env_, top, daemon.uid, daemon.gid), 0);
  for (const std::string& item : kTreeItems) {
    EXPECT_EQ(ownerOf(top + item), daemon.uid) << item;
    EXPECT_EQ(groupOf(top + item), daemon.gid) << item;
  }
}

// Relative and empty paths are refused without changing anything, even though tree would resolve
// from the working directory set by chdir; that directory is restored before the owner checks.
TEST_F(AccountTest, ChownTreeRefusesRelativeAndMissingPaths) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  Account daemon = account("daemon");
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  EXPECT_EQ(chownTree(env_, "tree", daemon.uid, daemon.gid), -1);
  EXPECT_EQ(chownTree(env_, "", daemon.uid, daemon.gid), -1);
  EXPECT_EQ(chownTree(env_, root_ / "missing", daemon.uid, daemon.gid), -1);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  for (const std::string& item : kTreeItems) EXPECT_EQ(ownerOf(top + item), 0u) << item;
}

// A 128-character name changes owner and a 129-character one stays root's, while the walk still
// returns 0 and the top still changes.
TEST_F(AccountTest, ChownTreeSkipsNamesLongerThan128) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  std::string fits = top + "/" + std::string(128, 'f');
  std::string tooLong = top + "/" + std::string(129, 'l');
  writeFile(fits, "");
  writeFile(tooLong, "");
  Account daemon = account("daemon");
  EXPECT_EQ(chownTree(env_, top, daemon.uid, daemon.gid), 0);
  EXPECT_EQ(ownerOf(fits), daemon.uid);
  EXPECT_EQ(ownerOf(tooLong), 0u);
  EXPECT_EQ(ownerOf(top), daemon.uid);
}

// A link to a file and a link to a directory outside the tree change owner themselves and neither
// target does; RecordingEnv also fails the case on any chown call.
TEST_F(AccountTest, ChownTreeNeverHandsOverALinkTarget) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  std::string outsideDir = root_ / "outside";
  ASSERT_EQ(::mkdir(outsideDir.c_str(), 0755), 0);
  writeFile(outsideDir + "/secret", "s");
  ASSERT_EQ(::symlink((outsideDir + "/secret").c_str(), (top + "/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(outsideDir.c_str(), (top + "/dirlink").c_str()), 0);
  Account daemon = account("daemon");
  EXPECT_EQ(chownTree(env_, top, daemon.uid, daemon.gid), 0);
  EXPECT_EQ(ownerOf(top + "/filelink"), daemon.uid);
  EXPECT_EQ(ownerOf(top + "/dirlink"), daemon.uid);
  EXPECT_EQ(ownerOf(outsideDir), 0u);
  EXPECT_EQ(ownerOf(outsideDir + "/secret"), 0u);
}

// With every lchown failing the result is -1, so the ids passed never take effect.
TEST_F(AccountTest, ChownTreeReturnsTheResultOfTheLastChange) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  env_.failLchown = true;
  EXPECT_EQ(chownTree(env_, top, 1, 1), -1);
}

// Only the top is made nobody's, through a plain PosixEnv. As nobody, handing the tree to daemon
// gives -1. Handing it to nobody gives 0 although the root-owned children fail: the top is changed
// last and only that last change is reported.
TEST_F(AccountTest, ChownTreeAsNonRootFailsForOtherAccounts) {
  std::string top = root_ / "tree";
  makeTree(top);
  Account nobody = account("nobody");
  Account daemon = account("daemon");
  ASSERT_EQ(PosixEnv().chown(top, nobody.uid, nobody.gid), 0);
  int status = runAsUser("nobody", [&] {
    if (chownTree(env_, top, daemon.uid, daemon.gid) != -1) return 1;
    return chownTree(env_, top, nobody.uid, nobody.gid) == 0 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ownerOf(top), nobody.uid);
}

// An unknown account gives the lookup text and changes nothing; a known one takes every item. The
// walk's -1 on a missing path is not passed on.
TEST_F(AccountTest, ChownTreeToUserHandsOverTheWholeTreeAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  EXPECT_EQ(chownTreeToUser(env_, "no-such-user", top),
            "Could not get system info about user no-such-user");
  EXPECT_EQ(ownerOf(top), 0u);
  EXPECT_EQ(chownTreeToUser(env_, "nobody", top), "");
  Account nobody = account("nobody");
  for (const std::string& item : kTreeItems) EXPECT_EQ(ownerOf(top + item), nobody.uid) << item;
  // The walk's own result does not matter to the caller.
  EXPECT_EQ(chownTreeToUser(env_, "nobody", root_ / "missing"), "");
}

// Only the named path changes; its child and its parent keep root. A missing path gives the
// ownership text with errno's message and trailing dots.
TEST_F(AccountTest, ChownToUserChangesOnlyThePath) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::string top = root_ / "tree";
  makeTree(top);
  EXPECT_EQ(chownToUser(env_, "daemon", top + "/sub"), "");
  EXPECT_EQ(ownerOf(top + "/sub"), account("daemon").uid);
  EXPECT_EQ(ownerOf(top + "/sub/b.conf"), 0u);
  EXPECT_EQ(ownerOf(top), 0u);
  EXPECT_EQ(chownToUser(env_, "no-such-user", top),
            "Could not get system info about user no-such-user");
  EXPECT_EQ(chownToUser(env_, "daemon", root_ / "missing"),
            "Could not change ownership of " + (root_ / "missing") +
                " (No such file or directory)...");
}

// Without root all four calls report success and do nothing, even for an unknown account or a
// missing path; every item stays root's.
TEST_F(AccountTest, OwnerChangesDoNothingWithoutRoot) {
  std::string top = root_ / "tree";
  makeTree(top);
  int status = runAsUser("nobody", [&] {
    if (chownTreeToUser(env_, "daemon", top) != "") return 1;
    if (chownTreeToUser(env_, "no-such-user", top) != "") return 2;
    if (chownToUser(env_, "daemon", top) != "") return 3;
    return chownToUser(env_, "no-such-user", root_ / "missing") == "" ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  for (const std::string& item : kTreeItems) EXPECT_EQ(ownerOf(top + item), 0u) << item;
}

// The modes are exact, not reduced by the umask: 0700 for the top and both subdirectories, 0600
// for both files.
TEST(ChmodConfigTree, GivesFiles0600AndDirectories0700) {
  TempDir dir;
  std::string top = dir / "config";
  makeTree(top);
  EXPECT_EQ(chmodConfigTree(top), 0);
  EXPECT_EQ(fileMode(top), 0700);
  EXPECT_EQ(fileMode(top + "/sub"), 0700);
  EXPECT_EQ(fileMode(top + "/sub/deeper"), 0700);
  EXPECT_EQ(fileMode(top + "/a.conf"), 0600);
  EXPECT_EQ(fileMode(top + "/sub/b.conf"), 0600);
}

// For a dangling link, a link to a file and a link to a directory, a fresh tree gets the link
// under sub and the walk must return non-zero. Afterwards the decoy file and directory keep their
// modes. A missing top also gives non-zero.
TEST(ChmodConfigTree, AnyLinkStopsTheWalkAndItsTargetKeepsItsMode) {
  TempDir dir;
  writeFile(dir / "decoy", "precious\n");
  ASSERT_EQ(::chmod((dir / "decoy").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "decoydir").c_str(), 0755), 0);
  const std::string decoy = fileState(dir / "decoy");
  // Each target gets its own TempDir, so what a walk did to one tree cannot affect the next.
  for (const std::string& target : std::vector<std::string>{"nowhere", dir / "decoy", dir / "decoydir"}) {
    TempDir config;
    std::string top = config / "config";
    makeTree(top);
    ASSERT_EQ(::symlink(target.c_str(), (top + "/sub/link").c_str()), 0);
    EXPECT_NE(chmodConfigTree(top), 0) << target;
  }
  EXPECT_EQ(fileState(dir / "decoy"), decoy);
  EXPECT_EQ(fileMode(dir / "decoydir"), 0755);
  EXPECT_NE(chmodConfigTree(dir / "missing"), 0);
}

// Called directly with a null stat, so the answer rests on the type and the path: FTW_F and FTW_D
// set 0600 and 0700, FTW_DNR and FTW_NS give -1, and a missing path fails the mode change.
TEST(ChmodConfigItem, AnswersByType) {
  TempDir dir;
  writeFile(dir / "f", "");
  EXPECT_EQ(chmodConfigItem((dir / "f").c_str(), nullptr, FTW_F), 0);
  EXPECT_EQ(fileMode(dir / "f"), 0600);
  EXPECT_EQ(chmodConfigItem(dir.path().c_str(), nullptr, FTW_D), 0);
  EXPECT_EQ(fileMode(dir.path()), 0700);
  EXPECT_EQ(chmodConfigItem((dir / "f").c_str(), nullptr, FTW_DNR), -1);
  EXPECT_EQ(chmodConfigItem((dir / "f").c_str(), nullptr, FTW_NS), -1);
  EXPECT_EQ(chmodConfigItem((dir / "missing").c_str(), nullptr, FTW_F), -1);
  // An item that became a link after the walk looked at it.
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
  // The link is passed as FTW_F; the call must give -1, and the target, set to 0644 just before,
  // must keep that mode.
  EXPECT_EQ(chmodConfigItem((dir / "link").c_str(), nullptr, FTW_F), -1);
  EXPECT_EQ(fileMode(dir / "f"), 0644);
}

// A directory holding only a dot file is not empty; a regular file and a missing path both give
// false.
TEST(IsDirectoryEmpty, OnlyAnOpenableDirectoryWithoutEntries) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "hidden").c_str(), 0755), 0);
  writeFile(dir / "hidden/.dot", "");
  writeFile(dir / "file", "");
  EXPECT_TRUE(isDirectoryEmpty(dir / "empty"));
  EXPECT_FALSE(isDirectoryEmpty(dir / "hidden"));
  EXPECT_FALSE(isDirectoryEmpty(dir.path()));
  EXPECT_FALSE(isDirectoryEmpty(dir / "file"));
  EXPECT_FALSE(isDirectoryEmpty(dir / "missing"));
}

// Fake Java homes whose runtime prints a chosen banner on standard error.
class JavaVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((root_ / "tmp").c_str(), 01777), 0); }

  // The fake java exits 9 unless called with -version, then writes the banner to standard error
  // through a quoted here-document, so the banner is not expanded. The banner must end in a
  // newline for EOF to stand on a line of its own.
  std::string makeJavaHome(const std::string& name, const std::string& banner) {
    std::string home = root_ / name;
    EXPECT_EQ(makeDirTree(env_, home + "/jre/bin", 0755), "");
    std::string script = home + "/jre/bin/java";
    writeFile(script, "#!/bin/sh\n[ \"$1\" = -version ] || exit 9\ncat >&2 <<'EOF'\n" +
                          banner + "EOF\n");
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return home;
  }

  TempDir root_;
  PosixEnv env_{root_.path()};
};

TEST_F(JavaVersionTest, AcceptsFrom141Update03) {
  struct Row {
    std::string version;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"1.4.1_03", true}, {"1.4.2", true},     {"1.5.0", true},     {"1.4.1_10", true},
      {"2.0.0", true},    {"1.4.1_02", false}, {"1.4.1", false},    {"1.3.1_08", false},
      {"1.4.0_99", false}, {"0.9.9_99", false}, {"1.3.9", false},
  };
  for (const Row& row : rows) {
    std::string home = makeJavaHome("jdk" + row.version,
                                    "java version \"" + row.version + "\"\n"
                                    "Java(TM) 2 Runtime Environment, Standard Edition\n");
    EXPECT_EQ(checkJavaVersion(env_, home), row.accepted) << row.version;
  }
  EXPECT_TRUE(entriesOf(root_ / "tmp").empty());
}

// The first line with three dotted numbers decides: 1.4 is passed over, 1.5.0 accepts, and the
// later 1.3.0 is ignored. An openjdk version 17.0.2 banner is refused, and so is an empty one.
TEST_F(JavaVersionTest, FirstLineWithThreeNumbersDecides) {
  EXPECT_TRUE(checkJavaVersion(env_, makeJavaHome("a",
                                                  "Picked up JAVA_OPTIONS\n"
                                                  "java version \"1.4\"\n"
                                                  "java version \"1.5.0\"\n"
                                                  "java version \"1.3.0\"\n")));
  EXPECT_FALSE(checkJavaVersion(env_, makeJavaHome("b", "openjdk version \"17.0.2\"\n")));
  EXPECT_FALSE(checkJavaVersion(env_, makeJavaHome("c", "")));
}

// The home holds a blank, both kinds of quote and a command substitution. The runtime must still
// be found and run, and no file named pwned may appear in the root or the working directory.
TEST_F(JavaVersionTest, HomeWithBlankAndQuotesIsRunAsGiven) {
  std::string home = makeJavaHome("my java's \"home\" $(touch pwned)",
                                  "java version \"1.4.2_01\"\n");
  EXPECT_TRUE(checkJavaVersion(env_, home));
  EXPECT_FALSE(fileExists(root_ / "pwned"));
  EXPECT_FALSE(fileExists("pwned"));
  EXPECT_TRUE(entriesOf(root_ / "tmp").empty());
}

// An empty home and one without a runtime are refused and leave tmp empty. With a system root that
// lacks tmp, even an acceptable runtime is refused.
TEST_F(JavaVersionTest, MissingRuntimeOrHomeIsRefused) {
  EXPECT_FALSE(checkJavaVersion(env_, ""));
  EXPECT_FALSE(checkJavaVersion(env_, root_ / "nojava"));
  EXPECT_TRUE(entriesOf(root_ / "tmp").empty());
  PosixEnv noTmp(root_ / "elsewhere");
  EXPECT_FALSE(checkJavaVersion(noTmp, makeJavaHome("d", "java version \"1.5.0\"\n")));
}

// Runs of colons act as one separator, and each slot takes the next field in turn, whether
// selected or not, but only a selected slot keeps it. Worked rows: {1,0,1,0,0} with 6:1:2:3:4
// gives {6,0,2,0,0}. In :::7 the 7 goes to the first slot; in 6::2 the 2 falls to the unselected
// second slot, so the third keeps 1. x:12abc gives 0 and 12, read as leading numbers.
// installedVersions never changes.
TEST(ParseComponentVersions, ReplacesOnlySelectedSlotsByFieldPosition) {
  struct Row {
    std::array<int, kPackageCount> selected;
    const char* list;
    std::array<int, kPackageCount> expected;
  };
  const std::vector<Row> rows = {
      {{1, 0, 1, 0, 0}, "6:1:2:3:4", {6, 0, 2, 0, 0}},
      {{1, 0, 1, 0, 0}, "6::2", {6, 0, 1, 0, 0}},
      {{1, 1, 1, 1, 1}, "6:1:2:3:4:5:6", {6, 1, 2, 3, 4}},
      {{1, 1, 1, 1, 1}, ":::7", {7, 1, 1, 1, 1}},
      {{1, 1, 1, 0, 0}, "6", {6, 1, 1, 0, 0}},
      {{1, 1, 1, 0, 0}, "", {1, 1, 1, 0, 0}},
      {{1, 1, 0, 0, 0}, "x:12abc", {0, 12, 0, 0, 0}},
      {{1, 1, 0, 0, 0}, nullptr, {1, 1, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    InstanceParams params;
    params.selectedVersions = row.selected;
    params.installedVersions = {9, 9, 9, 9, 9};
    parseComponentVersions(params, row.list);
    EXPECT_EQ(params.selectedVersions, row.expected) << (row.list ? row.list : "(null)");
    EXPECT_EQ(params.installedVersions, (std::array<int, kPackageCount>{9, 9, 9, 9, 9}));
  }
}

// A missing file and an empty one both give 0 and clear the stale text. Content with an embedded
// NUL comes back at its full 21 bytes. A directory opens but cannot be read, giving -2 and an
// empty text.
TEST(ReadWholeFile, ResultTellsMissingEmptyUnreadableAndContent) {
  TempDir dir;
  PosixEnv env;
  std::string text = "stale";
  EXPECT_EQ(readWholeFile(env, dir / "missing", &text), 0);
  EXPECT_EQ(text, "");

  writeFile(dir / "empty", "");
  text = "stale";
  EXPECT_EQ(readWholeFile(env, dir / "empty", &text), 0);
  EXPECT_EQ(text, "");

  // The length is given explicitly because the literal holds a NUL, which would otherwise cut the
  // string short.
  const std::string content("6:0:0:1:0:\nwith\0nul\n", 21);
  writeFile(dir / "pkg", content);
  EXPECT_EQ(readWholeFile(env, dir / "pkg", &text), 21);
  EXPECT_EQ(text, content);

  EXPECT_EQ(readWholeFile(env, dir.path(), &text), -2);
  EXPECT_EQ(text, "");
}

// The 0755 parent lets nobody reach the file, and 0600 on a file nobody does not own makes the
// open fail; -1 is expected with the text left empty.
TEST(ReadWholeFile, UnopenableFileGivesMinusOne) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  writeFile(dir / "secret", "root only");
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  PosixEnv env;
  int status = runAsUser("nobody", [&] {
    std::string text;
    return readWholeFile(env, dir / "secret", &text) == -1 && text.empty() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
