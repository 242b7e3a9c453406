/*
 * Checks the registry functions against real files in a temporary server root. The fixture creates
 * the setup directory and initializes params before any registry exists, so installed versions
 * start at 0. Its select() sets one slot's selected version and registers it. Pure tests cover
 * formatting and parsing. Fixture tests read the file back and compare it byte for byte. Some
 * tests need root: they change owners or run steps as "nobody" through runAsUser, whose status
 * codes tell which step failed.
 */
#include "builder/package_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/util.h"
#include "tests/testutil.h"

namespace {

using Versions = std::array<int, kPackageCount>;

// The exact text descriptiveLines() is expected to produce, reused as the kept tail of registry
// contents.
const std::string kFourLines =
    "Edition=Web Server, Larkin Edition\n"
    "Major Version=6\n"
    "Minor Version=1\n"
    "SP Version=4\n";

// A server root with a setup directory; `registry` is its installed.pkg.
class PackageRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failing here stops the test before params are initialized.
    ASSERT_EQ(::mkdir((root_ / "setup").c_str(), 0755), 0);
    initInstanceParams(env_, root_.path(), "www.example.com", params_);
  }

  std::string registry() const { return root_ / "setup/installed.pkg"; }

  // Selects `version` for `slot` and registers it.
  std::string select(int slot, int version) {
    // The selection stays in params_, so later calls see it too.
    params_.selectedVersions[slot] = version;
    return registerPackage(env_, params_, slot);
  }

  TempDir root_;
  PosixEnv env_;
  InstanceParams params_;
};

TEST(PackageRegistry, PathLiesInTheSetupDirectory) {
  EXPECT_EQ(installedPackagesPath("/srv/web"), "/srv/web/setup/installed.pkg");
}

TEST(PackageRegistry, VersionLineRoundTrips) {
  const std::vector<Versions> rows = {
      {0, 0, 0, 0, 0}, {6, 0, 0, 1, 0}, {6, 1, 1, 1, 1}, {123, 45, 6, 7, 8}};
  for (const Versions& versions : rows) {
    std::string line = formatVersionLine(versions);
    // The descriptive lines appended after the version line must not disturb the parse.
    EXPECT_EQ(parseVersionLine(line + kFourLines), versions) << line;
  }
  EXPECT_EQ(formatVersionLine({6, 0, 0, 1, 0}), "6:0:0:1:0:\n");
}

