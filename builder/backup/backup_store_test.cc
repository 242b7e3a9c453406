/*
 * Tests the backup store against the real file system in a temporary root, through StoreEnv, which
 * fixes the clock, overrides modification times and block sizes per path, fails chosen opens with
 * EACCES and logs every removal. Each test starts from the fixture's empty, writable catalogue in
 * <root>/conf_bk, or replaces it through loadCatalogue(). It then checks the results by the
 * catalogue's text, its tags, changeCount and the numbered copies left in conf_bk. Tests that
 * switch to the nobody account run only as root and skip otherwise.
 */
#include "builder/backup/backup_store.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// The real file system with a fixed clock, chosen modification times and
// block sizes, opens that can be made to fail, and a record of deletions.
class StoreEnv : public PosixEnv {
 public:
  // Every tag a snapshot appends without an explicit time is stamped with this value, 1800000000
  // unless a test changes it.
  std::time_t now() override { return clock; }

  // Overrides apply only after the real status query succeeds, so a missing file still fails with
  // its own errno. Keys are compared as whole path strings, so a test must spell a path exactly as
  // the store builds it.
  int stat(const std::string& path, struct stat* st) override {
    int rc = PosixEnv::stat(path, st);
    if (rc == 0) {
      if (auto it = mtimes.find(path); it != mtimes.end()) st->st_mtime = it->second;
      if (blockSize != 0) st->st_blksize = blockSize;
    }
    return rc;
  }

  // Listed paths fail before the file system is touched, so nothing is created at them; the store
  // sees EACCES through errno.
  int open(const std::string& path, int flags, mode_t mode) override {
    if (failingOpens.count(path) != 0) {
      errno = EACCES;
      return -1;
    }
    return PosixEnv::open(path, flags, mode);
  }

  // The path is logged before the removal, so removals that fail, such as a second removal of a
  // copy already gone, are logged too.
  int remove(const std::string& path) override {
    removed.push_back(path);
    return PosixEnv::remove(path);
  }

  std::time_t clock = 1800000000;
  std::map<std::string, std::time_t> mtimes;
  // 0 keeps the real st_blksize; any other value replaces it for every path.
  blksize_t blockSize = 0;
  std::set<std::string> failingOpens;
  std::vector<std::string> removed;
};

class BackupStoreTest : public ::testing::Test {
 protected:
  // The backup directory must exist before the empty catalogue is written into it; false opens it
  // writable, while tests pass true for a read-only one.
  BackupStoreTest() {
    std::filesystem::create_directories(backupDir());
    writeFile(catalogPath(), "");
    catalog_ = openBackupCatalog(root_.path(), catalogPath(), false);
  }

  std::string backupDir() const { return root_ / "conf_bk"; }
  std::string catalogPath() const { return backupDir() + "/backups.conf"; }
  // Same shape as backupCopyPath(): copyPath("a", 2) is <root>/conf_bk/a.2.
  std::string copyPath(const std::string& name, int version) const {
    return backupDir() + "/" + name + "." + std::to_string(version);
  }

  // Writes a file under the root and returns its relative path.
  std::string source(const std::string& relative, const std::string& content = "data\n") {
    std::filesystem::create_directories(std::filesystem::path(root_ / relative).parent_path());
    writeFile(root_ / relative, content);
    return relative;
  }

  // Replaces the open catalogue by one read from `text`, and makes every copy
  // its tags name, each holding `copySize` bytes.
  void loadCatalogue(const std::string& text, size_t copySize = 1) {
    writeFile(catalogPath(), text);
    catalog_ = openBackupCatalog(root_.path(), catalogPath(), false);
    // ASSERT_NE only returns from this helper; the calling test carries on after a failure.
    ASSERT_NE(catalog_, nullptr);
    // A copy listed by several tags is written once per listing, with the same content each time.
    for (const BackupTag& tag : catalog_->tags) {
      for (const BackupTagMember& member : tag.members) {
        writeFile(backupCopyPath(*catalog_, member.fileIndex, member.version),
                  std::string(copySize, 'x'));
      }
    }
  }

  // Names of the files in conf_bk besides the catalogue, sorted.
  std::string copiesOnDisk() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(backupDir())) {
      // The catalogue lives in the same directory and is left out, so only numbered copies are
      // listed.
      std::string name = item.path().filename();
      if (name != "backups.conf") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    return list;
  }

  // The tags as "time[name/version ...]" separated by blanks.
  std::string tagsText() const {
    std::string text;
    for (const BackupTag& tag : catalog_->tags) {
      text += (text.empty() ? "" : " ") + std::to_string(tag.time) + "[";
      for (size_t i = 0; i < tag.members.size(); ++i) {
        const BackupTagMember& member = tag.members[i];
        // Members are shown by entry name, not file path, so a renamed clash shows up as
        // obj.conf.1.
        text += (i == 0 ? "" : " ") + catalog_->files[member.fileIndex].name + "/" +
                std::to_string(member.version);
      }
      text += "]";
    }
    return text;
  }

  int add(const std::string& file, std::optional<std::string_view> name = std::nullopt,
          std::optional<std::string_view> comment = std::nullopt) {
    // The restore path is derived from the file and already ends in a line feed; the name is left
    // to the store's default unless given.
    return addBackupFile(env_, *catalog_, name, file, "config/" + file + "\n", comment);
  }

  TempDir root_;
  StoreEnv env_;
  std::unique_ptr<BackupCatalog> catalog_;
};

