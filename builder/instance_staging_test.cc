/*
 * Tests the helpers that name, fill, clean up and move aside hidden instance trees: staging trees
 * ".<id>.build-<n>" and removal trees ".<id>.removing-<n>". Each test builds real directories in a
 * TempDir through PosixEnv and checks the result on disk. StagingEnv redirects writes meant for
 * the final instance path into the staging tree. removeLeftoverTrees treats a staging tree whose
 * DirectoryLock is held as belonging to a live run. A removal runs in two steps: moveInstanceAside
 * renames the instance, and finishRemoval deletes the moved tree together with the instance's ACL
 * files.
 */
#include "builder/instance_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/util.h"
#include "tests/testutil.h"

namespace {

// Sorted because directory listing order is not fixed. A failed listing is recorded as a test
// failure without stopping the test, and whatever names were collected are still returned.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(listDirectory(dir, &names));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A name matches only as "." + id + ".build-" followed by one or more digits and nothing else. So
// an empty or non-numeric suffix, a second suffix, a longer id or a missing leading dot are all
// rejected.
TEST(InstanceStaging, StagingNamesBelongToOneIdentifierAndLookLikeNoInstance) {
  EXPECT_EQ(stagingDirName("https-www", 42), ".https-www.build-42");
  const struct {
    std::string name;
    bool isOfWww;
  } rows[] = {
      {".https-www.build-42", true},
      {".https-www.build-1", true},
      {".https-www.build-", false},
      {".https-www.build-4x", false},
      {".https-www.build-1.build-2", false},
      {".https-www2.build-42", false},
      {"https-www.build-42", false},
      {"https-www", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isStagingDirOf(row.name, "https-www"), row.isOfWww) << row.name;
  }
  // ".https-www.build-1" is made for "https-www", never for "https-www.build-1".
  EXPECT_FALSE(isStagingDirOf(".https-www.build-1.build-2", "https-www"));
  EXPECT_TRUE(isStagingDirOf(".https-www.build-1.build-2", "https-www.build-1"));
}

// Only the final path itself and paths below it are mapped. "/srv/https-ab" shares a string prefix
// but not a path component, so it and other paths outside the tree pass through unchanged.
TEST(InstanceStaging, StagingEnvSendsTheFinalTreeAndNothingElseToTheStagingTree) {
  PosixEnv platform;
  StagingEnv env(platform, "/srv/https-a", "/srv/.https-a.build-7");
  const struct {
    std::string path;
    std::string physical;
  } rows[] = {
      {"/srv/https-a", "/srv/.https-a.build-7"},
      {"/srv/https-a/config/obj.conf", "/srv/.https-a.build-7/config/obj.conf"},
      {"/srv/https-ab/config", "/srv/https-ab/config"},
      {"/srv/httpacl/generated.https-a.acl", "/srv/httpacl/generated.https-a.acl"},
      {"/srv", "/srv"},
  };
  for (const auto& row : rows) EXPECT_EQ(env.physicalPath(row.path), row.physical) << row.path;
}

// Directories and links created through the StagingEnv appear below the staging tree, and the
// final path is never created.
TEST(InstanceStaging, StagingEnvWritesBelowTheStagingTreeWithLinkTargetsUnchanged) {
  TempDir root;
  const std::string finalDir = root / "https-a";
  const std::string staging = root / ".https-a.build-1";
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  PosixEnv platform;
  StagingEnv env(platform, finalDir, staging);
  ASSERT_EQ(makeDirTree(env, finalDir + "/config/sub", 0700), "");
  // Only the link's own location is redirected; its target text still names the final tree.
  ASSERT_EQ(env.symlink(finalDir + "/config", finalDir + "/link"), 0);
  EXPECT_TRUE(fileExists(staging + "/config/sub"));
  EXPECT_FALSE(fileExists(finalDir));
  // readlink does not add a terminating null, so the zeroed buffer and the size-1 limit keep the
  // result a valid C string.
  char target[256] = {};
  ASSERT_GT(::readlink((staging + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), finalDir + "/config");
}

// Two staging trees of "https-a", one of "https-b", and the instance itself, each holding a file;
// only unlocked staging trees of "https-a" may go.
TEST(InstanceStaging, LeftoversOfDeadRunsGoAndTreesOfLiveRunsStay) {
  TempDir root;
  PosixEnv env;
  for (const char* name : {".https-a.build-1", ".https-a.build-2", ".https-b.build-3", "https-a"}) {
    ASSERT_EQ(::mkdir((root / name).c_str(), 0755), 0);
    writeFile(root / name + "/file", "x");
  }
  // A link under such a name is no tree a run made: neither it nor its
  // target goes.
  ASSERT_EQ(::symlink((root / "https-a").c_str(), (root / ".https-a.build-5").c_str()), 0);
  // A live run holds its tree's lock; another open file takes the part of
  // the other process.
  DirectoryLock live;
  // Holding this lock makes build-2 count as the tree of a live run.
  ASSERT_TRUE(live.acquire(env, root / ".https-a.build-2", false));

  std::vector<std::string> removed;
  removeLeftoverTrees(env, root.path(), "https-a", &removed);
  EXPECT_EQ(removed, std::vector<std::string>{root / ".https-a.build-1"});
  EXPECT_EQ(sortedNames(root.path()), (std::vector<std::string>{".https-a.build-2",
                                                                ".https-a.build-5",
                                                                ".https-b.build-3", "https-a"}));
  // The link ".https-a.build-5" points at the live instance, so this checks that its target
  // survived.
  EXPECT_EQ(readFile(root / "https-a/file"), "x");

  // Once the lock is released, build-2 counts as dead; build-1 is already gone, so the second pass
  // reports build-2 alone.
  live.release();
  removed.clear();
  removeLeftoverTrees(env, root.path(), "https-a", &removed);
  EXPECT_EQ(removed, std::vector<std::string>{root / ".https-a.build-2"});
}

// Removal names follow the same exact-match rule as staging names, with ".removing-" instead of
// ".build-".
TEST(InstanceStaging, RemovalNamesBelongToOneIdentifierAndLookLikeNoInstance) {
  EXPECT_EQ(removalDirName("https-www", 42), ".https-www.removing-42");
  const struct {
    std::string name;
    bool isOfWww;
  } rows[] = {
      {".https-www.removing-42", true},   {".https-www.removing-", false},
      {".https-www.removing-4x", false},  {".https-www.build-42", false},
      {".https-www2.removing-42", false}, {"https-www", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isRemovalDirOf(row.name, "https-www"), row.isOfWww) << row.name;
    // No name that is a removal tree of "https-www" may also pass as its staging tree, so the two
    // families never overlap.
    EXPECT_FALSE(isStagingDirOf(row.name, "https-www") && row.isOfWww) << row.name;
  }
  EXPECT_EQ(instanceAclNames("https-www"),
            (std::vector<std::string>{"generated.https-www.acl", "genwork.https-www.acl"}));
}

// The tree belongs to the server's account, which may have planted links
// in it: removing it removes them, never their targets.
TEST(InstanceStaging, AnInstanceMovedAsideIsGoneAtOnceAndFinishingTakesItsAclFilesWithIt) {
  // The instance holds a link to a directory outside the root, and the ACL directory holds two
  // files of "https-a" and one of "https-b".
  TempDir root, outside;
  PosixEnv env;
  ASSERT_EQ(makeDirTree(env, root / "https-a/config", 0755), "");
  ASSERT_EQ(makeDirTree(env, root / "httpacl", 0755), "");
  writeFile(root / "https-a/config/obj.conf", "x");
  writeFile(outside / "keep", "kept");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "https-a/config/link").c_str()), 0);
  for (const char* name : {"generated.https-a.acl", "genwork.https-a.acl", "generated.https-b.acl"})
    writeFile(root / "httpacl/" + name, "acl");

  std::string moved;
  ASSERT_EQ(moveInstanceAside(env, root.path(), "https-a", &moved), "");
  // The removal name carries this process's id.
  EXPECT_EQ(moved, root / removalDirName("https-a", ::getpid()));
  EXPECT_EQ(sortedNames(root.path()), (std::vector<std::string>{moved.substr(root.path().size() + 1),
                                                                "httpacl"}));
  std::string again;
  // Once the instance is gone, a second move fails and the message carries the system error text
  // for the missing source.
  EXPECT_EQ(moveInstanceAside(env, root.path(), "https-a", &again),
            "Could not move " + root / "https-a" + " to " + moved + " (No such file or directory).");

  // finishRemoval deletes the moved tree and only the two ACL files of "https-a"; the file of
  // "https-b" and the link's target stay.
  ASSERT_EQ(finishRemoval(env, root.path(), "https-a", moved), "");
  EXPECT_EQ(sortedNames(root.path()), std::vector<std::string>{"httpacl"});
  EXPECT_EQ(sortedNames(root / "httpacl"), std::vector<std::string>{"generated.https-b.acl"});
  EXPECT_EQ(readFile(outside / "keep"), "kept");
}

