/*
 * Tests the removal archive. It covers the name formats and the matcher for unfinished names, then
 * archives end to end on a fixture. The fixture builds a server root whose instance holds a file,
 * a FIFO and a symbolic link to a file outside the root. The cases check the archive's listing and
 * modes, and that the size estimate is never below the real archive. Others check refusal before
 * anything is made, tar stopped mid-stream, reading as the configuration's owner, cleanup after a
 * failed tar, refusal of archive directories others could change, and the sweep of unfinished
 * archives.
 */
#include "larkinctl/removal_archive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/testutil.h"

namespace {

constexpr std::time_t kNoon = 1767268800;  // 2026-01-01T12:00:00Z

// A server root with setup/ and the instance https-www, whose config/ holds
// a file, a FIFO and a link to a decoy outside the root.
class RemovalArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    inst_ = root_ + "/https-www";
    // The empty entry creates root_ itself first. The order matters, as each mkdir needs its
    // parent to exist.
    for (const char* sub : {"", "/setup", "/https-www", "/https-www/config", "/https-www/conf_bk",
                            "/https-www/logs"}) {
      ASSERT_EQ(::mkdir((root_ + sub).c_str(), 0755), 0) << sub;
    }
    writeFile(inst_ + "/config/obj.conf", "<Object name=\"default\">\n</Object>\n");
    writeFile(inst_ + "/conf_bk/backups.conf", "backups.conf:Version 3.0\n\n");
    // logs/ lies outside config/ and conf_bk/, so its absence from the listing shows that only
    // those two are archived.
    writeFile(inst_ + "/logs/errors", "not archived\n");
    ASSERT_EQ(::mkfifo((inst_ + "/config/fifo").c_str(), 0600), 0);
    writeFile(dir_ / "decoy", kDecoy);
    // The link's target lies outside the root; since the link is archived as a link, the target's
    // bytes must never appear in an archive.
    ASSERT_EQ(::symlink((dir_ / "decoy").c_str(), (inst_ + "/config/link").c_str()), 0);
  }

  TreeDir instance() {
    TreeDir dir;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_TRUE(TreeDir::open(inst_, &dir).ok());
    return dir;
  }

  // archiveInstance at kNoon; `*path` the archive.
  Status archive(std::string* path, ArchiveBounds bounds = {}) {
    ArchiveJob job;
    job.root = root_;
    job.id = "https-www";
    job.time = kNoon;
    job.pid = ::getpid();
    job.bounds = bounds;
    return archiveInstance(instance(), job, stderr, path);
  }

  // What `tar -tv` lists of the archive, one "TYPE NAME" line per entry.
  static std::string listing(const std::string& path) {
    // awk keeps the first letter of the mode, which is the entry type, and fields 6 to 8: the name
    // and, for a link, the arrow and target. Other entries leave the last two fields empty, hence
    // the two trailing spaces in the expected listings.
    std::string command = "tar -tvf '" + path + "' | awk '{print substr($1, 1, 1), $6, $7, $8}'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char line[512];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) text += line;
    // A failing tar or awk gives a nonzero pclose status and fails the test.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return text;
  }

  static constexpr char kDecoy[] = "decoy bytes that no archive holds\n";
  TempDir dir_;
  std::string root_;
  std::string inst_;
};

TEST(RemovalArchiveNames, ArchivesCountUpAndUnfinishedOnesBelongToOneIdentifier) {
  EXPECT_EQ(archiveFileName("https-www", kNoon, 1), "https-www-20260101T120000Z.tar");
  EXPECT_EQ(archiveFileName("https-www", kNoon, 2), "https-www-20260101T120000Z.2.tar");
  EXPECT_EQ(unfinishedArchiveName("https-www", 42), ".https-www.archiving-42");
  EXPECT_EQ(removedArchiveDir("/srv/larkin"), "/srv/larkin/setup/removed");
  const struct {
    std::string name;
    bool isOfWww;
  } rows[] = {
      {".https-www.archiving-42", true},   {".https-www.archiving-", false},
      {".https-www.archiving-4x", false},  {".https-www2.archiving-42", false},
      {"https-www.archiving-42", false},   {"https-www-20260101T120000Z.tar", false},
  };
  // Only the exact prefix for https-www followed by one or more digits matches. A bare prefix, a
  // non-digit, another id that starts the same, a missing leading dot and a finished archive's
  // name all fail.
  for (const auto& row : rows) {
    EXPECT_EQ(isUnfinishedArchiveOf(row.name, "https-www"), row.isOfWww) << row.name;
  }
}