std::string fixture(const std::string& name) {
  return readFile(std::string(FIXTURES_DIR) + "/backup_catalog/" + name);
}

// Registers the six files of an instance, one under an explicit name, and compares the written
// catalogue with a stored fixture byte for byte.
TEST_F(BackupStoreTest, NewInstanceCatalogueIsWrittenExactly) {
  struct Registration {
    const char* name;
    const char* file;
    const char* restoreTo;
  } writers[] = {
      {nullptr, "https-foo/conf_bk/tessel.conf", "https-foo/config/tessel.conf\n"},
      {nullptr, "https-foo/conf_bk/server.xml", "https-foo/config/server.xml\n"},
      {nullptr, "https-foo/conf_bk/obj.conf", "https-foo/config/obj.conf\n"},
      {"https-foo.acl", "httpacl/genwork.https-foo.acl", "httpacl/generated.https-foo.acl\n"},
      {nullptr, "https-foo/conf_bk/mime.types", "https-foo/config/mime.types\n"},
      {nullptr, "https-foo/conf_bk/keyfile", "https-foo/config/keyfile\n"},
  };
  std::string instanceBackups = root_ / "https-foo/conf_bk";
  std::filesystem::create_directories(instanceBackups);
  std::string catalogue = instanceBackups + "/backups.conf";
  writeFile(catalogue, "");
  auto catalog = openBackupCatalog(root_.path(), catalogue, false);
  ASSERT_NE(catalog, nullptr);

  for (int i = 0; i < 6; ++i) {
    const Registration& w = writers[i];
    source(w.file, std::string("content ") + w.file);
    // The name the store picks when none is given: the part after the last '/', e.g. obj.conf,
    // needed to predict the first copy's path.
    std::string name = w.name ? w.name : std::filesystem::path(w.file).filename().string();
    // Source and copy get distinct times, 1700000001+i and 1700000011+i, so stamping a record with
    // the wrong one would change the written catalogue.
    env_.mtimes[root_ / w.file] = 1700000001 + i;
    env_.mtimes[instanceBackups + "/" + name + ".1"] = 1700000011 + i;
    auto givenName = w.name ? std::optional<std::string_view>(w.name) : std::nullopt;
    ASSERT_EQ(addBackupFile(env_, *catalog, givenName, w.file, w.restoreTo, std::nullopt), 0)
        << w.file;
    EXPECT_EQ(readFile(instanceBackups + "/" + name + ".1"), std::string("content ") + w.file);
  }
  // One for the fresh catalogue plus one per registration: 1 + 6 = 7.
  EXPECT_EQ(catalog->changeCount, 7);
  ASSERT_EQ(closeBackupCatalog(std::move(catalog)), "");
  EXPECT_EQ(readFile(catalogue), fixture("https-foo.conf"));
}

TEST_F(BackupStoreTest, RegisteringTheSameFileAgainChangesNothing) {
  ASSERT_EQ(add(source("a/obj.conf")), 0);
  std::string before = backupCatalogText(*catalog_);
  // With the first copy deleted, an empty directory afterwards shows the second call made no copy.
  std::filesystem::remove(copyPath("obj.conf", 1));
  EXPECT_EQ(add("a/obj.conf"), 0);
  EXPECT_EQ(backupCatalogText(*catalog_), before);
  // Still the first registration's 2: the repeated call counts no change.
  EXPECT_EQ(catalog_->changeCount, 2);
  EXPECT_EQ(copiesOnDisk(), "");
}

TEST_F(BackupStoreTest, ClashingNamesGetACounter) {
  ASSERT_EQ(add(source("a/obj.conf")), 0);
  ASSERT_EQ(add(source("b/obj.conf")), 0);
  ASSERT_EQ(add(source("c/obj.conf")), 0);
  // b/obj.conf finds obj.conf taken by a/obj.conf, then obj.conf.1 holding the same file string,
  // so it returns 0 with no copy and no tag.
  ASSERT_EQ(add("b/obj.conf"), 0);
  // ':' becomes '_': the first gets my_name, the second my_name.1, whose first copy is
  // my_name.1.1.
  ASSERT_EQ(add(source("d"), "my:name"), 0);
  ASSERT_EQ(add(source("e"), "my:name"), 0);
  EXPECT_EQ(copiesOnDisk(), "my_name.1 my_name.1.1 obj.conf.1 obj.conf.1.1 obj.conf.2.1");
  EXPECT_EQ(tagsText().substr(tagsText().rfind('[')),
            "[obj.conf/1 obj.conf.1/1 obj.conf.2/1 my_name/1 my_name.1/1]");
  // Five tags, one per registration that changed something; the repeated b/obj.conf added none.
  EXPECT_EQ(catalog_->tags.size(), 5u);
}

