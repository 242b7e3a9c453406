/*
 * Tests for the tree_files functions on a fresh temporary tree per test: SetUp builds
 * root/https-a/config/f beside an outside/decoy, and plant adds symbolic links below the root that
 * point outside. Each test checks its ordinary result and that the decoy still reads "decoy\n"
 * after reading, replacing or removing through planted links.
 */
#include "larkinctl/tree_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// A server root holding https-a/config/f and, outside it, a decoy that a
// planted link points at.
class TreeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "root/https-a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "root/https-a/config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "outside").c_str(), 0755), 0);
    writeFile(dir_ / "root/https-a/config/f", "live\n");
    writeFile(dir_ / "outside/decoy", "decoy\n");
  }
  std::string root() const { return dir_ / "root"; }
  // linkBelowRoot is relative to root(); target is used as given, here always an absolute path
  // under outside.
  void plant(const std::string& linkBelowRoot, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (root() + "/" + linkBelowRoot).c_str()), 0);
  }

  TempDir dir_;
};

TEST_F(TreeFiles, ReadsAFileAndOnlyItsTailWhenAsked) {
  std::string text;
  ASSERT_EQ(readFileBelow(root(), "https-a/config/f", &text), "");
  EXPECT_EQ(text, "live\n");
  // With maxBytes 3 only the tail of the 5-byte "live\n" is kept.
  ASSERT_EQ(readFileBelow(root(), "https-a/config/f", &text, 3), "");
  EXPECT_EQ(text, "ve\n");
}

TEST_F(TreeFiles, RefusesToReadThroughALinkAnywhereOnThePath) {
  plant("https-a/config/secret", dir_ / "outside/decoy");
  plant("https-a/logs", dir_ / "outside");
  ASSERT_EQ(::mkfifo((root() + "/https-a/config/fifo").c_str(), 0600), 0);
  // Each path fails for its own reason: a link as the last name, a link as a directory, a FIFO,
  // and a ".." component.
  for (const char* path : {"https-a/config/secret", "https-a/logs/decoy", "https-a/config/fifo",
                           "https-a/../../outside/decoy"}) {
    std::string text;
    EXPECT_NE(readFileBelow(root(), path, &text), "") << path;
    // text starts empty and every failure here comes before the read, so it stays empty.
    EXPECT_EQ(text, "") << path;
  }
}

TEST_F(TreeFiles, ReplacesALinkInsteadOfWritingItsTarget) {
  plant("https-a/config/g", dir_ / "outside/decoy");
  // A mode other than the default, so that 319 shows the replacement kept it.
  ASSERT_EQ(::chmod((root() + "/https-a/config/f").c_str(), 0640), 0);
  ASSERT_EQ(replaceFileBelow(root(), "https-a/config/g", "new g\n"), "");
  ASSERT_EQ(replaceFileBelow(root(), "https-a/config/f", "new f\n"), "");
  EXPECT_EQ(readFile(dir_ / "outside/decoy"), "decoy\n");
  EXPECT_EQ(readFile(root() + "/https-a/config/g"), "new g\n");
  EXPECT_EQ(readFile(root() + "/https-a/config/f"), "new f\n");
  EXPECT_EQ(fileMode(root() + "/https-a/config/f"), 0640);
  plant("https-a/conf_bk", dir_ / "outside");
  // A link as a directory component makes the directory open fail, so nothing is written.
  EXPECT_NE(replaceFileBelow(root(), "https-a/conf_bk/decoy", "x"), "");
  EXPECT_EQ(readFile(dir_ / "outside/decoy"), "decoy\n");
}

TEST_F(TreeFiles, RemovesATreeWithLinksButNotTheirTargets) {
  plant("https-a/config/to-file", dir_ / "outside/decoy");
  plant("https-a/to-dir", dir_ / "outside");
  ASSERT_EQ(removeTreeBelow(root(), "https-a"), "");
  EXPECT_FALSE(fileExists(root() + "/https-a"));
  EXPECT_EQ(readFile(dir_ / "outside/decoy"), "decoy\n");
  // Removing a path that is already gone still succeeds.
  EXPECT_EQ(removeTreeBelow(root(), "https-a"), "");  // already gone
}

TEST_F(TreeFiles, RemovesOnlyTheLinkWhenTheTreeIsALink) {
  plant("https-b", dir_ / "outside");
  ASSERT_EQ(removeTreeBelow(root(), "https-b"), "");
  EXPECT_EQ(readFile(dir_ / "outside/decoy"), "decoy\n");
  struct stat st;
  EXPECT_NE(::lstat((root() + "/https-b").c_str(), &st), 0);
}

}  // namespace
