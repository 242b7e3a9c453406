/*
 * Tests the backup catalogue code: parsing catalogue text into a BackupCatalog, writing it back
 * byte for byte, opening and closing the catalogue file, and the lookup and path helpers. The
 * format these tests rely on is a version line, header keys, a blank line, one line per file, a
 * blank line, one line per tag, and a closing "--EOF--" line. Most tests use openWith, which
 * writes text to a fresh temporary catalogue and opens it, or parse, which builds a model without
 * touching disk. Closing a catalogue opened for update rewrites the file only after changeCount
 * has been bumped past the value open left.
 */
#include "builder/backup/backup_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/util.h"
#include "tests/testutil.h"

namespace {

// Returns the text of a fixture file in the backup_catalog folder under FIXTURES_DIR.
std::string fixture(const std::string& name) {
  return readFile(std::string(FIXTURES_DIR) + "/backup_catalog/" + name);
}

// Each test gets its own TempDir, so catalogPath() never holds a file left by another test.
class BackupCatalogTest : public ::testing::Test {
 protected:
  std::string catalogPath() const { return tmp_ / "backups.conf"; }

  // Overwrites the catalogue with `content` before opening it, with "/root" as the root that
  // relative file entries resolve against.
  std::unique_ptr<BackupCatalog> openWith(const std::string& content, bool readOnly = false) {
    writeFile(catalogPath(), content);
    return openBackupCatalog("/root", catalogPath(), readOnly);
  }

  // Opens `content` for update, forces a rewrite and returns the file after close.
  std::string rewrite(const std::string& content) {
    auto catalog = openWith(content);
    EXPECT_NE(catalog, nullptr);
    // Returning an empty string on a failed open stops the null catalogue from being dereferenced;
    // the EXPECT above has already reported the failure.
    if (catalog == nullptr) return "";
    // An open for update leaves changeCount at 1, and a close at that value leaves the file alone;
    // one more change forces the write.
    ++catalog->changeCount;
    EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "");
    return readFile(catalogPath());
  }

  // Rooted at "/root" like openWith, so a relative entry such as "https-foo/conf_bk/tessel.conf"
  // gets the path "/root/https-foo/conf_bk/tessel.conf".
  static BackupCatalog parse(std::string_view text) {
    BackupCatalog catalog;
    catalog.rootDir = "/root";
    parseBackupCatalog(text, catalog);
    return catalog;
  }

  TempDir tmp_;
};

// Open refuses, in either mode, a missing file, a directory and the /dev/null device.
TEST_F(BackupCatalogTest, OpenFailsForMissingOrUnusableFiles) {
  EXPECT_EQ(openBackupCatalog("/root", tmp_ / "missing.conf", false), nullptr);
  EXPECT_EQ(openBackupCatalog("/root", tmp_ / "missing.conf", true), nullptr);
  EXPECT_EQ(openBackupCatalog("/root", tmp_.path(), false), nullptr);
  EXPECT_EQ(openBackupCatalog("/root", "/dev/null", true), nullptr);
}