TEST(PackageRegistry, VersionLineGivesZeroForEverySlotNotRead) {
  struct Row {
    std::string text;
    Versions expected;
  };
  // A stopped parse keeps what it read, so "6:x:2:" gives only 6. Numbers past five slots are
  // ignored. A line feed ends the reading, and "\n6:1:" has an empty first line.
  const std::vector<Row> rows = {
      {"", {0, 0, 0, 0, 0}},
      {"garbage\n", {0, 0, 0, 0, 0}},
      {"6:1", {6, 1, 0, 0, 0}},
      {"6:1:", {6, 1, 0, 0, 0}},
      {"6:0:0:1:0:7:8:", {6, 0, 0, 1, 0}},
      {" 6: 1:2:3:4:", {6, 1, 2, 3, 4}},
      {"6;1:2:", {6, 0, 0, 0, 0}},
      {"6:x:2:", {6, 0, 0, 0, 0}},
      {"6:\n1:2:", {6, 0, 0, 0, 0}},
      {"\n6:1:", {0, 0, 0, 0, 0}},
      {"99999999999:1:", {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseVersionLine(row.text), row.expected) << "[" << row.text << "]";
  }
}

TEST(PackageRegistry, DescriptiveLinesNameTheRelease) {
  EXPECT_EQ(descriptiveLines(), kFourLines);
}

TEST_F(PackageRegistryTest, InitWithoutRegistryGivesDefaultsAndZeros) {
  // Every field is given a non-default value first to show that initialization resets all of them.
  InstanceParams p;
  p.serverId = "stale";
  p.selectedVersions = {1, 1, 1, 1, 1};
  p.ldapUrl = "ldap://x:389";
  p.isAdminServer = true;
  // Leading blanks in the root are stripped.
  initInstanceParams(env_, "  " + root_.path(), "host.example.com", p);
  EXPECT_EQ(p.serverRoot, root_.path());
  EXPECT_EQ(p.instancesRoot, p.serverRoot);
  EXPECT_EQ(p.serverName, "host.example.com");
  EXPECT_EQ(p.serverId, "");
  EXPECT_EQ(p.port, "80");
  EXPECT_EQ(p.bootScript, "yes");
  EXPECT_EQ(p.serverUser, "");
  EXPECT_FALSE(p.adminUser.has_value());
  EXPECT_FALSE(p.adminPassword.has_value());
  EXPECT_EQ(p.installedVersions, (Versions{0, 0, 0, 0, 0}));
  EXPECT_EQ(p.selectedVersions, (Versions{0, 0, 0, 0, 0}));
  EXPECT_FALSE(p.isAdminServer);
  EXPECT_FALSE(p.runUpgrade);
  EXPECT_EQ(p.jdkDir, "");
  EXPECT_EQ(p.jdkLibPath, "");
  EXPECT_FALSE(p.defaultLanguage.has_value());
  EXPECT_EQ(p.dnsMode, "off");
  EXPECT_EQ(p.security, "off");
  EXPECT_EQ(p.docRoot, "");
  EXPECT_FALSE(p.ldapBaseDn.has_value());
  EXPECT_FALSE(p.ldapUrl.has_value());
  EXPECT_FALSE(p.ldapBindDn.has_value());
  EXPECT_FALSE(p.ldapBindPassword.has_value());
}

TEST_F(PackageRegistryTest, InitReadsTheVersionLine) {
  writeFile(registry(), "6:0:0:1:0:\n" + kFourLines);
  initInstanceParams(env_, root_.path(), "default", params_);
  EXPECT_EQ(params_.installedVersions, (Versions{6, 0, 0, 1, 0}));

  // A version line without a feed or a final colon is still read as far as it goes.
  writeFile(registry(), "6:1");
  initInstanceParams(env_, root_.path(), "default", params_);
  EXPECT_EQ(params_.installedVersions, (Versions{6, 1, 0, 0, 0}));
}

TEST_F(PackageRegistryTest, InitTreatsAnUnreadableRegistryAsEmpty) {
  // A directory in the registry's place cannot be read as a file, so the earlier ones are replaced
  // by zeros.
  ASSERT_EQ(::mkdir(registry().c_str(), 0755), 0);
  params_.installedVersions = {1, 1, 1, 1, 1};
  initInstanceParams(env_, root_.path(), "default", params_);
  EXPECT_EQ(params_.installedVersions, (Versions{0, 0, 0, 0, 0}));
}

TEST_F(PackageRegistryTest, InitCutsOnlyUnsafeMachineNames) {
  struct Row {
    std::string machine;
    std::string serverName;
  };
  // A name with an unsafe character may be cut to a shorter one, while safe names and the empty
  // name come back unchanged.
  const std::vector<Row> rows = {
      {"www.example.com", "www.example.com"},
      {"www.exa mple.com", "www"},
      {"ww w.example.com", "ww w.example.com"},
      {"default", "default"},
      {"", ""},
  };
  for (const Row& row : rows) {
    initInstanceParams(env_, root_.path(), row.machine, params_);
    EXPECT_EQ(params_.serverName, row.serverName) << "[" << row.machine << "]";
  }
}

TEST_F(PackageRegistryTest, RegisteringReplacesOnlyTheVersionLine) {
  ASSERT_EQ(copyFileMode(env_, std::string(FIXTURES_DIR) + "/package_registry/installed.pkg",
                         registry(), 0644),
            "");
  ASSERT_EQ(readFile(registry()), "0:0:0:0:0:\n" + kFourLines);
  // Each registration rewrites only the version line, and the next one builds on the versions
  // recorded in params_.
  EXPECT_EQ(select(kSnmp, 1), "");
  EXPECT_EQ(readFile(registry()), "0:0:0:1:0:\n" + kFourLines);
  EXPECT_EQ(params_.installedVersions, (Versions{0, 0, 0, 1, 0}));

  EXPECT_EQ(select(kWebcore, 6), "");
  EXPECT_EQ(readFile(registry()), "6:0:0:1:0:\n" + kFourLines);

  // Re-reading the file shows that it and params_ agree.
  initInstanceParams(env_, root_.path(), "default", params_);
  EXPECT_EQ(params_.installedVersions, (Versions{6, 0, 0, 1, 0}));
}

TEST_F(PackageRegistryTest, VersionLineComesFromTheRecordNotTheOldFile) {
  // The file claims 5 everywhere, but params_ still records zeros from SetUp. The new line
  // reflects params_, and the tail after the first feed is kept verbatim even without a final
  // feed.
  writeFile(registry(), "5:5:5:5:5:\nodd\ttail without feed");
  EXPECT_EQ(select(kJre, 2), "");
  EXPECT_EQ(readFile(registry()), "0:2:0:0:0:\nodd\ttail without feed");
}

TEST_F(PackageRegistryTest, MissingRegistryIsCreatedWithTheVersionLineAlone) {
  EXPECT_EQ(select(kWebcore, 6), "");
  EXPECT_EQ(readFile(registry()), "6:0:0:0:0:\n");
  // Nothing is left beside it: the temporary file became the registry.
  std::vector<std::string> names;
  ASSERT_TRUE(listDirectory(root_ / "setup", &names));
  EXPECT_EQ(names, std::vector<std::string>{"installed.pkg"});
}

TEST_F(PackageRegistryTest, UnselectedSlotLeavesTheFileUntouched) {
  writeFile(registry(), "0:0:0:0:0:\n" + kFourLines);
  struct stat before;
  // Comparing inode and modification time shows the file was not rewritten at all, not merely
  // rewritten with the same content.
  ASSERT_EQ(::stat(registry().c_str(), &before), 0);
  params_.installedVersions = {6, 0, 0, 1, 0};
  EXPECT_EQ(registerPackage(env_, params_, kJdk), "");
  struct stat after;
  ASSERT_EQ(::stat(registry().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(registry()), "0:0:0:0:0:\n" + kFourLines);
  EXPECT_EQ(params_.installedVersions, (Versions{6, 0, 0, 1, 0}));

  // With no selection, a missing registry is not created either.
  ASSERT_EQ(::unlink(registry().c_str()), 0);
  EXPECT_EQ(registerPackage(env_, params_, kJdk), "");
  EXPECT_FALSE(fileExists(registry()));
}

TEST_F(PackageRegistryTest, SingleLineWithoutFeedIsReplacedWhole) {
  // A lone line without a feed counts wholly as the version line for both rewrites.
  writeFile(registry(), "0:0:0:0:0:");
  EXPECT_EQ(select(kWebcore, 6), "");
  EXPECT_EQ(readFile(registry()), "6:0:0:0:0:\n");

  writeFile(registry(), "0:0:0:0:0:");
  EXPECT_EQ(writeInstalledVersion(env_, params_), "");
  EXPECT_EQ(readFile(registry()), kFourLines);
}

TEST_F(PackageRegistryTest, WriteInstalledVersionKeepsTheVersionLine) {
  struct Row {
    std::string old;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"6:0:0:1:0:\nEdition=Old\nMajor Version=5\n", "6:0:0:1:0:\n" + kFourLines},
      {"6:0:0:1:0:\n", "6:0:0:1:0:\n" + kFourLines},
      {"\nrest", "\n" + kFourLines},
  };
  for (const Row& row : rows) {
    writeFile(registry(), row.old);
    EXPECT_EQ(writeInstalledVersion(env_, params_), "") << row.old;
    EXPECT_EQ(readFile(registry()), row.expected) << row.old;
  }
  // A missing registry gets the descriptive lines alone, without any version line.
  ASSERT_EQ(::unlink(registry().c_str()), 0);
  EXPECT_EQ(writeInstalledVersion(env_, params_), "");
  EXPECT_EQ(readFile(registry()), kFourLines);
}

TEST_F(PackageRegistryTest, RewritingKeepsModeAndOwner) {
  // Changing the owner to another account requires root.
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  writeFile(registry(), "0:0:0:0:0:\n");
  ASSERT_EQ(::chmod(registry().c_str(), 0640), 0);
  auto daemon = env_.findAccount("daemon");
  ASSERT_TRUE(daemon.has_value());
  ASSERT_EQ(::chown(registry().c_str(), daemon->uid, daemon->gid), 0);
  EXPECT_EQ(select(kSnmp, 1), "");
  EXPECT_EQ(writeInstalledVersion(env_, params_), "");
  struct stat st;
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  // Both rewrites must keep the file's permission bits and owner.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, daemon->uid);
  EXPECT_EQ(readFile(registry()), "0:0:0:1:0:\n" + kFourLines);
}

TEST_F(PackageRegistryTest, MissingSetupDirectoryFailsWithoutChange) {
  // Without the setup directory the replacement cannot be written; params_ stays unchanged and the
  // directory is not created.
  ASSERT_EQ(::rmdir((root_ / "setup").c_str()), 0);
  EXPECT_EQ(select(kWebcore, 6), "Cannot register package");
  EXPECT_EQ(params_.installedVersions, (Versions{0, 0, 0, 0, 0}));
  EXPECT_EQ(writeInstalledVersion(env_, params_), "Cannot update installed version");
  EXPECT_FALSE(fileExists(root_ / "setup"));
}

TEST_F(PackageRegistryTest, UnreadableRegistryFailsWithoutChange) {
  // The root is made searchable, but the 0600 root-owned registry stays unreadable to "nobody", so
  // the read step fails.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  writeFile(registry(), "0:0:0:0:0:\nkeep\n");
  ASSERT_EQ(::chmod(registry().c_str(), 0600), 0);
  params_.selectedVersions[kWebcore] = 6;
  // Distinct return codes show which step failed inside the child.
  int status = runAsUser("nobody", [&] {
    if (registerPackage(env_, params_, kWebcore) != "Error reading package information") return 1;
    if (params_.installedVersions[kWebcore] != 0) return 2;
    return writeInstalledVersion(env_, params_) == "Error reading package information" ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(registry()), "0:0:0:0:0:\nkeep\n");
}

TEST_F(PackageRegistryTest, NonRootWritesARegistryItOwns) {
  auto nobody = env_.findAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // Giving "nobody" the setup directory lets it create the registry there.
  ASSERT_EQ(::chown((root_ / "setup").c_str(), nobody->uid, nobody->gid), 0);
  int status = runAsUser("nobody", [&] {
    if (select(kWebcore, 6) != "") return 1;
    return writeInstalledVersion(env_, params_) == "" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(registry()), "6:0:0:0:0:\n" + kFourLines);
  struct stat st;
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  // A registry first created by a non-root process belongs to that process's account.
  EXPECT_EQ(st.st_uid, nobody->uid);
}

TEST_F(PackageRegistryTest, RegisterIfNeededOnlyForSelectedAndNotInstalled) {
  struct Row {
    int installed;
    int selected;
    std::string expectedFile;
  };
  const std::vector<Row> rows = {
      {0, 6, "6:0:0:0:0:\n"},
      {5, 6, "5:0:0:0:0:\n"},
      {0, 0, "5:0:0:0:0:\n"},
  };
  for (const Row& row : rows) {
    writeFile(registry(), "5:0:0:0:0:\n");
    params_.installedVersions = {row.installed, 0, 0, 0, 0};
    params_.selectedVersions = {row.selected, 0, 0, 0, 0};
    EXPECT_EQ(registerPackageIfNeeded(env_, params_, kWebcore), "");
    EXPECT_EQ(readFile(registry()), row.expectedFile)
        << row.installed << " " << row.selected;
  }
}

TEST_F(PackageRegistryTest, UnknownSlotIsRefused) {
  params_.selectedVersions = {1, 1, 1, 1, 1};
  // Both ends out of range are refused with the slot number in the message, and no registry is
  // created.
  EXPECT_EQ(registerPackage(env_, params_, kPackageCount),
            "Cannot register package (no slot 5)");
  EXPECT_EQ(registerPackage(env_, params_, -1), "Cannot register package (no slot -1)");
  EXPECT_FALSE(fileExists(registry()));
}

}  // namespace