TEST_F(BackupStoreTest, RefusedRegistrationsLeaveTheCatalogueAlone) {
  source("a/ok.conf");
  struct Row {
    std::optional<std::string_view> name;
    std::string file;
    std::string restoreTo;
    int result;
  } rows[] = {
      {std::nullopt, "a/missing.conf", "x\n", ENOENT},
      {std::nullopt, "a/", "x\n", EINVAL},
      {std::nullopt, "", "x\n", EINVAL},
      {"", "a/ok.conf", "x\n", EINVAL},
      {"sub/name", "a/ok.conf", "x\n", EINVAL},
      {"two\nlines", "a/ok.conf", "x\n", EINVAL},
      {std::nullopt, "a:b/ok.conf", "x\n", EINVAL},
      {std::nullopt, "a/ok.conf", "x\ny\n", EINVAL},
  };
  // Rows: the status query fails for a missing file; "a/" has an empty default name; the empty
  // path, an empty name, a name with '/' or a line feed, a path with ':' and a restore path with
  // an inner line feed are refused before anything is registered.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " / " + std::string(row.name.value_or("(none)")));
    EXPECT_EQ(addBackupFile(env_, *catalog_, row.name, row.file, row.restoreTo, std::nullopt),
              row.result);
    EXPECT_TRUE(catalog_->files.empty());
    // Still the opening value 1: no refused call counts a change.
    EXPECT_EQ(catalog_->changeCount, 1);
  }
  EXPECT_EQ(copiesOnDisk(), "");
}

TEST_F(BackupStoreTest, ReadOnlyCatalogueRefusesRegistration) {
  source("a/obj.conf");
  // true opens read-only; the refusal comes before any copy is made.
  catalog_ = openBackupCatalog(root_.path(), catalogPath(), true);
  EXPECT_EQ(add("a/obj.conf"), EACCES);
  EXPECT_TRUE(catalog_->files.empty());
  EXPECT_EQ(copiesOnDisk(), "");
}

TEST_F(BackupStoreTest, FailedFirstCopyKeepsTheEntryWithoutATag) {
  // The copy cannot be created, so the entry already added stays (changeCount 1 to 2) but no tag
  // names a copy that does not exist.
  env_.failingOpens.insert(copyPath("obj.conf", 1));
  EXPECT_EQ(add(source("a/obj.conf")), EACCES);
  ASSERT_EQ(catalog_->files.size(), 1u);
  EXPECT_TRUE(catalog_->tags.empty());
  EXPECT_EQ(catalog_->changeCount, 2);
}

// Writes past `bytes` fail with EFBIG for the life of the object, as they
// do on a full disk, instead of killing the process.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. SIGXFSZ is ignored first because its default action ends the
  // process on a write past the limit; ignored, that write fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit and handler, so later tests write without the cap.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the saved limit and handler a second time.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

TEST_F(BackupStoreTest, CopyCutShortLeavesNoNumberedCopyAndNoTag) {
  ASSERT_EQ(add(source("a", "a1")), 0);
  const std::string big = source("big.conf", std::string(100000, 'b'));
  int result = 0;
  {
    // No output in here: it could be a file past the limit too.
    FileSizeLimit limit(20000);
    result = add(big);
  }
  // The partial big.conf.1 was removed, leaving only a.1, and the newest tag still lists a alone.
  EXPECT_EQ(result, EFBIG);
  EXPECT_EQ(copiesOnDisk(), "a.1");
  ASSERT_EQ(catalog_->tags.size(), 1u) << "no tag may name the cut copy";
  EXPECT_EQ(tagsText().substr(tagsText().rfind('[')), "[a/1]");
}