TEST_F(BackupCatalogTest, OpenNeedsWriteAccessEvenWhenReadOnly) {
  // Only root can switch to another user, so the test skips under any other user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  // With the directory at 0755 and the file at 0644, nobody can read the catalogue but cannot
  // write it, and both modes of open must still refuse it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  writeFile(catalogPath(), fixture("good.conf"));
  ASSERT_EQ(::chmod(catalogPath().c_str(), 0644), 0);
  std::string path = catalogPath();
  int status = runAsUser("nobody", [&] {
    bool refused = openBackupCatalog("/root", path, true) == nullptr &&
                   openBackupCatalog("/root", path, false) == nullptr;
    return refused ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(BackupCatalogTest, EmptyCataloguesOpenWithNothingAndStayUntouched) {
  // An empty file and a version 3.0 header with no keys both open as empty, and the close writes
  // neither back, not even to the newer version line.
  for (const std::string content : {"", "backups.conf:Version 3.0\n\n"}) {
    SCOPED_TRACE(content);
    auto catalog = openWith(content);
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(catalog->changeCount, 1);
    EXPECT_TRUE(catalog->files.empty());
    EXPECT_TRUE(catalog->tags.empty());
    EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "");
    EXPECT_EQ(readFile(catalogPath()), content);
  }
}

TEST_F(BackupCatalogTest, ChangedEmptyCatalogueHasNoHeaderKeys) {
  // The lines after the version line are an empty header section, an empty file section, no tags
  // and the end line.
  EXPECT_EQ(rewrite(""), "backups.conf:Version 4.0\n\n\n--EOF--\n");
}

TEST_F(BackupCatalogTest, ReadOnlyCatalogueIsNeverRewritten) {
  std::string content = fixture("good.conf");
  auto catalog = openWith(content, true);
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(catalog->changeCount, 0);
  // A read-only open keeps no file handle, so changes made to the model afterwards never reach
  // disk.
  EXPECT_FALSE(catalog->catalogFile.isOpen());
  catalog->tags.clear();
  catalog->diskQuota = 1;
  EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "");
  EXPECT_EQ(readFile(catalogPath()), content);
}

TEST_F(BackupCatalogTest, WriteThenOpenThenWriteGivesTheSameBytes) {
  std::string content = fixture("good.conf");
  // Both the in-memory writer and two rewrites through the file must reproduce the fixture
  // exactly.
  EXPECT_EQ(backupCatalogText(parse(content)), content);
  EXPECT_EQ(rewrite(content), content);
  EXPECT_EQ(rewrite(readFile(catalogPath())), content);
}

TEST_F(BackupCatalogTest, ReadsEveryFieldOfAWellFormedCatalogue) {
  BackupCatalog catalog = parse(fixture("good.conf"));
  EXPECT_EQ(catalog.diskQuota, 2048);
  EXPECT_EQ(catalog.maxTags, 10);
  ASSERT_EQ(catalog.files.size(), 4u);
  const BackupFileEntry& tessel = catalog.files[0];
  EXPECT_EQ(tessel.name, "tessel.conf");
  EXPECT_EQ(tessel.file, "https-foo/conf_bk/tessel.conf");
  EXPECT_EQ(tessel.path, "/root/https-foo/conf_bk/tessel.conf");
  EXPECT_EQ(tessel.version, 2);
  EXPECT_EQ(tessel.mtime, 1700000100);
  EXPECT_EQ(tessel.restoreTo, "https-foo/config/tessel.conf\n");
  // An absolute file entry keeps its own path rather than being joined to rootDir, and a colon
  // inside the restore path survives because it is the last field.
  EXPECT_EQ(catalog.files[2].path, "/srv/remote.conf");
  EXPECT_EQ(catalog.files[2].restoreTo, "/srv/a:b/remote.conf\n");
  EXPECT_EQ(catalog.files[3].restoreTo, "");

  ASSERT_EQ(catalog.tags.size(), 3u);
  // A tag without comment text still carries the comment's line feed.
  EXPECT_EQ(catalog.tags[0].comment, "\n");
  EXPECT_EQ(catalog.tags[1].comment, "first install\n");
  const BackupTag& last = catalog.tags[2];
  EXPECT_EQ(last.time, 1700000100);
  EXPECT_EQ(last.comment, "after edit: port 80::81\n");
  ASSERT_EQ(last.members.size(), 4u);
  // The last tag lists one member per file, in file order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last.members[i].fileIndex, i);
  EXPECT_EQ(last.members[0].version, 2);
  EXPECT_EQ(last.members[3].version, 4);
}

// The header rows cover the following cases. Key names ignore case, and spaces and tabs may sit
// around "=". Leading digits count, so "12kB" gives 12 and "9th" gives 9. Empty, non-numeric or
// overflowing values leave the defaults: 0 for DiskQuota and MaxTags, 1 for FirstTag. FirstTag
// also falls back to 1 when it is 0 or negative, and keys without "=" or with other names are
// ignored.
TEST_F(BackupCatalogTest, HeaderKeysIgnoreCaseAndBlanks) {
  struct Row {
    std::string header;
    long diskQuota;
    int maxTags;
    // A long field, so a FirstTag of 40000000000, beyond 32 bits, can be checked.
    long firstTag;
  } rows[] = {
      {"DiskQuota=5\nMaxTags=3\nFirstTag=8\n", 5, 3, 8},
      {"diskquota \t=7\nMAXTAGS\t= 4\nfirsttag\t = 12\n", 7, 4, 12},
      {"FIRSTTAG=40000000000\nDiskQuota=1\n", 1, 0, 40000000000},
      {"DISKQUOTA=12kB\nFirstTag=9th\n", 12, 0, 9},
      {"DiskQuota=abc\nMaxTags=\nFirstTag=\n", 0, 0, 1},
      {"FirstTag=abc\n", 0, 0, 1},
      {"FirstTag=0\n", 0, 0, 1},
      {"FirstTag=-5\n", 0, 0, 1},
      {"DiskQuota=99999999999999999999999\nMaxTags=99999999999\n"
       "FirstTag=99999999999999999999999\n", 0, 0, 1},
      {"Quota=5\nMaxTags 3\nFirst=4\nFirstTag 4\n", 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    // Each header sits in a version 4.0 catalogue with empty file and tag sections.
    BackupCatalog catalog = parse("backups.conf:Version 4.0\n" + row.header + "\n\n--EOF--\n");
    EXPECT_EQ(catalog.diskQuota, row.diskQuota);
    EXPECT_EQ(catalog.maxTags, row.maxTags);
    EXPECT_EQ(catalog.firstTag, row.firstTag);
  }
}

// FirstTag goes after MaxTags and only when not 1, so the catalogue of a
// store that was never pruned keeps the bytes other readers know.
TEST_F(BackupCatalogTest, FirstTagIsWrittenAfterTheLimitsOnlyWhenNotOne) {
  // One file "a" at version 1 and one tag holding it.
  const std::string body = "\na:a:1:100:\n\n100:a/1::\n--EOF--\n";
  struct Row {
    std::string header;
    std::string written;
  } rows[] = {
      {"FirstTag=1\n", ""},
      {"FirstTag=0\n", ""},
      {"FirstTag=5\n", "FirstTag=5\n"},
      {"FirstTag=5\nMaxTags=3\nDiskQuota=9\n", "DiskQuota=9\nMaxTags=3\nFirstTag=5\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    // Whatever the input order, the keys are written as DiskQuota, MaxTags, FirstTag; a FirstTag
    // of 0 is read as 1 and so is not written.
    const std::string expected = std::string(kBackupCatalogVersionLine) + row.written + body;
    EXPECT_EQ(backupCatalogText(parse(std::string(kBackupCatalogVersionLine) + row.header + body)),
              expected);
    EXPECT_EQ(rewrite(expected), expected);
  }
}

// A tag's number is firstTag plus its index, so with firstTag 7 and three tags, numbers 7 to 9 map
// to indexes 0 to 2, and 6, 10, 1, 0 and -7 map to -1.
TEST(BackupCatalog, TagNumbersCountFromFirstTag) {
  BackupCatalog catalog;
  // A default catalogue has no tags, so even number 1 has no index.
  EXPECT_EQ(backupTagIndex(catalog, 1), -1);
  catalog.firstTag = 7;
  catalog.tags.resize(3);
  struct Row {
    long number;
    long index;
  } rows[] = {{7, 0}, {8, 1}, {9, 2}, {6, -1}, {10, -1}, {1, -1}, {0, -1}, {-7, -1}};
  for (const Row& row : rows) {
    EXPECT_EQ(backupTagIndex(catalog, row.number), row.index) << row.number;
    if (row.index >= 0) {
      // backupTagNumber must invert backupTagIndex for every number that has an index.
      EXPECT_EQ(backupTagNumber(catalog, static_cast<size_t>(row.index)), row.number);
    }
  }
}

TEST_F(BackupCatalogTest, MalformedLinesAreDroppedAndTheRestKept) {
  BackupCatalog catalog = parse(fixture("malformed.conf"));
  // Bad lines are dropped one by one; the expected fixture is what the kept lines write back as.
  EXPECT_EQ(backupCatalogText(catalog), fixture("malformed.expected"));
  EXPECT_EQ(catalog.files[1].restoreTo, "");
  EXPECT_EQ(catalog.files[3].path, "/abs/good2");
}

TEST_F(BackupCatalogTest, BinaryBytesAndLongLinesAreKeptWhole) {
  // The length argument keeps the NUL byte and the bytes after it, which a plain C string would
  // cut off.
  std::string restoreTo = "a/" + std::string(20000, 'r') + std::string("\0\x01\xff:", 4) + "\n";
  std::string comment = std::string(100000, 'c') + std::string("\0\x7f", 2) + "\n";
  std::string text = "backups.conf:Version 4.0\n\n"
                     "bin:a/bin:1:100:" + restoreTo + "\n"
                     "100:bin/1::" + comment + "--EOF--\n";
  BackupCatalog catalog = parse(text);
  ASSERT_EQ(catalog.files.size(), 1u);
  EXPECT_EQ(catalog.files[0].restoreTo, restoreTo);
  ASSERT_EQ(catalog.tags.size(), 1u);
  EXPECT_EQ(catalog.tags[0].comment, comment);
  EXPECT_EQ(backupCatalogText(catalog), text);
}

// Every prefix of a good catalogue must load without harm: each entry and tag
// either matches the full catalogue or is the one the cut went through.
TEST_F(BackupCatalogTest, EveryTruncationLoadsASaneModel) {
  std::string content = fixture("good.conf");
  BackupCatalog full = parse(content);
  // Runs from the empty prefix up to the whole text, inclusive.
  for (size_t length = 0; length <= content.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    BackupCatalog cut = parse(std::string_view(content).substr(0, length));
    ASSERT_LE(cut.files.size(), full.files.size());
    ASSERT_LE(cut.tags.size(), full.tags.size());
    for (size_t i = 0; i < cut.files.size(); ++i) {
      const BackupFileEntry& entry = cut.files[i];
      EXPECT_EQ(entry.name, full.files[i].name);
      EXPECT_EQ(entry.path, full.files[i].path);
      // A restore path cut before its line feed must not survive without it.
      EXPECT_TRUE(entry.restoreTo.empty() ||
                  entry.restoreTo.find('\n') == entry.restoreTo.size() - 1);
      // Only the last entry, when no tag follows it, may be the one the cut went through, so only
      // it may differ in restoreTo or mtime.
      if (i + 1 < cut.files.size() || !cut.tags.empty()) {
        EXPECT_EQ(entry.restoreTo, full.files[i].restoreTo);
        EXPECT_EQ(entry.mtime, full.files[i].mtime);
      }
    }
    for (size_t t = 0; t < cut.tags.size(); ++t) {
      const BackupTag& tag = cut.tags[t];
      for (const BackupTagMember& member : tag.members) {
        // A member must never point past the files that survived the cut.
        ASSERT_GE(member.fileIndex, 0);
        ASSERT_LT(static_cast<size_t>(member.fileIndex), cut.files.size());
      }
      ASSERT_FALSE(tag.comment.empty());
      EXPECT_EQ(tag.comment.back(), '\n');
      // Only the last tag may have lost members to the cut.
      if (t + 1 < cut.tags.size()) {
        EXPECT_EQ(tag.members.size(), full.tags[t].members.size());
      }
    }
    std::string written = backupCatalogText(cut);
    // Whatever a prefix loads as must itself round trip.
    EXPECT_EQ(backupCatalogText(parse(written)), written);
  }
}

TEST_F(BackupCatalogTest, ShorterRewriteLeavesTheOldTailBehindTheEndLine) {
  std::string content = fixture("good.conf");
  auto catalog = openWith(content);
  ASSERT_NE(catalog, nullptr);
  catalog->tags.erase(catalog->tags.begin() + 1, catalog->tags.end());
  ++catalog->changeCount;
  std::string expected = backupCatalogText(*catalog);
  ASSERT_LT(expected.size(), content.size());
  ASSERT_EQ(closeBackupCatalog(std::move(catalog)), "");

  // The file is rewritten in place without being shortened. If the new text is N bytes long, the
  // bytes of the old file from offset N onwards stay after it, and the reread below stops at the
  // new end line.
  EXPECT_EQ(readFile(catalogPath()), expected + content.substr(expected.size()));
  auto reread = openBackupCatalog("/root", catalogPath(), true);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(backupCatalogText(*reread), expected);
}

TEST_F(BackupCatalogTest, FailedWriteAtCloseIsReportedAndLeavesTheOldCatalogue) {
  auto catalog = openWith(fixture("good.conf"));
  ASSERT_NE(catalog, nullptr);
  const std::string before = readFile(catalogPath());
  // A directory in the way of the temporary file that a rewrite creates.
  const std::string blocker = tmp_ / (".backups.conf.new-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  writeFile(blocker + "/keep", "x");
  ++catalog->changeCount;
  // The failure comes back as the message from close, and the old catalogue stays on disk.
  EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "cannot write " + catalogPath() + ": File exists");
  EXPECT_EQ(readFile(catalogPath()), before);
}

TEST_F(BackupCatalogTest, RewriteReplacesTheFileKeepingModeAndTheOldTail) {
  writeFile(catalogPath(), std::string(kBackupCatalogVersionLine) + "\n\n--EOF--\n" +
                               std::string(200, 'z'));
  ASSERT_EQ(::chmod(catalogPath().c_str(), 0640), 0);
  auto catalog = openBackupCatalog("/srv", catalogPath(), false);
  ASSERT_NE(catalog, nullptr);
  catalog->maxTags = 3;
  ++catalog->changeCount;
  EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "");
  const std::string text = std::string(kBackupCatalogVersionLine) + "MaxTags=3\n\n\n--EOF--\n";
  const std::string old = std::string(kBackupCatalogVersionLine) + "\n\n--EOF--\n" +
                          std::string(200, 'z');
  // The new text is 10 bytes longer than the old text up to its end line, "MaxTags=3\n", so it
  // covers the first 10 junk bytes and the last 190 stay behind it.
  EXPECT_EQ(readFile(catalogPath()), text + old.substr(text.size()));
  EXPECT_EQ(fileMode(catalogPath()), 0640);
  std::vector<std::string> names;
  // The catalogue's folder holds only the catalogue, so no temporary file was left in it.
  ASSERT_TRUE(listDirectory(backupDirOf(catalogPath()), &names));
  EXPECT_EQ(names.size(), 1u) << "a temporary file was left beside the catalogue";
}

// A catalogue of many registrations: the text goes out in bounded blocks
// that together are exactly the whole text, and a sink that refuses one
// block gets no further block.
TEST_F(BackupCatalogTest, TextIsStreamedInBoundedBlocksThatStopAtARefusal) {
  BackupCatalog catalog = parse(fixture("good.conf"));
  const std::string small = backupCatalogText(catalog);
  // 300 more files, each with a tag that lists every added file so far, newest first. Tag i has
  // i+1 members, which makes the text far longer than one block.
  for (int i = 0; i < 300; ++i) {
    BackupFileEntry entry;
    entry.name = "conf/file" + std::to_string(i) + ".conf";
    entry.file = "file" + std::to_string(i) + ".conf";
    entry.version = 1;
    entry.mtime = 1700000000 + i;
    catalog.files.push_back(entry);
    BackupTag tag;
    tag.time = 1700000000 + i;
    for (int member = 0; member <= i; ++member) {
      tag.members.push_back({static_cast<int>(catalog.files.size()) - 1 - member, 1});
    }
    catalog.tags.push_back(tag);
  }
  const std::string whole = backupCatalogText(catalog);
  ASSERT_GT(whole.size(), 4 * 64 * 1024u);
  // Adding files and tags leaves the header lines unchanged.
  EXPECT_EQ(whole.substr(0, small.find("\n\n") + 1), small.substr(0, small.find("\n\n") + 1));
  EXPECT_EQ(whole.substr(whole.size() - 8), "--EOF--\n");

  std::vector<std::string> blocks;
  EXPECT_TRUE(streamBackupCatalogText(catalog, [&](std::string_view block) {
    blocks.emplace_back(block);
    return true;
  }));
  ASSERT_GT(blocks.size(), 3u);
  std::string joined;
  for (const std::string& block : blocks) {
    EXPECT_FALSE(block.empty());
    EXPECT_LE(block.size(), 80 * 1024u);
    joined += block;
  }
  EXPECT_EQ(joined, whole);

  int calls = 0;
  // The sink accepts the first block and refuses the second, so the stream reports failure after
  // exactly two calls.
  EXPECT_FALSE(streamBackupCatalogText(catalog, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A name with no slash lives in ".", and one directly under "/" lives in "/".
TEST(BackupCatalog, BackupDirIsThePathBeforeTheLastSlash) {
  struct Row {
    std::string catalogPath;
    std::string backupDir;
  } rows[] = {
      {"backups.conf", "."},
      {"/backups.conf", "/"},
      {"conf_bk/backups.conf", "conf_bk"},
      {"/srv/https-foo/conf_bk/backups.conf", "/srv/https-foo/conf_bk"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backupDirOf(row.catalogPath), row.backupDir) << row.catalogPath;
  }
}

TEST(BackupCatalog, LookupFindsTheFirstExactName) {
  BackupCatalog catalog;
  EXPECT_EQ(lookupBackupFile(catalog, "obj.conf"), -1);
  for (const char* name : {"tessel.conf", "obj.conf", "Obj.conf", "obj.conf"}) {
    catalog.files.push_back(BackupFileEntry{name, "f", "p", 1, 0, ""});
  }
  // Matching is exact and case-sensitive, and the first of two equal names wins: index 1, not 3.
  EXPECT_EQ(lookupBackupFile(catalog, "obj.conf"), 1);
  EXPECT_EQ(lookupBackupFile(catalog, "Obj.conf"), 2);
  EXPECT_EQ(lookupBackupFile(catalog, "OBJ.CONF"), -1);
  EXPECT_EQ(lookupBackupFile(catalog, "obj"), -1);
}

TEST(BackupCatalog, EmptyVersion3CatalogueIsWrittenExactly) {
  TempDir tmp;
  writeFile(tmp / "backups.conf", "an older and much longer catalogue text\n");
  // The existing, longer file is truncated to exactly the empty version 3.0 header. The return
  // value is 0 on success and an errno value such as ENOENT when the folder is missing.
  EXPECT_EQ(writeEmptyBackupCatalog(tmp.path(), "backups.conf"), 0);
  EXPECT_EQ(readFile(tmp / "backups.conf"), "backups.conf:Version 3.0\n\n");
  EXPECT_EQ(writeEmptyBackupCatalog(tmp / "missing", "backups.conf"), ENOENT);
}

}  // namespace

// The accepted cases are a copy in the instance's conf_bk restoring to the same name in its
// config, a copy with no restore path, and the instance's genwork ACL restoring to its generated
// ACL. Files elsewhere, other restore names, absolute paths, "..", subfolders, the catalogue
// itself and another instance's files are refused.
TEST(BackupCatalog, AnInstanceCatalogueNamesOnlyThatInstancesOwnFiles) {
  struct Case {
    const char* file;
    const char* restoreTo;
    bool isTrusted;
  };
  const Case cases[] = {
      {"https-www/conf_bk/obj.conf", "https-www/config/obj.conf\n", true},
      {"https-www/conf_bk/keyfile", "", true},
      {"httpacl/genwork.https-www.acl", "httpacl/generated.https-www.acl\n", true},
      {"https-www/conf_bk/obj.conf", "https-www/config/other.conf\n", false},
      {"https-www/start", "https-www/config/evil\n", false},
      {"https-www/conf_bk/keyfile", "/etc/shadow\n", false},
      {"/srv/root/https-www/conf_bk/keyfile", "https-www/config/keyfile\n", false},
      {"https-www/conf_bk/../start", "https-www/config/../start\n", false},
      {"https-www/conf_bk/backups.conf", "https-www/config/backups.conf\n", false},
      {"https-www/conf_bk/sub/obj.conf", "https-www/config/sub/obj.conf\n", false},
      {"https-other/conf_bk/obj.conf", "https-other/config/obj.conf\n", false},
      {"httpacl/genwork.https-other.acl", "httpacl/generated.https-other.acl\n", false},
      {"httpacl/genwork.https-www.acl", "https-admserv/config/admpw\n", false},
  };
  for (const Case& c : cases) {
    BackupCatalog catalog;
    // A first entry that is always accepted, so any problem reported must come from the second
    // entry.
    catalog.files.push_back(BackupFileEntry{"tessel.conf", "https-www/conf_bk/tessel.conf", "", 1, 0,
                                            "https-www/config/tessel.conf\n"});
    catalog.files.push_back(BackupFileEntry{"entry", c.file, "", 1, 0, c.restoreTo});
    std::string problem = instanceCatalogProblem(catalog, "https-www");
    EXPECT_EQ(problem.empty(), c.isTrusted) << c.file << " -> " << c.restoreTo << ": " << problem;
    if (!c.isTrusted) {
      // The message must name the refused entry and the file it copies.
      EXPECT_NE(problem.find("the entry entry copies " + std::string(c.file)), std::string::npos) << problem;
    }
  }
}
