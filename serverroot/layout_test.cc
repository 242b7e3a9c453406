/*
 * Tests serverRootProblem on roots built in a temporary directory: every mix of bin/https and
 * setup being present or absent, and a regular file standing where bin/https belongs next to a
 * setup that is a symlink to a directory.
 */
#include "serverroot/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

TEST(ServerRootProblem, NamesEachMissingDirectory) {
  const struct {
    const char* name;
    bool hasBin;
    bool hasSetup;
    std::string problem;
  } rows[] = {
      {"whole", true, true, ""},
      {"nobin", false, true, "no bin/https directory"},
      {"nosetup", true, false, "no setup directory"},
      {"empty", false, false, "no bin/https directory and no setup directory"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = dir / row.name;
    // Each row gets its own root under the one TempDir, so the rows do not affect each other.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    if (row.hasBin) {
      ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((root + "/bin/https").c_str(), 0755), 0);
    }
    if (row.hasSetup) {
      ASSERT_EQ(::mkdir((root + "/setup").c_str(), 0755), 0);
    }
    EXPECT_EQ(serverRootProblem(root), row.problem);
  }
}

TEST(ServerRootProblem, AFileWhereADirectoryBelongsCountsAsMissing) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  writeFile(dir / "bin/https", "");
  ASSERT_EQ(::mkdir((dir / "real-setup").c_str(), 0755), 0);
  // stat follows the link, so setup counts as a directory and only bin/https is named.
  ASSERT_EQ(::symlink((dir / "real-setup").c_str(), (dir / "setup").c_str()), 0);
  EXPECT_EQ(serverRootProblem(dir.path()), "no bin/https directory");
}

}  // namespace
