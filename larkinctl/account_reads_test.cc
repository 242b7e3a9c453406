/*
 * Tests readBelow, the encode and decode pair, and readAsOwners against a temporary tree. The
 * fixture builds the tree, and shown() reduces each read to one line so that expected outcomes
 * read as a table. The last test needs root: it gives a directory to nobody and checks that a file
 * there is refused as nobody would be refused, while a file in a directory root owns is read as
 * root.
 */
#include "larkinctl/account_reads.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

// A read as one compact line: code, type letter, size, text, cut.
std::string shown(const FileRead& read) {
  // Type 0, what a failed stat leaves, shows as '-'.
  char type = read.type == 0           ? '-'
              : S_ISREG(read.type)     ? 'f'
              : S_ISLNK(read.type)     ? 'l'
              : S_ISFIFO(read.type)    ? 'p'
              : S_ISDIR(read.type)     ? 'd'
                                       : '?';
  // A whole read of obj.conf shows as "0 f 10 [Init fn=x\n]"; a tail with a positive offset gains
  // " cut".
  return std::to_string(read.code) + " " + type + " " + std::to_string(read.size) + " [" +
         read.text + "]" + (read.isCut() ? " cut" : "");
}

// A tree "top" with a configuration file, a log, a link to a decoy beside
// the tree, a FIFO and a large sparse file.
class AccountReads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"top", "top/config", "top/logs"})
      ASSERT_EQ(::mkdir((dir_ / dir).c_str(), 0755), 0) << dir;
    writeFile(dir_ / "top/config/obj.conf", "Init fn=x\n");
    writeFile(dir_ / "top/logs/errors", "one\ntwo\nthree\n");
    writeFile(dir_ / "decoy", "decoy bytes\n");
    ASSERT_EQ(::symlink((dir_ / "decoy").c_str(), (dir_ / "top/config/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "top/config/fifo").c_str(), 0600), 0);
    // Truncating the empty file to 1 << 40 gives a 1099511627776-byte file of zero bytes, too
    // large for any kWhole bound here but cheap to tail.
    ASSERT_EQ(::truncate(makeFile("top/logs/huge").c_str(), 1LL << 40), 0);
    ASSERT_TRUE(TreeDir::open(dir_ / "top", &top_).ok());
  }
  std::string makeFile(const std::string& path) {
    writeFile(dir_ / path, "");
    return dir_ / path;
  }

  TempDir dir_;
  TreeDir top_;
};

TEST_F(AccountReads, EachKindReadsOnlyWhatItMayAndSaysWhy) {
  // A link's size is that of the path it holds.
  const std::string linkSize = std::to_string((dir_ / "decoy").size());
  // A kWhole bound of 9 against 10 bytes gives EFBIG with the stat still filled; the 8-byte tail
  // of the 14-byte log starts at offset 6, "o\nthree\n", and is cut; the link is refused with
  // ELOOP and the FIFO with kNotRegular, though stat still reports 'l' and 'p'; "../decoy" is
  // refused with EXDEV, before any stat.
  struct Row {
    FileRequest request;
    std::string expected;
  } rows[] = {
      {{"config/obj.conf", ReadKind::kWhole, 100}, "0 f 10 [Init fn=x\n]"},
      {{"config/obj.conf", ReadKind::kWhole, 9}, std::to_string(EFBIG) + " f 10 []"},
      {{"config/obj.conf", ReadKind::kStatus, 0}, "0 f 10 []"},
      {{"config/obj.conf", ReadKind::kOpen, 0}, "0 f 10 []"},
      {{"logs/errors", ReadKind::kTail, 100}, "0 f 14 [one\ntwo\nthree\n]"},
      {{"logs/errors", ReadKind::kTail, 8}, "0 f 14 [o\nthree\n] cut"},
      {{"logs/huge", ReadKind::kTail, 4}, "0 f 1099511627776 [" + std::string(4, '\0') + "] cut"},
      {{"logs/huge", ReadKind::kWhole, 1 << 20}, std::to_string(EFBIG) + " f 1099511627776 []"},
      {{"config/link", ReadKind::kStatus, 0}, "0 l " + linkSize + " []"},
      {{"config/link", ReadKind::kWhole, 100}, std::to_string(ELOOP) + " l " + linkSize + " []"},
      {{"config/fifo", ReadKind::kTail, 100}, std::to_string(kNotRegular) + " p 0 []"},
      {{"config/fifo", ReadKind::kOpen, 0}, std::to_string(kNotRegular) + " p 0 []"},
      {{"config/none", ReadKind::kWhole, 100}, std::to_string(ENOENT) + " - 0 []"},
      {{"../decoy", ReadKind::kWhole, 100}, std::to_string(EXDEV) + " - 0 []"},
  };
  for (const Row& row : rows) {
    FileRead read = readBelow(top_, row.request);
    EXPECT_EQ(shown(read), row.expected) << row.request.path;
    // Each failure's message names the path under top.
    if (read.code != 0) {
      EXPECT_NE(read.message.find("top/"), std::string::npos) << read.message;
    }
  }
}

TEST_F(AccountReads, EncodedReadsDecodeAsTheyWereAndACutOneDoesNot) {
  // Run as root or not, these directories belong to the running account, so all three are read in
  // this process.
  FileReads reads = readAsOwners(top_, {{"config/obj.conf", ReadKind::kWhole, 100},
                                        {"config/link", ReadKind::kWhole, 100},
                                        {"logs/huge", ReadKind::kTail, 3}});
  ASSERT_EQ(reads.size(), 3u);
  const std::string data = encodeFileReads(reads);
  FileReads again;
  ASSERT_TRUE(decodeFileReads(data, &again));
  // Decoding and encoding again gives the same bytes, so no field is lost or reordered.
  EXPECT_EQ(encodeFileReads(again), data);
  EXPECT_EQ(again.at("config/link").message, reads.at("config/link").message);

  // Every cut gives a clean false, except where one read ends: there the
  // reads before it come back.
  std::vector<size_t> ends;
  FileReads prefix;
  for (const auto& entry : reads) {
    prefix.insert(entry);
    ends.push_back(encodeFileReads(prefix).size());
  }
  for (size_t cut = 0; cut < data.size(); ++cut) {
    FileReads some;
    // A cut at 0 is empty data, which decodes to nothing and true.
    bool isEnd = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
    EXPECT_EQ(decodeFileReads(std::string_view(data).substr(0, cut), &some), isEnd) << cut;
  }
  // The type field "x" is not a number, so the whole read is refused.
  EXPECT_FALSE(decodeFileReads("15:config/obj.conf1:x2:101:01:00:10:Init fn=x\n", &again));
  ASSERT_TRUE(decodeFileReads("15:config/obj.conf5:327682:101:01:00:10:Init fn=x\n", &again));
  EXPECT_EQ(shown(again.at("config/obj.conf")), "0 f 10 [Init fn=x\n]");
}

uid_t nobody() { return ::getpwnam("nobody")->pw_uid; }

// config/ belongs to nobody and holds a file only root may read, logs/ stays
// root's: the first is refused as nobody would be, the second read as root.
TEST_F(AccountReads, EachFileIsReadAsTheOwnerOfItsDirectory) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // A group of -1 leaves the file's group as it was.
  ASSERT_EQ(::chown((dir_ / "top/config").c_str(), nobody(), static_cast<gid_t>(-1)), 0);
  writeFile(dir_ / "top/config/root-only", "root's\n");
  ASSERT_EQ(::chmod((dir_ / "top/config/root-only").c_str(), 0600), 0);
  writeFile(dir_ / "top/logs/root-only", "root's\n");
  ASSERT_EQ(::chmod((dir_ / "top/logs/root-only").c_str(), 0600), 0);
  // "linked" is a link to the config directory, as a planted link would be.
  ASSERT_EQ(::symlink((dir_ / "top/config").c_str(), (dir_ / "top/linked").c_str()), 0);

  FileReads reads = readAsOwners(top_, {{"config/root-only", ReadKind::kWhole, 100},
                                        {"config/obj.conf", ReadKind::kWhole, 100},
                                        {"logs/root-only", ReadKind::kWhole, 100},
                                        {"linked/obj.conf", ReadKind::kWhole, 100}});
  // Read as nobody, the open is refused with EACCES, while the stat still reports a 7-byte regular
  // file.
  EXPECT_EQ(shown(reads.at("config/root-only")), std::to_string(EACCES) + " f 7 []");
  EXPECT_EQ(reads.at("config/root-only").message,
            "cannot open " + (dir_ / "top/config/root-only") + ": Permission denied");
  EXPECT_EQ(shown(reads.at("config/obj.conf")), "0 f 10 [Init fn=x\n]");
  // logs/ stays root's, so its 0600 file is read in this process as root.
  EXPECT_EQ(shown(reads.at("logs/root-only")), "0 f 7 [root's\n]");
  // Opening the linked directory fails with ELOOP, and that failure is given to the request under
  // it.
  EXPECT_EQ(reads.at("linked/obj.conf").code, ELOOP) << reads.at("linked/obj.conf").message;
}

}  // namespace