TEST_F(RemovalArchive, HoldsTheConfigurationAsItIsAndNamesNeverCollide) {
  std::string first, second;
  ASSERT_TRUE(archive(&first).ok());
  // Both archives are made for the same second, kNoon, so the second finds the first name taken
  // and gets the .2 name.
  ASSERT_TRUE(archive(&second).ok());
  EXPECT_EQ(first, root_ + "/setup/removed/https-www-20260101T120000Z.tar");
  EXPECT_EQ(second, root_ + "/setup/removed/https-www-20260101T120000Z.2.tar");
  EXPECT_EQ(fileMode(root_ + "/setup/removed"), 0700);
  EXPECT_EQ(fileMode(first), 0600);
  // Entries come in name order from --sort=name; the FIFO is type p, and the link is type l with
  // its target shown.
  EXPECT_EQ(listing(first),
            "d config/  \n"
            "p config/fifo  \n"
            "l config/link -> " + dir_ / "decoy" + "\n"
            "- config/obj.conf  \n"
            "d conf_bk/  \n"
            "- conf_bk/backups.conf  \n");
  // The decoy's bytes are absent, so the link was not followed.
  EXPECT_EQ(readFile(first).find(kDecoy), std::string::npos);
  // The tree did not change between the two runs, so the archives must match byte for byte.
  EXPECT_EQ(readFile(first), readFile(second));
  // Nothing but the two archives: no unfinished one is left.
  std::vector<std::string> names;
  TreeDir removed;
  ASSERT_TRUE(TreeDir::open(root_ + "/setup/removed", &removed).ok());
  ASSERT_TRUE(removed.list("", &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"https-www-20260101T120000Z.2.tar",
                                             "https-www-20260101T120000Z.tar"}));
}

