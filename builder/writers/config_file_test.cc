/*
 * Tests the configuration writers against a temporary server root holding one instance,
 * "https-alpha". The tests compare exact messages, including the system's error text. FaultyEnv
 * injects open and write failures for chosen paths. A real PosixEnv, run as another user, checks
 * that a directory refuses the write. The backup tests inspect the catalogue's entries, tags and
 * copies after putUnderBackup, including when the copy or the registration fails.
 */
#include "builder/writers/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "builder/backup/backup_catalog.h"
#include "builder/instance_params.h"
#include "builder/writers/writer_test_fixture.h"
#include "tests/testutil.h"

namespace {

// A server root holding one instance with empty config and conf_bk
// directories and an open, writable backup catalogue.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Both roots point at the temporary directory, so the catalogue's relative names, such as
  // "https-alpha/conf_bk/obj.conf", lead to the copies under inst_, as the backup test checks.
  void SetUp() override {
    params_.serverRoot = root_.path();
    params_.instancesRoot = root_.path();
    params_.serverId = "https-alpha";
    inst_ = instanceDir(params_);
    ASSERT_EQ(::mkdir(inst_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((inst_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((inst_ + "/conf_bk").c_str(), 0700), 0);
  }

  // A read-only catalogue is used later to make registration fail after a successful copy.
  std::unique_ptr<BackupCatalog> openCatalog(bool readOnly = false) {
    return openEmptyCatalog(params_.serverRoot, inst_ + "/conf_bk", readOnly);
  }

  std::string config(const std::string& name) const { return inst_ + "/config/" + name; }
  std::string copy(const std::string& name) const { return inst_ + "/conf_bk/" + name; }

  TempDir root_;
  InstanceParams params_;
  std::string inst_;
  FaultyEnv env_;
};

TEST_F(ConfigFileTest, ClusterFilterHoldsTheFourLinesOfItsFilter) {
  struct Row {
    std::string_view filter;
    const char* expected;
  } rows[] = {
      {kFilterTessel,
       "#\n# Filter specification for receiving cluster file transfer\n#\n"
       "FILTER=filtertessel %OLDFILE% %NEWFILE%\n"},
      {kFilterObj,
       "#\n# Filter specification for receiving cluster file transfer\n#\n"
       "FILTER=filterobj %OLDFILE% %NEWFILE%\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    // A longer old text is written first, so the exact comparison below proves the file is
    // truncated rather than overwritten in place.
    writeFile(config("x.conf") + ".clfilter", "an older and much longer filter text\n\n\n");
    EXPECT_EQ(writeClusterFilter(env_, config("x.conf"), row.filter), "");
    EXPECT_EQ(readFile(config("x.conf") + ".clfilter"), row.expected);
  }
  // Writing the filter must not create the configuration file it belongs to.
  EXPECT_FALSE(fileExists(config("x.conf")));
}

TEST_F(ConfigFileTest, ClusterFilterInMissingDirectoryNamesTheFilterPath) {
  // The instance directory does not exist, so the open fails with ENOENT, and the message names
  // the .clfilter path, not the configuration path.
  std::string missing = root_ / "https-none/config/tessel.conf";
  EXPECT_EQ(writeClusterFilter(env_, missing, kFilterTessel),
            "Cannot write to " + missing + ".clfilter (No such file or directory)");
}

TEST_F(ConfigFileTest, WriteFailuresNameThePathAndTheReason) {
  // As the rows show, a refused open reports "Permission denied" unless failErrno says otherwise,
  // and fullPath lets the open succeed but fails the write with ENOSPC.
  env_.failOpen = config("refused.conf");
  env_.fullPath = config("full.conf");
  struct Row {
    std::string path;
    std::string expected;
  } rows[] = {
      {config("refused.conf"), "Cannot write to " + config("refused.conf") + " (Permission denied)"},
      {config("full.conf"),
       "Cannot write to " + config("full.conf") + " (No space left on device)"},
      {config("fine.conf"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(writeConfigText(env_, row.path, "text\n"), row.expected);
  }
  EXPECT_EQ(readFile(config("fine.conf")), "text\n");
}

TEST_F(ConfigFileTest, LinkAtAConfigurationFileIsRefusedAndItsTargetKeptIntact) {
  writeFile(root_ / "decoy", "precious\n");
  const std::string decoy = fileState(root_ / "decoy");
  // One link points at an existing file and one dangles; O_NOFOLLOW refuses both with ELOOP.
  ASSERT_EQ(::symlink((root_ / "decoy").c_str(), config("to-decoy.conf").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "newfile").c_str(), config("dangling.conf").c_str()), 0);
  for (const std::string& path : {config("to-decoy.conf"), config("dangling.conf")}) {
    EXPECT_EQ(writeConfigText(env_, path, "text\n"),
              "Cannot write to " + path + " (Too many levels of symbolic links)");
  }
  EXPECT_EQ(fileState(root_ / "decoy"), decoy);
  // Nothing is created through the dangling link.
  EXPECT_FALSE(fileExists(root_ / "newfile"));
}

TEST_F(ConfigFileTest, OpenForWritingTruncatesAndHandsOverTheDescriptor) {
  writeFile(config("x.conf"), "old content\n");
  FileDescriptor file;
  ASSERT_EQ(openForWriting(env_, config("x.conf"), &file), "");
  ASSERT_TRUE(writeAll(file.get(), "new\n"));
  // The descriptor is closed before the file is read back, and before `file` is reused for the
  // failing open.
  file.reset();
  EXPECT_EQ(readFile(config("x.conf")), "new\n");

  env_.failOpen = config("x.conf");
  env_.failErrno = EROFS;
  EXPECT_EQ(openForWriting(env_, config("x.conf"), &file),
            "Cannot write to " + config("x.conf") + " (Read-only file system)");
  // After the failed open, `file` no longer holds a descriptor.
  EXPECT_FALSE(file.isOpen());
}

TEST_F(ConfigFileTest, UnprivilegedWriterIsRefusedByTheDirectory) {
  // The root and config directories become searchable by others but writable only by their owner,
  // so an unprivileged account reaches config and is refused at the create.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((inst_ + "/config").c_str(), 0755), 0);
  std::string path = config("obj.conf");
  std::string expected = "Cannot write to " + path + " (Permission denied)";
  auto body = [&] {
    PosixEnv env;
    // The body returns 0 or 1 so it can serve as the child's exit status when it runs under
    // runAsUser.
    return writeConfigText(env, path, "x") == expected ? 0 : 1;
  };
  // Root passes every permission check, so the refusal is seen as nobody.
  int status = ::geteuid() == 0 ? runAsUser("nobody", body) : body();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fileExists(path));
}

TEST_F(ConfigFileTest, PutUnderBackupCopiesAndRegistersTheFile) {
  auto catalog = openCatalog();
  writeFile(config("obj.conf"), "<Object name=\"default\">\n</Object>\n\n");

  ASSERT_EQ(putUnderBackup(env_, params_, *catalog, "obj.conf", "no backup"), "");

  EXPECT_EQ(readFile(copy("obj.conf")), "<Object name=\"default\">\n</Object>\n\n");
  // A new copy gets mode 0600 whatever the source's mode.
  EXPECT_EQ(fileMode(copy("obj.conf")), 0600);
  ASSERT_EQ(catalog->files.size(), 1u);
  const BackupFileEntry& entry = catalog->files[0];
  EXPECT_EQ(entry.name, "obj.conf");
  EXPECT_EQ(entry.file, "https-alpha/conf_bk/obj.conf");
  EXPECT_EQ(entry.path, copy("obj.conf"));
  EXPECT_EQ(entry.restoreTo, "https-alpha/config/obj.conf\n");
  // Registration also writes a numbered copy, "obj.conf.1", for version 1.
  EXPECT_EQ(entry.version, 1);
  EXPECT_EQ(readFile(copy("obj.conf.1")), "<Object name=\"default\">\n</Object>\n\n");
  ASSERT_EQ(catalog->tags.size(), 1u);
  EXPECT_EQ(catalog->tags[0].comment, "\n");
  // Closing returns an empty message when the catalogue is saved without error.
  EXPECT_EQ(closeBackupCatalog(std::move(catalog)), "");
}

TEST_F(ConfigFileTest, PuttingTheSameFileUnderBackupAgainKeepsOneEntry) {
  auto catalog = openCatalog();
  writeFile(config("tessel.conf"), "first\n");
  ASSERT_EQ(putUnderBackup(env_, params_, *catalog, "tessel.conf", "no backup"), "");
  // The copy's mode is changed so the second call can show that an existing copy keeps its own
  // mode instead of returning to 0600.
  ASSERT_EQ(::chmod(copy("tessel.conf").c_str(), 0640), 0);
  writeFile(config("tessel.conf"), "second\n");

  ASSERT_EQ(putUnderBackup(env_, params_, *catalog, "tessel.conf", "no backup"), "");

  EXPECT_EQ(readFile(copy("tessel.conf")), "second\n");
  EXPECT_EQ(fileMode(copy("tessel.conf")), 0640);
  EXPECT_EQ(catalog->files.size(), 1u);
  EXPECT_EQ(catalog->tags.size(), 1u);
}

TEST_F(ConfigFileTest, FailedCopyLeavesTheCatalogueAlone) {
  auto catalog = openCatalog();
  // The source was never written, so copyFileMode's own read error comes back instead of "no
  // backup".
  EXPECT_EQ(putUnderBackup(env_, params_, *catalog, "obj.conf", "no backup"),
            "Cannot open " + config("obj.conf") + " for reading (No such file or directory)");
  EXPECT_TRUE(catalog->files.empty());
  EXPECT_EQ(catalog->changeCount, 1);
}

TEST_F(ConfigFileTest, FailedRegistrationGivesTheWritersMessage) {
  // A read-only catalogue makes the registration fail after the copy has succeeded.
  auto catalog = openCatalog(/*readOnly=*/true);
  writeFile(config("obj.conf"), "x\n");
  EXPECT_EQ(putUnderBackup(env_, params_, *catalog, "obj.conf", "Could not add obj.conf to backups"),
            "Could not add obj.conf to backups");
  // The copy made before the failed registration stays.
  EXPECT_EQ(readFile(copy("obj.conf")), "x\n");
  EXPECT_TRUE(catalog->files.empty());
}

}  // namespace