// A removal killed after its move leaves the tree, and maybe the ACL files,
// which belong to a new instance of the same name once there is one.
TEST(InstanceStaging, LeftoversOfInterruptedRemovalsAreFinished) {
  // Run once with no instance of the same name and once with a new "https-a" present, to see the
  // ACL files handled differently.
  for (bool isInstanceBack : {false, true}) {
    TempDir root;
    PosixEnv env;
    const std::string leftover = root / ".https-a.removing-7";
    ASSERT_EQ(makeDirTree(env, leftover + "/config", 0755), "");
    ASSERT_EQ(makeDirTree(env, root / "httpacl", 0755), "");
    writeFile(leftover + "/config/obj.conf", "x");
    writeFile(root / "httpacl/genwork.https-a.acl", "acl");
    if (isInstanceBack) {
      ASSERT_EQ(::mkdir((root / "https-a").c_str(), 0755), 0);
    }

    std::vector<std::string> removed;
    removeLeftoverTrees(env, root.path(), "https-a", &removed);
    EXPECT_EQ(removed, std::vector<std::string>{leftover}) << isInstanceBack;
    EXPECT_FALSE(fileExists(leftover)) << isInstanceBack;
    // The ACL file is kept only when a new "https-a" exists, since it then belongs to that
    // instance.
    EXPECT_EQ(fileExists(root / "httpacl/genwork.https-a.acl"), isInstanceBack);
  }
}

