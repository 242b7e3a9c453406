#ifndef BUILDER_WRITERS_WRITER_TEST_FIXTURE_H_
#define BUILDER_WRITERS_WRITER_TEST_FIXTURE_H_

// What the configuration writers' tests share: a platform that fails where a
// test says, and an instance's backup catalogue opened fresh.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "builder/backup/backup_catalog.h"
#include "builder/env.h"

// The real platform, except that opening `failOpen` fails with `failErrno`,
// opening `fullPath` gives a descriptor on which every write fails with "No
// space left on device", creating the directory `failMkdir` fails with
// `failErrno`, changing the mode of `failChmod` fails with EPERM, and that it
// can claim to run as root in a system without accounts.
class FaultyEnv : public PosixEnv {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    if (path == failOpen) return fail(failErrno);
    if (path == fullPath) return PosixEnv::open("/dev/full", O_WRONLY);
    return PosixEnv::open(path, flags, mode);
  }
  int mkdir(const std::string& path, mode_t mode) override {
    if (path == failMkdir) return fail(failErrno);
    return PosixEnv::mkdir(path, mode);
  }
  int chmod(const std::string& path, mode_t mode) override {
    if (path == failChmod) return fail(EPERM);
    return PosixEnv::chmod(path, mode);
  }
  uid_t effectiveUid() override { return rootWithoutAccounts ? 0 : PosixEnv::effectiveUid(); }
  std::optional<Account> findAccount(const std::string& name) override {
    if (rootWithoutAccounts) return std::nullopt;
    return PosixEnv::findAccount(name);
  }

  // Back to the plain platform.
  void heal() {
    failOpen.clear();
    fullPath.clear();
    failMkdir.clear();
    failChmod.clear();
    rootWithoutAccounts = false;
  }

  std::string failOpen;
  std::string fullPath;
  std::string failMkdir;
  std::string failChmod;
  int failErrno = EACCES;
  bool rootWithoutAccounts = false;

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
};

// Writes an empty catalogue "backups.conf" into `confBkDir` and opens it with
// `rootDir` as the catalogue's root; null (and a test failure) when either
// step fails.
inline std::unique_ptr<BackupCatalog> openEmptyCatalog(const std::string& rootDir,
                                                       const std::string& confBkDir,
                                                       bool readOnly = false) {
  EXPECT_EQ(writeEmptyBackupCatalog(confBkDir, "backups.conf"), 0) << confBkDir;
  auto catalog = openBackupCatalog(rootDir, confBkDir + "/backups.conf", readOnly);
  EXPECT_NE(catalog, nullptr) << confBkDir;
  return catalog;
}

// The catalogue's entries, one "name file restoreTo" per entry (restoreTo
// brings its own line feed).
inline std::string catalogEntries(const BackupCatalog& catalog) {
  std::string text;
  for (const BackupFileEntry& e : catalog.files) text += e.name + " " + e.file + " " + e.restoreTo;
  return text;
}

#endif  // BUILDER_WRITERS_WRITER_TEST_FIXTURE_H_
