#ifndef LARKINCTL_REMOVAL_ARCHIVE_H_
#define LARKINCTL_REMOVAL_ARCHIVE_H_

// The archive `larkinctl remove` keeps of an instance's configuration:
// config/ and conf_bk/ as one tar file, root's, mode 0600, in root's
// directory ROOT/setup/removed (0700), named by the identifier and the time:
//
//   https-www-20260101T120000Z.tar      the first made in that second
//   https-www-20260101T120000Z.2.tar    the next one, and so on
//
// tar runs as the account that owns the configuration and writes into a
// pipe; root copies what comes into ".https-www.archiving-PID" in the same
// directory and, once it is whole, renames it to the first free name. The
// account decides what the archive holds but never what root reads or
// where it writes: a link is archived as a link, a FIFO as a FIFO, a sparse
// file as its data, and no archive is larger than ArchiveBounds allow.
//
// Error convention: a Status (base/status.h), with the tree layer's code
// where a path was refused, the errno of a system call that failed, EFBIG
// for an archive over maxBytes, ENOSPC for one that would not leave
// freeMargin free, EPERM for an archive directory others could change,
// ECHILD for a tar that could not be run as the account and EIO for one that
// failed.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

// The largest archive made, whatever the free space.
inline constexpr uint64_t kArchiveLimit = uint64_t{1} << 30;
// What an archive leaves free on its file system.
inline constexpr uint64_t kArchiveFreeMargin = uint64_t{64} << 20;

// What one archive may take: at most maxBytes, and no more than leaves
// freeMargin free on its file system.
struct ArchiveBounds {
  uint64_t maxBytes = kArchiveLimit;
  uint64_t freeMargin = kArchiveFreeMargin;
};

// "ROOT/setup/removed".
std::string removedArchiveDir(const std::string& root);

// The name of the n-th archive (n from 1) of `id` made at `time` (UTC).
std::string archiveFileName(std::string_view id, std::time_t time, int n);

// ".<id>.archiving-<pid>": an archive while it is written.
std::string unfinishedArchiveName(std::string_view id, pid_t pid);
// True when `name` is unfinishedArchiveName(id, some pid).
bool isUnfinishedArchiveOf(std::string_view name, std::string_view id);

// The bytes a tar of `parts` (paths below `instance`) is expected to take:
// a header for each entry and the allocated blocks of each regular file,
// which is what tar --sparse stores of a sparse file. Only directories are
// opened, and no link is followed.
[[nodiscard]] Status estimateArchiveSize(const TreeDir& instance,
                                         const std::vector<std::string>& parts, uint64_t* bytes);

// Runs `tar --sparse` on `parts` of `instance` as `account` and copies its
// output to `fd`. Once more than `maxBytes` come, tar is killed and the
// result is EFBIG. tar's messages reach `err`, escaped.
[[nodiscard]] Status copyTarAsAccount(const TreeDir& instance, const TreeAccount& account,
                                      const std::vector<std::string>& parts, uint64_t maxBytes,
                                      int fd, std::FILE* err);

// Removes the unfinished archives of `id` in removedArchiveDir(root) that
// no live run writes, and appends the path of each to `removed`. What cannot
// be looked at or removed is left for a later run.
void removeUnfinishedArchives(const std::string& root, std::string_view id,
                              std::vector<std::string>* removed);

// The operator's line for an archive removeUnfinishedArchives() removed.
std::string unfinishedArchiveNote(const std::string& path, std::string_view id);

struct ArchiveJob {
  std::string root;      // the server root
  std::string id;        // the instance, "https-www"
  std::time_t time = 0;  // when, for the archive's name
  pid_t pid = 0;         // this process, for the unfinished archive's name
  ArchiveBounds bounds;
};

// Keeps config/ and conf_bk/ of `instance` in a new archive and sets
// `*path` to it. tar runs as the account that owns config/ (when root does,
// conf_bk/, then the instance directory). Before anything is made, the estimated
// size is held against job.bounds: at most maxBytes, and what leaves
// freeMargin free on the file system of the archive's directory; a larger
// one is refused, and so is a directory that is a link, not a directory,
// writable by others or not the running account's. After a failure nothing
// of the archive is left.
[[nodiscard]] Status archiveInstance(const TreeDir& instance, const ArchiveJob& job,
                                     std::FILE* err, std::string* path);

#endif  // LARKINCTL_REMOVAL_ARCHIVE_H_