// The estimate is what the refusal before anything is made rests on: never
// below what tar writes, and a sparse file counts by what it holds.
TEST_F(RemovalArchive, EstimateCoversWhatTarWritesAndCountsASparseFileByItsData) {
  FileDescriptor sparse(::open((inst_ + "/config/notes.txt").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(sparse.isOpen());
  // A file of 10 TiB apparent size holding four bytes at 5 TiB. It allocates almost nothing, which
  // is what the estimate and tar --sparse both count.
  ASSERT_EQ(::ftruncate(sparse.get(), off_t{10} << 40), 0);
  ASSERT_EQ(::pwrite(sparse.get(), "data", 4, off_t{5} << 40), 4);
  // A 150-byte name does not fit the header's hundred bytes, so the estimate must add the
  // long-name overhead for it.
  writeFile(inst_ + "/conf_bk/" + std::string(150, 'n'), std::string(100000, 'x'));
  uint64_t estimate = 0;
  ASSERT_TRUE(estimateArchiveSize(instance(), {"config", "conf_bk"}, &estimate).ok());
  std::string path;
  ASSERT_TRUE(archive(&path).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(estimate, static_cast<uint64_t>(st.st_size));
  // Both stay under a mebibyte. Counting the sparse file by its apparent size would have put them
  // far beyond.
  EXPECT_LT(estimate, uint64_t{1} << 20);
  EXPECT_LT(st.st_size, 1 << 20);
}

TEST_F(RemovalArchive, RefusesAnArchiveOverTheBoundsBeforeMakingAnything) {
  writeFile(inst_ + "/config/big", std::string(300000, 'x'));
  // About 310 KiB, whatever blocks the file system adds.
  const struct {
    ArchiveBounds bounds;
    int code;
    std::string why;
  } rows[] = {
      {{200000, 0}, EFBIG, ", more than the 196 KiB an archive may take"},
      {{kArchiveLimit, uint64_t{1} << 50}, ENOSPC, " free, of which 1073741824 MiB is kept free"},
  };
  // The first row's cap of 200000 bytes prints as 196 KiB (195.3 rounded up) and gives EFBIG. In
  // the second row a margin of 1 << 50 exceeds any free space, so room is 0 and the result is
  // ENOSPC; that margin prints as 1073741824 MiB. The estimate of about 310 KiB makes both
  // messages read "about 3…".
  for (const auto& row : rows) {
    std::string path;
    Status status = archive(&path, row.bounds);
    const std::string& err = status.message;
    EXPECT_EQ(status.code, row.code) << err;
    EXPECT_TRUE(err.starts_with("the archive of https-www would take about 3")) << err;
    EXPECT_TRUE(err.ends_with(row.why)) << err;
    // The refusal comes before anything is made, so not even the removed directory exists.
    EXPECT_FALSE(fileExists(root_ + "/setup/removed")) << row.why;
  }
}

// The account changes its files between the estimate and tar's run: the
// copy itself stops at the bound.
TEST_F(RemovalArchive, StopsTarOnceItsOutputPassesTheBound) {
  writeFile(inst_ + "/config/big", std::string(300000, 'x'));
  TempDir out;
  FileDescriptor file(::open((out / "archive").c_str(), O_WRONLY | O_CREAT, 0600));
  // The running account itself, so the test needs no root.
  TreeAccount self{::geteuid(), ::getegid()};
  // A bound of 100000 is below the roughly 300000 bytes tar emits. The copy refuses the first
  // chunk that would pass it, and 100000 bytes print as 98 KiB (97.7 rounded up).
  Status status = copyTarAsAccount(instance(), self, {"config"}, 100000, file.get(), stderr);
  EXPECT_EQ(status.code, EFBIG);
  EXPECT_EQ(status.message,
            "the archive of " + inst_ + " grew past 98 KiB, the most it may take; tar was stopped");
  struct stat st;
  ASSERT_EQ(::stat((out / "archive").c_str(), &st), 0);
  // Only chunks that fit within the bound were written, so the file cannot exceed it.
  EXPECT_LE(st.st_size, 100000);
}

// tar reads as the account that owns config/: a file there that only root
// may read makes the archive fail instead of reaching it.
TEST_F(RemovalArchive, TarReadsAsTheAccountThatOwnsTheConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  writeFile(inst_ + "/config/root-only", kDecoy);
  ASSERT_EQ(::chmod((inst_ + "/config/root-only").c_str(), 0600), 0);
  // With both parts owned by the unprivileged account, configurationOwner picks that account
  // rather than root.
  for (const char* part : {"/config", "/conf_bk"}) {
    ASSERT_EQ(::chown((inst_ + part).c_str(), nobody->pw_uid, nobody->pw_gid), 0) << part;
  }
  std::string path;
  // tar exits with status 2 when it cannot read a file. The failure also removes the directory
  // that was made for the archive.
  EXPECT_EQ(archive(&path).message, "tar could not archive " + inst_ + " (exit status 2)");
  EXPECT_FALSE(fileExists(root_ + "/setup/removed"));
}

TEST_F(RemovalArchive, AFailedTarLeavesNoArchive) {
  // PATH names a directory that does not exist, so tar cannot be found. The child in
  // copyTarAsAccount then returns 127.
  ScopedEnv path("PATH", dir_ / "no-programs");
  std::string archivePath;
  EXPECT_EQ(archive(&archivePath).message,
            "tar could not archive " + inst_ + " (exit status 127)");
  // A failure leaves the path unassigned.
  EXPECT_EQ(archivePath, "");
  // The directory made for it goes too.
  EXPECT_FALSE(fileExists(root_ + "/setup/removed"));
}

TEST_F(RemovalArchive, RefusesAnArchiveDirectoryOthersCouldChange) {
  const std::string removed = root_ + "/setup/removed";
  const struct {
    std::string name;
    std::function<void()> make;
    int code;
    std::string error;
  } rows[] = {
      {"link", [&] { ::symlink((dir_ / "elsewhere").c_str(), removed.c_str()); }, ELOOP,
       removed + " is a symbolic link, not a directory; not used"},
      {"writable", [&] { ::mkdir(removed.c_str(), 0777), ::chmod(removed.c_str(), 0777); }, EPERM,
       removed + " is writable by others; not used"},
      {"foreign", [&] { ::mkdir(removed.c_str(), 0700), ::chown(removed.c_str(), 1, 1); }, EPERM,
       removed + " belongs to uid 1, not to this account; not used"},
  };
  // The link row points removed at this directory. At the end it must still be empty, so nothing
  // was written through the link.
  ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0700), 0);
  for (const auto& row : rows) {
    // Only root can hand the directory to uid 1, so the foreign row runs only as root.
    if (row.name == "foreign" && ::geteuid() != 0) continue;
    row.make();
    std::string path;
    Status status = archive(&path);
    EXPECT_EQ(status.message, row.error) << row.name;
    EXPECT_EQ(status.code, row.code) << row.name;
    EXPECT_EQ(path, "") << row.name;
    // remove deletes the link or the empty directory, so the next row starts with no removed
    // directory.
    std::remove(removed.c_str());
  }
  std::vector<std::string> names;
  TreeDir elsewhere;
  ASSERT_TRUE(TreeDir::open(dir_ / "elsewhere", &elsewhere).ok());
  ASSERT_TRUE(elsewhere.list("", &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(RemovalArchive, SweepRemovesUnfinishedArchivesThatNoLiveRunHolds) {
  const std::string removed = root_ + "/setup/removed";
  ASSERT_EQ(::mkdir(removed.c_str(), 0700), 0);
  for (const char* name : {".https-www.archiving-1", ".https-www.archiving-2",
                           ".https-other.archiving-3", "https-www-20260101T120000Z.tar"}) {
    writeFile(removed + "/" + name, "partial");
  }
  // Holding an exclusive flock, as a live run does, keeps archiving-2 from being swept.
  // archiving-3 belongs to another id, and the finished archive does not match the pattern.
  FileDescriptor live(::open((removed + "/.https-www.archiving-2").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  std::vector<std::string> swept;
  removeUnfinishedArchives(root_, "https-www", &swept);
  // Only the unlocked unfinished archive of https-www is swept, and it is reported by its full
  // path.
  EXPECT_EQ(swept, std::vector<std::string>{removed + "/.https-www.archiving-1"});
  EXPECT_EQ(unfinishedArchiveNote(swept[0], "https-www"),
            "Removed " + removed + "/.https-www.archiving-1, an unfinished archive left by an "
            "interrupted removal of https-www.");
  for (const char* name : {".https-www.archiving-2", ".https-other.archiving-3",
                           "https-www-20260101T120000Z.tar"}) {
    EXPECT_TRUE(fileExists(removed + "/" + name)) << name;
  }
}

}  // namespace