// The note is chosen by the name's kind, and a removal note names the instance id taken from the
// tree name.
TEST(InstanceStaging, LeftoverNotesSayWhichRunLeftTheTree) {
  EXPECT_EQ(removedLeftoverNote("/srv/.https-a.build-7"),
            "Removed /srv/.https-a.build-7, an unfinished instance left by an interrupted run.");
  EXPECT_EQ(removedLeftoverNote("/srv/.https-a.removing-7"),
            "Removed /srv/.https-a.removing-7, left by an interrupted removal of https-a.");
}

// Each round makes a new staging tree under the same name, since the previous one was moved. The
// targets are then taken in order: "broken.https-a", then ".2", then ".3".
TEST(InstanceStaging, FailedTreesMoveToTheFirstFreeBrokenName) {
  TempDir root;
  PosixEnv env;
  const std::vector<std::string> expected = {root / "broken.https-a", root / "broken.https-a.2",
                                             root / "broken.https-a.3"};
  for (const std::string& want : expected) {
    const std::string tree = root / ".https-a.build-9";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    writeFile(tree + "/mark", want);
    EXPECT_EQ(moveAsideFailedTree(env, tree, root.path(), "https-a"), want);
    // The mark file shows the whole tree arrived under the expected name.
    EXPECT_EQ(readFile(want + "/mark"), want);
  }
  // A failed tree never takes the instance's final name.
  EXPECT_FALSE(fileExists(root / "https-a"));
}

// The target "old" is a non-empty directory; the call must fail with EEXIST and leave its content
// in place, then succeed once the target name is free.
TEST(InstanceStaging, RenameWithoutReplacingLeavesAnExistingTargetAlone) {
  TempDir root;
  PosixEnv env;
  ASSERT_EQ(::mkdir((root / "new").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "old").c_str(), 0755), 0);
  writeFile(root / "old/keep", "kept");
  EXPECT_EQ(renameWithoutReplacing(env, root / "new", root / "old"), -1);
  // errno is read right after the call, before any other library call can change it.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readFile(root / "old/keep"), "kept");
  EXPECT_EQ(renameWithoutReplacing(env, root / "new", root / "fresh"), 0);
  EXPECT_TRUE(fileExists(root / "fresh"));
}