TEST_F(BackupStoreTest, UnreadableFileIsRegisteredWithoutCopyForOtherUsers) {
  // Root is needed to set up a file nobody may read and then act as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  // 0755 lets nobody reach the files and 0777 on conf_bk lets it create copies, so only the 0600
  // source blocks the copy.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(backupDir().c_str(), 0777), 0);
  std::string file = source("secret.conf");
  ASSERT_EQ(::chmod((root_ / file).c_str(), 0600), 0);
  int status = runAsUser("nobody", [&] {
    // The entry is recorded before the copy fails: one entry and no tag.
    bool ok = add(file) == EACCES && catalog_->files.size() == 1 && catalog_->tags.empty();
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(copiesOnDisk(), "");
}

TEST_F(BackupStoreTest, RestorePathAndCommentAreKeptOnOneLine) {
  source("a");
  // The restore path lacks its line feed and the comment holds one inside.
  ASSERT_EQ(addBackupFile(env_, *catalog_, std::nullopt, "a", "config/a", "two\nlines"), 0);
  EXPECT_EQ(catalog_->files[0].restoreTo, "config/a\n");
  EXPECT_EQ(catalog_->tags[0].comment, "two lines\n");
  // A comment already ending in a line feed gets no second one; an empty one becomes "\n".
  appendBackupTag(*catalog_, 5, "done\n");
  appendBackupTag(*catalog_, 6, "");
  EXPECT_EQ(catalog_->tags[1].comment, "done\n");
  EXPECT_EQ(catalog_->tags[2].comment, "\n");
  // appendBackupTag() leaves changeCount alone, so only the registration counted.
  EXPECT_EQ(catalog_->changeCount, 2);
}

TEST_F(BackupStoreTest, SnapshotCopiesEveryFileAndTagsThem) {
  ASSERT_EQ(add(source("a", "a1")), 0);
  ASSERT_EQ(add(source("b", "b1")), 0);
  // Sources change after their first copies, so the version 2 copies must hold the new bytes.
  source("a", "a2");
  source("b", "b2");
  // Only a gets a new time; its entry's mtime must follow the status query the snapshot makes.
  env_.mtimes[root_ / "a"] = 1750000000;
  ASSERT_EQ(snapshotBackupFiles(env_, *catalog_, "after edit"), 0);
  EXPECT_EQ(readFile(copyPath("a", 2)), "a2");
  EXPECT_EQ(readFile(copyPath("b", 2)), "b2");
  EXPECT_EQ(catalog_->files[0].mtime, 1750000000);
  // 1 at opening, 3 after two registrations, 5 after the snapshot.
  EXPECT_EQ(catalog_->changeCount, 5);
  // The tag time comes from env.now(), not from file times.
  EXPECT_EQ(catalog_->tags.back().time, 1800000000);
  EXPECT_EQ(catalog_->tags.back().comment, "after edit\n");
  EXPECT_EQ(tagsText().substr(tagsText().rfind('[')), "[a/2 b/2]");
}

TEST_F(BackupStoreTest, SnapshotRefusesALinkPlantedAtTheNextCopy) {
  ASSERT_EQ(add(source("a", "a1")), 0);
  TempDir outside;
  writeFile(outside / "decoy", "decoy");
  // A link at the path the next copy of a will take, aimed outside the store.
  ASSERT_EQ(::symlink((outside / "decoy").c_str(), copyPath("a", 2).c_str()), 0);
  source("a", "a2");
  EXPECT_EQ(snapshotBackupFiles(env_, *catalog_, std::nullopt), ELOOP);
  EXPECT_EQ(readFile(outside / "decoy"), "decoy");
  // The refused copy leaves a at version 1, and the decoy's contents are untouched.
  EXPECT_EQ(catalog_->files[0].version, 1);
}

TEST_F(BackupStoreTest, SnapshotStopsAtAVanishedOrUncopiableFile) {
  ASSERT_EQ(add(source("a")), 0);
  ASSERT_EQ(add(source("b")), 0);
  ASSERT_EQ(add(source("c")), 0);
  // b vanishes: a is copied first (a.2), b's status query fails, c is never reached and no tag is
  // added.
  std::filesystem::remove(root_ / "b");
  EXPECT_EQ(snapshotBackupFiles(env_, *catalog_, std::nullopt), ENOENT);
  EXPECT_EQ(tagsText().substr(tagsText().rfind('[')), "[a/1 b/1 c/1]");
  EXPECT_EQ(catalog_->files[0].version, 2);
  EXPECT_EQ(catalog_->files[1].version, 1);
  EXPECT_EQ(copiesOnDisk(), "a.1 a.2 b.1 c.1");

  source("b");
  // Second run: a goes to 3 and b to 2, then c's copy cannot be opened, so c stays at 1 and the
  // tags stay the three from registration.
  env_.failingOpens.insert(copyPath("c", 2));
  EXPECT_EQ(snapshotBackupFiles(env_, *catalog_, std::nullopt), EACCES);
  EXPECT_EQ(catalog_->files[0].version, 3);
  EXPECT_EQ(catalog_->files[1].version, 2);
  EXPECT_EQ(catalog_->files[2].version, 1);
  EXPECT_EQ(catalog_->tags.size(), 3u);
}

TEST_F(BackupStoreTest, ReadOnlySnapshotCopiesNothingAndWritesNothing) {
  ASSERT_EQ(add(source("a")), 0);
  ASSERT_EQ(closeBackupCatalog(std::move(catalog_)), "");
  std::string written = readFile(catalogPath());
  // Reopened read-only from the text just written.
  catalog_ = openBackupCatalog(root_.path(), catalogPath(), true);
  // The read-only catalogue reports changeCount 0, yet the limits are set in memory.
  EXPECT_EQ(setBackupMaxTags(*catalog_, 1), 0);
  EXPECT_EQ(setBackupDiskQuota(*catalog_, 1), 0);
  EXPECT_EQ(snapshotBackupFiles(env_, *catalog_, std::nullopt), 0);
  EXPECT_EQ(catalog_->files[0].version, 1);
  // The tag is appended in memory though no copy is made, and MaxTags=1 prunes nothing here.
  EXPECT_EQ(catalog_->tags.size(), 2u);
  EXPECT_EQ(catalog_->maxTags, 1);
  EXPECT_EQ(closeBackupCatalog(std::move(catalog_)), "");
  // Closing a read-only catalogue writes nothing, and no a.2 exists.
  EXPECT_EQ(readFile(catalogPath()), written);
  EXPECT_EQ(copiesOnDisk(), "a.1");
}

TEST_F(BackupStoreTest, BackupAllFilesSnapshotsAndWritesTheCatalogue) {
  ASSERT_EQ(add(source("a")), 0);
  // changeCount 1 at opening, 2 after the registration, 3 after the limit.
  ASSERT_EQ(setBackupMaxTags(*catalog_, 1), 3);
  ASSERT_EQ(closeBackupCatalog(std::move(catalog_)), "");
  env_.mtimes[root_ / "a"] = 1750000000;
  // The snapshot makes a.2 and tag 2; pruning to one tag drops tag 1, deletes a.1 and moves
  // FirstTag to 2, which the text shows along with a's version 2 and its new time.
  ASSERT_EQ(backupAllFiles(env_, catalogPath(), root_.path(), "nightly"), 0);
  EXPECT_EQ(readFile(catalogPath()),
            "backups.conf:Version 4.0\nMaxTags=1\nFirstTag=2\n\n"
            "a:a:2:1750000000:config/a\n\n"
            "1800000000:a/2::nightly\n--EOF--\n");
  EXPECT_EQ(copiesOnDisk(), "a.2");
  // A catalogue that cannot be opened gives -1, not an errno value.
  EXPECT_EQ(backupAllFiles(env_, root_ / "missing.conf", root_.path(), "nightly"), -1);
}

TEST_F(BackupStoreTest, DiskUsageCountsEachCopyOnceInWholeBlocks) {
  // a/1 is listed by two consecutive tags but counted once; b.1 is removed, so its failed status
  // query counts 0.
  loadCatalogue(
      "backups.conf:Version 4.0\n\na:a:2:0:\nb:b:1:0:\n\n"
      "100:a/1::\n200:a/1:b/1::\n300:a/2:b/1::\n--EOF--\n");
  writeFile(copyPath("a", 1), "1");
  writeFile(copyPath("a", 2), std::string(1001, 'x'));
  std::filesystem::remove(copyPath("b", 1));
  env_.blockSize = 1000;
  // 1 byte takes one block of 1000, 1001 bytes two: 3000 bytes, 3 KiB rounded up.
  EXPECT_EQ(backupDiskUsage(env_, *catalog_), 3);
}

// Three files with six distinct copies (a.1 to a.3, b.1, b.2, c.1), several of them named by
// consecutive tags. With no FirstTag line the tags are numbered 1 to 5.
const char kFiveTags[] =
    "backups.conf:Version 4.0\n\n"
    "a:a:3:0:\nb:b:2:0:\nc:c:1:0:\n\n"
    "100:a/1::\n"
    "200:a/1:b/1::\n"
    "300:a/2:b/1:c/1::\n"
    "400:a/2:b/2:c/1::\n"
    "500:a/3:b/2:c/1::\n"
    "--EOF--\n";

// kFiveTags is timed so that the tag numbered n was made at n * 100 (with
// FirstTag f, at (n - f + 1) * 100).
std::string keptNumbersAndTimes(const BackupCatalog& catalog) {
  std::string text;
  for (size_t i = 0; i < catalog.tags.size(); ++i) {
    // Numbers come from backupTagNumber(), so they show whether pruning moved FirstTag by the
    // count removed.
    text += (text.empty() ? "" : " ") + std::to_string(backupTagNumber(catalog, i)) + "@" +
            std::to_string(catalog.tags[i].time);
  }
  return text;
}

TEST_F(BackupStoreTest, PruningByTagCountDeletesCopiesOnlyTheRemovedTagsNeed) {
  loadCatalogue(kFiveTags);
  // A copy no tag names must survive pruning.
  writeFile(copyPath("a", 9), "not referred to");
  // setBackupMaxTags returns changeCount: 1 from loading, 2 now.
  ASSERT_EQ(setBackupMaxTags(*catalog_, 2), 2);
  // Tags 100, 200 and 300 go; of their copies only a.1 and b.1 are named by no kept tag.
  pruneBackups(env_, *catalog_);
  EXPECT_EQ(tagsText(), "400[a/2 b/2 c/1] 500[a/3 b/2 c/1]");
  EXPECT_EQ(keptNumbersAndTimes(*catalog_), "4@400 5@500");
  EXPECT_EQ(copiesOnDisk(), "a.2 a.3 a.9 b.2 c.1");
  // The order is that of the removed tags taken newest first, members last to first: 300 gives
  // b.1, 200 gives b.1 then a.1, 100 gives a.1; the repeats hit files already gone.
  std::vector<std::string> expectedRemovals = {copyPath("b", 1), copyPath("b", 1),
                                               copyPath("a", 1), copyPath("a", 1)};
  EXPECT_EQ(env_.removed, expectedRemovals);
  EXPECT_EQ(catalog_->changeCount, 3);
  ASSERT_EQ(closeBackupCatalog(std::move(catalog_)), "");
  // The written header holds the new limit and FirstTag 4, as tags 1 to 3 are gone.
  EXPECT_TRUE(readFile(catalogPath()).starts_with("backups.conf:Version 4.0\nMaxTags=2\nFirstTag=4\n\n"))
      << readFile(catalogPath());
}

TEST_F(BackupStoreTest, PruningAgainGoesOnFromTheStoredFirstTag) {
  std::string text = kFiveTags;
  // FirstTag=11 goes right after the version line, so the five tags are numbered 11 to 15.
  loadCatalogue(text.insert(text.find('\n') + 1, "FirstTag=11\n"));
  setBackupMaxTags(*catalog_, 3);
  // Three kept: 11 and 12 are dropped and the kept tags stay numbered 13 to 15.
  pruneBackups(env_, *catalog_);
  EXPECT_EQ(keptNumbersAndTimes(*catalog_), "13@300 14@400 15@500");
  setBackupMaxTags(*catalog_, 1);
  pruneBackups(env_, *catalog_);
  EXPECT_EQ(keptNumbersAndTimes(*catalog_), "15@500");
  EXPECT_EQ(backupTagIndex(*catalog_, 15), 0);
  // Index lookups by number follow FirstTag; a pruned number has no index.
  EXPECT_EQ(backupTagIndex(*catalog_, 14), -1);
}

TEST_F(BackupStoreTest, PruningByQuotaRemovesOldestTagsUntilUsageFits) {
  struct Row {
    long quota;
    int maxTags;
    std::string tags;
    std::string copies;
  } rows[] = {
      {18, 0, "100 200 300 400 500", "a.1 a.2 a.3 b.1 b.2 c.1"},
      {15, 0, "300 400 500", "a.2 a.3 b.1 b.2 c.1"},
      {12, 0, "400 500", "a.2 a.3 b.2 c.1"},
      {1, 0, "500", "a.3 b.2 c.1"},
      {15, 2, "400 500", "a.2 a.3 b.2 c.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("quota " + std::to_string(row.quota));
    // Each copy takes three blocks of 1 KiB: 18 KiB for the six copies.
    loadCatalogue(kFiveTags, 3000);
    env_.blockSize = 1024;
    // 15 KiB drops 100 (a/1 still named by 200), then 200, freeing a.1; 12 KiB also drops 300,
    // freeing b.1; at 1 KiB the last tag stays though its 9 KiB exceed the quota; 15 with maxTags
    // 2 trims 300 after the quota pass.
    setBackupDiskQuota(*catalog_, row.quota);
    setBackupMaxTags(*catalog_, row.maxTags);
    pruneBackups(env_, *catalog_);
    std::string times;
    std::string numbered;
    for (const BackupTag& tag : catalog_->tags) {
      times += (times.empty() ? "" : " ") + std::to_string(tag.time);
      // With FirstTag 1 and numbers kept through pruning, a tag's number is its time / 100.
      numbered += (numbered.empty() ? "" : " ") + std::to_string(tag.time / 100) + "@" +
                  std::to_string(tag.time);
    }
    EXPECT_EQ(times, row.tags);
    EXPECT_EQ(keptNumbersAndTimes(*catalog_), numbered);
    EXPECT_EQ(copiesOnDisk(), row.copies);
    // The next row starts from a backup directory holding only the catalogue.
    for (const auto& item : std::filesystem::directory_iterator(backupDir())) {
      if (item.path().filename() != "backups.conf") std::filesystem::remove(item.path());
    }
  }
}

// A caller that commits the catalogue first gets the very copies the plain
// prune deletes, and nothing is deleted yet.
TEST_F(BackupStoreTest, DeferredPruningDeletesNothingAndNamesWhatThePlainOneDeletes) {
  struct Row {
    long quota;
    int maxTags;
    bool isDeleting;
  } rows[] = {{0, 2, true}, {0, 4, false}, {15, 0, true}, {1, 0, true}, {15, 2, true}, {0, 9, false}};
  const std::string everyCopy = "a.1 a.2 a.3 b.1 b.2 c.1";
  // With quota 0 there is no quota: keeping 4 drops only tag 100, whose a/1 is still named by 200,
  // and keeping 9 drops nothing, so neither row deletes a copy.
  for (const Row& row : rows) {
    SCOPED_TRACE("quota " + std::to_string(row.quota) + ", keep " + std::to_string(row.maxTags));
    // Each call reloads the same catalogue and copies, so both prunes start from identical state.
    auto prune = [&](std::vector<std::string>* deferred) {
      loadCatalogue(kFiveTags, 3000);
      env_.blockSize = 1024;
      env_.removed.clear();
      setBackupDiskQuota(*catalog_, row.quota);
      setBackupMaxTags(*catalog_, row.maxTags);
      pruneBackups(env_, *catalog_, deferred);
      return backupCatalogText(*catalog_);
    };
    std::vector<std::string> deferred;
    const std::string deferredCatalogue = prune(&deferred);
    EXPECT_EQ(copiesOnDisk(), everyCopy);
    EXPECT_TRUE(env_.removed.empty());
    EXPECT_EQ(prune(nullptr), deferredCatalogue);
    // Compared as sets, since the plain prune's log can hold one path more than once.
    EXPECT_EQ(std::set<std::string>(deferred.begin(), deferred.end()),
              std::set<std::string>(env_.removed.begin(), env_.removed.end()));
    EXPECT_EQ(!deferred.empty(), row.isDeleting);
  }
}

TEST_F(BackupStoreTest, RestoringATagPicksTheNewestTagNotAfterTheTime) {
  loadCatalogue(
      "backups.conf:Version 4.0\n\na:live/a:3:0:\n\n"
      "100:a/1::\n200:a/2::\n300:a/3::\n--EOF--\n");
  // Copies hold v1 to v3, so the restored content shows which tag was picked.
  for (int v = 1; v <= 3; ++v) writeFile(copyPath("a", v), "v" + std::to_string(v));
  struct Row {
    long time;
    std::string content;
  } rows[] = {
      {50, "v1"}, {100, "v1"}, {199, "v1"}, {200, "v2"}, {299, "v2"}, {300, "v3"}, {301, "live"},
  };
  // 50 lies before every tag and gets the oldest; 301 lies after the newest, so live/a keeps
  // "live" and nothing is reported.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.time);
    // Rewritten each row so an earlier row's restore cannot pass for this one's.
    source("live/a", "live");
    std::vector<std::string> reports;
    auto record = [&](const char* what) {
      // `what` points to a string literal, so the captured pointer stays valid.
      return [&reports, what](const BackupCatalog&, int fileIndex, int version) {
        reports.push_back(std::string(what) + std::to_string(fileIndex) + "/" +
                          std::to_string(version));
      };
    };
    EXPECT_EQ(restoreBackupTag(env_, *catalog_, row.time, record("fail "), record("ok ")), 0);
    EXPECT_EQ(readFile(root_ / "live/a"), row.content);
    std::vector<std::string> expected;
    // The report carries file index 0 and the version digit of the content, e.g. "v2" gives "ok
    // 0/2".
    if (row.content != "live") expected.push_back("ok 0/" + row.content.substr(1));
    EXPECT_EQ(reports, expected);
  }
}

TEST_F(BackupStoreTest, RestoringATagReportsEveryFailedCopy) {
  loadCatalogue(
      "backups.conf:Version 4.0\n\na:live/a:1:0:\nb:live/b:1:0:\n\n"
      "100:a/1:b/1::\n--EOF--\n");
  source("live/a", "live");
  source("live/b", "live");
  // a's copy is gone; b.1 holds the single 'x' loadCatalogue wrote.
  std::filesystem::remove(copyPath("a", 1));
  std::vector<int> failed;
  auto onFailure = [&](const BackupCatalog&, int fileIndex, int) { failed.push_back(fileIndex); };
  // The failure for a does not stop b from being restored.
  EXPECT_EQ(restoreBackupTag(env_, *catalog_, 100, onFailure, nullptr), 1);
  EXPECT_EQ(failed, std::vector<int>{0});
  EXPECT_EQ(readFile(root_ / "live/a"), "live");
  EXPECT_EQ(readFile(root_ / "live/b"), "x");
  // Empty callbacks are allowed and the result still reports the failure.
  EXPECT_EQ(restoreBackupTag(env_, *catalog_, 100, nullptr, nullptr), 1);
}

TEST_F(BackupStoreTest, RestoringFilesCopiesBackWithMode0644AndTheEntryTime) {
  std::string absoluteTarget = root_ / "elsewhere/b.conf";
  std::filesystem::create_directories(root_ / "config");
  std::filesystem::create_directories(root_ / "elsewhere");
  // Entries are set directly: the third field is the path copied from, the last the restore path,
  // which c lacks.
  catalog_->files = {
      BackupFileEntry{"a", "conf_bk/a", root_ / source("conf_bk/a", "A"), 1, 1600000000,
                      "config/a.conf\n"},
      BackupFileEntry{"b", "conf_bk/b", root_ / source("conf_bk/b", "B"), 1, 1600000500,
                      absoluteTarget + "\n"},
      BackupFileEntry{"c", "conf_bk/c", root_ / source("conf_bk/c", "C"), 1, 0, ""},
  };
  ASSERT_EQ(restoreBackupFiles(env_, catalog_.get()), 0);
  // Status first: reading the files would move their access times.
  struct stat st;
  ASSERT_EQ(::stat((root_ / "config/a.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Both times equal the entry's mtime, not the time of the copy.
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000);
  ASSERT_EQ(::stat(absoluteTarget.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000500);
  EXPECT_EQ(readFile(root_ / "config/a.conf"), "A");
  EXPECT_EQ(readFile(absoluteTarget), "B");
  EXPECT_EQ(restoreBackupFiles(env_, nullptr), -1);
}

TEST_F(BackupStoreTest, RestoringFilesStopsAtTheFirstFailedCopy) {
  std::filesystem::create_directories(root_ / "config");
  // b's source does not exist, so its copy fails after a is restored and before c is tried.
  catalog_->files = {
      BackupFileEntry{"a", "a", root_ / source("a", "A"), 1, 0, "config/a\n"},
      BackupFileEntry{"b", "b", root_ / "missing", 1, 0, "config/b\n"},
      BackupFileEntry{"c", "c", root_ / source("c", "C"), 1, 0, "config/c\n"},
  };
  EXPECT_EQ(restoreBackupFiles(env_, catalog_.get()), -1);
  EXPECT_TRUE(fileExists(root_ / "config/a"));
  EXPECT_FALSE(fileExists(root_ / "config/c"));
}

TEST_F(BackupStoreTest, RestoringFilesIntoAForeignDirectoryFailsForOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // config is created by root, so nobody can read the 0644 source but the target's creation in
  // config is what must fail.
  std::filesystem::create_directories(root_ / "config");
  catalog_->files = {BackupFileEntry{"a", "a", root_ / source("a"), 1, 0, "config/a\n"}};
  ASSERT_EQ(::chmod((root_ / "a").c_str(), 0644), 0);
  int status = runAsUser("nobody", [&] {
    return restoreBackupFiles(env_, catalog_.get()) == -1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fileExists(root_ / "config/a"));
}

TEST_F(BackupStoreTest, CopyFileContentsCopiesWholeFilesAndReportsErrno) {
  std::string big(20000, '\0');
  // Bytes i * 7 run through every value, zero included, so a copy that stopped at or changed any
  // byte would differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  source("big", big);
  // A longer existing target must be truncated, not overwritten in place.
  writeFile(root_ / "copy", "an older, longer text that must disappear entirely: " + big);
  EXPECT_EQ(copyFileContents(env_, root_ / "big", root_ / "copy"), 0);
  EXPECT_EQ(readFile(root_ / "copy"), big);

  // The umask can only be read by setting it; the old mask is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(copyFileContents(env_, root_ / "big", root_ / "new"), 0);
  // A new target gets 0666 less the umask.
  EXPECT_EQ(fileMode(root_ / "new"), static_cast<int>(0666 & ~mask));

  EXPECT_EQ(copyFileContents(env_, root_ / "missing", root_ / "x"), ENOENT);
  // A missing source leaves no target behind.
  EXPECT_FALSE(fileExists(root_ / "x"));
  // A target in a missing directory fails at its open with ENOENT.
  EXPECT_EQ(copyFileContents(env_, root_ / "big", root_ / "no/dir/x"), ENOENT);

  // A restore target is in a tree the server account owns: a link there
  // must not aim the copy anywhere else.
  const std::string copyState = fileState(root_ / "copy");
  ASSERT_EQ(::symlink((root_ / "copy").c_str(), (root_ / "to-copy").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "newfile").c_str(), (root_ / "dangling").c_str()), 0);
  // Both a link to an existing file and a dangling link are refused; the linked file keeps its
  // state and the dangling link's target is never created.
  EXPECT_EQ(copyFileContents(env_, root_ / "new", root_ / "to-copy"), ELOOP);
  EXPECT_EQ(copyFileContents(env_, root_ / "new", root_ / "dangling"), ELOOP);
  EXPECT_EQ(fileState(root_ / "copy"), copyState);
  EXPECT_FALSE(fileExists(root_ / "newfile"));
}

}  // namespace
