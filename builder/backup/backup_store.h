#ifndef BUILDER_BACKUP_BACKUP_STORE_H_
#define BUILDER_BACKUP_BACKUP_STORE_H_

// Operations that change an instance's backup store: registering a
// configuration file (its first numbered copy and a tag), snapshots, the
// quota and tag limits with the deletion of copies no tag needs any more, and
// restoring. A numbered copy is "<backupDir>/<name>.<version>".
//
// Results follow the store's own convention: 0 for success, otherwise an
// errno value (or -1 where stated). Nothing here prints or logs. Changes to
// the catalogue stay in memory until closeBackupCatalog(); numbered copies are
// made and deleted on disk at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/backup/backup_catalog.h"
#include "builder/env.h"

// "<backupDir>/<name of file fileIndex>.<version>".
std::string backupCopyPath(const BackupCatalog& catalog, int fileIndex, int version);

// Registers `file` (relative to catalog.rootDir, or absolute) in the store,
// copies it to its first numbered copy and appends a tag holding the versions
// of every registered file, timed with the copy's modification time.
//
// `name` is the entry's key; when absent, the part of `file` after its last
// '/'. Every ':' in it becomes '_'. When another file already uses the name,
// "<name>.1", "<name>.2", ... are tried in turn. `restoreTo` is where
// restoreBackupFiles() puts the file back, with a trailing line feed (one is
// added when missing), e.g. "https-foo/config/obj.conf\n". `tagComment` is
// the new tag's comment; absent means none.
//
// Returns 0 when registered, and also when an entry of that name already
// registers the same `file` string (then nothing changes: no copy, no tag);
// EACCES for a read-only catalogue; EINVAL for a name that is empty or holds
// '/' or a line feed, for a file path that is empty or holds ':' or a line
// feed, or for a restore path with a line feed before its end (none of them
// could be stored in the catalogue); otherwise the errno value of the failed
// status query of the file, or of the numbered copy (the entry then stays
// registered without a tag); a copy that could not be made whole is removed
// and its errno value returned, so no tag ever names a partial copy.
[[nodiscard]] int addBackupFile(Env& env, BackupCatalog& catalog,
                                std::optional<std::string_view> name, std::string_view file,
                                std::optional<std::string_view> restoreTo,
                                std::optional<std::string_view> tagComment);

// Appends a tag at `time` listing every registered file at its current
// version, in file order. The comment gets a line feed at its end (line feeds
// inside it become blanks, as the catalogue keeps one tag per line); absent
// means "\n". Leaves changeCount alone: its callers count the change.
void appendBackupTag(BackupCatalog& catalog, long time, std::optional<std::string_view> comment);

// Copies the bytes of `fromPath` into `toPath`, created with mode 0666 less
// the umask or truncated. Returns 0, or the errno value of the failing open,
// read, write or close. A link at either path is refused (ELOOP), and so is
// anything but a regular file (EINVAL) before a byte is written: the store's
// directory belongs to the server account, which may plant a link or a FIFO
// there.
[[nodiscard]] int copyFileContents(Env& env, const std::string& fromPath,
                                   const std::string& toPath);

// Makes a new numbered copy of every registered file (in a writable
// catalogue), appends a tag at env.now() when any file is registered, and
// prunes. Returns 0, or at once the errno value of the first file whose status
// cannot be read or whose copy cannot be made (that file keeps its version):
// files before it keep their new copies and versions, and neither a tag nor
// pruning follows. A read-only catalogue gets its tag in memory only, and no
// copies.
[[nodiscard]] int snapshotBackupFiles(Env& env, BackupCatalog& catalog,
                                      std::optional<std::string_view> tagComment);

// Opens the catalogue for update, snapshots it and closes it (writing it).
// Returns the snapshot's result, or -1 when the catalogue cannot be opened or
// written back.
[[nodiscard]] int backupAllFiles(Env& env, const std::string& catalogPath,
                                 std::string_view rootDir,
                                 std::optional<std::string_view> tagComment);

// Set the quota in KiB (0 or less: none) or the tag limit (0 or less: none).
// The value is set in a read-only catalogue too, where it is never written.
// Return the new changeCount.
int setBackupDiskQuota(BackupCatalog& catalog, long quotaKiB);
int setBackupMaxTags(BackupCatalog& catalog, int maxTags);

// KiB taken by the numbered copies the tags refer to: each copy counted once
// however many consecutive tags list it, its size rounded up to whole blocks
// of its file system's preferred block size, the total rounded up to whole
// KiB. A copy whose status cannot be read is missing from the disk and counts
// as 0.
long backupDiskUsage(Env& env, const BackupCatalog& catalog);

// In a writable catalogue: while the copies take more than diskQuota, removes
// the oldest tag (never the last one); then, when more than maxTags tags are
// left, removes the oldest ones down to maxTags; firstTag grows by the number
// removed. Each removed tag's copies are deleted unless a kept tag refers to
// the same file and version. Deletion results are not examined.
//
// With `deferred`, the copies are not deleted but their paths appended
// there: a caller that commits the catalogue itself deletes them only once
// the catalogue that no longer names them is on disk.
void pruneBackups(Env& env, BackupCatalog& catalog,
                  std::vector<std::string>* deferred = nullptr);

// Receives the catalogue, the index of the file in catalog.files and the
// version of the copy.
using BackupRestoreCallback =
    std::function<void(const BackupCatalog& catalog, int fileIndex, int version)>;

// Copies back every file of one tag from its numbered copy over its `path`.
// The tag is the newest whose time is not after `time`, or the oldest when
// `time` lies before all tags; with no tags, or when `time` lies after the
// newest tag, nothing is restored. Each failed copy is reported to
// `onFailure`, each successful one to `onSuccess` (either may be empty).
// Returns 1 when any copy failed, else 0. The catalogue is not changed.
int restoreBackupTag(Env& env, const BackupCatalog& catalog, long time,
                     const BackupRestoreCallback& onFailure,
                     const BackupRestoreCallback& onSuccess);

// Copies every file that has a restore path from its `path` to that path
// (relative to rootDir, or absolute; its trailing line feed removed) with
// creation mode 0644, then sets the target's access and modification times to
// the entry's mtime. Returns 0, or -1 for a null catalogue or at the first
// copy that fails (files before it are restored).
[[nodiscard]] int restoreBackupFiles(Env& env, const BackupCatalog* catalog);

#endif  // BUILDER_BACKUP_BACKUP_STORE_H_
