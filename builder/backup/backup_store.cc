#include "builder/backup/backup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <utility>
#include <vector>

#include "builder/util.h"

namespace {

// errno after a failed call; never 0, so that a failure cannot read as success.
int lastError() { return errno != 0 ? errno : EIO; }

bool isValidName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\n") == std::string_view::npos;
}

bool isValidFile(std::string_view file) {
  return !file.empty() && file.find_first_of(":\n") == std::string_view::npos;
}

// Empty (none), or one line ending in its line feed.
bool isValidRestorePath(std::string_view restorePath) {
  return restorePath.empty() || restorePath.find('\n') == restorePath.size() - 1;
}

std::string nameCandidate(std::string_view base, int counter) {
  std::string candidate(base);
  if (counter > 0) candidate += "." + std::to_string(counter);
  std::replace(candidate.begin(), candidate.end(), ':', '_');
  return candidate;
}

bool isValidFileIndex(const BackupCatalog& catalog, int fileIndex) {
  return fileIndex >= 0 && static_cast<size_t>(fileIndex) < catalog.files.size();
}

// How many tags from `firstKept` on refer to each copy (file index, version).
// A copy is kept while its count is above 0. Counting every kept tag, not just
// the first, keeps a copy safe in a hand-edited catalogue whose versions do
// not only grow.
using CopyCounts = std::map<std::pair<int, int>, int>;

CopyCounts countKeptCopies(const BackupCatalog& catalog, size_t firstKept) {
  CopyCounts counts;
  for (size_t t = firstKept; t < catalog.tags.size(); ++t) {
    for (const BackupTagMember& member : catalog.tags[t].members) {
      ++counts[{member.fileIndex, member.version}];
    }
  }
  return counts;
}

// Deletes the copies of tag `t` that no kept tag needs, last member first,
// or hands their paths to `deferred`.
void deleteUnneededCopies(Env& env, const BackupCatalog& catalog, size_t t,
                          const CopyCounts& kept, std::vector<std::string>* deferred) {
  const std::vector<BackupTagMember>& members = catalog.tags[t].members;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (!isValidFileIndex(catalog, it->fileIndex)) continue;
    auto found = kept.find({it->fileIndex, it->version});
    if (found != kept.end() && found->second > 0) continue;
    std::string path = backupCopyPath(catalog, it->fileIndex, it->version);
    if (deferred != nullptr) {
      deferred->push_back(std::move(path));
    } else {
      (void)env.remove(path);
    }
  }
}

long roundUp(long value, long unit);

// The disk usage of the tags from some first tag on, as backupDiskUsage()
// counts it, kept up to date while tags leave from the front, so pruning a
// long history stats each copy once instead of once per removed tag.
//
// Every valid member is a position in tag order. A position counts when its
// version differs from the previous position of the same file in the window
// (or from 0 when there is none). Removing the oldest tag therefore only
// changes, for each file in it, the next position of that file.
class WindowUsage {
 public:
  WindowUsage(Env& env, const BackupCatalog& catalog) : env_(env), catalog_(catalog) {
    for (size_t t = 0; t < catalog.tags.size(); ++t) {
      tagStart_.push_back(copies_.size());
      for (const BackupTagMember& member : catalog.tags[t].members) {
        if (isValidFileIndex(catalog, member.fileIndex)) copies_.push_back(Copy{member});
      }
    }
    tagStart_.push_back(copies_.size());
    std::vector<size_t> nextOfFile(catalog.files.size(), kNone);
    for (size_t p = copies_.size(); p-- > 0;) {
      size_t& next = nextOfFile[static_cast<size_t>(copies_[p].member.fileIndex)];
      copies_[p].next = next;
      next = p;
    }
    std::vector<int> lastSeen(catalog.files.size(), 0);
    for (Copy& copy : copies_) {
      int& seen = lastSeen[static_cast<size_t>(copy.member.fileIndex)];
      setCounted(copy, copy.member.version != seen);
      seen = copy.member.version;
    }
  }

  // KiB, rounded up as backupDiskUsage() rounds.
  long kib() const { return (bytes_ + 1023) / 1024; }

  // Takes tag t, the oldest in the window, out of it.
  void removeTag(size_t t) {
    for (size_t p = tagStart_[t]; p < tagStart_[t + 1]; ++p) setCounted(copies_[p], false);
    for (size_t p = tagStart_[t]; p < tagStart_[t + 1]; ++p) {
      size_t next = copies_[p].next;
      // Only the file's last position in the tag hands over to the window.
      if (next == kNone || next < tagStart_[t + 1]) continue;
      setCounted(copies_[next], copies_[next].member.version != 0);
    }
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Copy {
    BackupTagMember member;
    size_t next = kNone;  // next position of the same file
    long size = -1;       // bytes on disk; -1 until stat'ed
    bool counted = false;
  };

  void setCounted(Copy& copy, bool counted) {
    if (copy.counted == counted) return;
    if (copy.size < 0) {
      struct stat st;
      copy.size = env_.stat(backupCopyPath(catalog_, copy.member.fileIndex, copy.member.version),
                            &st) != 0
                      ? 0
                      : roundUp(static_cast<long>(st.st_size), static_cast<long>(st.st_blksize));
    }
    bytes_ += counted ? copy.size : -copy.size;
    copy.counted = counted;
  }

  Env& env_;
  const BackupCatalog& catalog_;
  std::vector<Copy> copies_;
  std::vector<size_t> tagStart_;
  long bytes_ = 0;
};

void pruneByQuota(Env& env, BackupCatalog& catalog, std::vector<std::string>* deferred) {
  WindowUsage usage(env, catalog);
  CopyCounts kept = countKeptCopies(catalog, 0);
  size_t removed = 0;
  while (catalog.tags.size() - removed > 1 && usage.kib() > catalog.diskQuota) {
    for (const BackupTagMember& member : catalog.tags[removed].members) {
      --kept[{member.fileIndex, member.version}];
    }
    deleteUnneededCopies(env, catalog, removed, kept, deferred);
    usage.removeTag(removed);
    ++removed;
  }
  catalog.tags.erase(catalog.tags.begin(), catalog.tags.begin() + static_cast<long>(removed));
  catalog.firstTag += static_cast<long>(removed);
  catalog.changeCount += static_cast<int>(removed);
}

void pruneByTagCount(Env& env, BackupCatalog& catalog, std::vector<std::string>* deferred) {
  size_t limit = static_cast<size_t>(catalog.maxTags);
  if (catalog.tags.size() <= limit) return;
  size_t removed = catalog.tags.size() - limit;
  CopyCounts kept = countKeptCopies(catalog, removed);
  for (size_t t = removed; t-- > 0;) deleteUnneededCopies(env, catalog, t, kept, deferred);
  catalog.tags.erase(catalog.tags.begin(), catalog.tags.begin() + static_cast<long>(removed));
  catalog.firstTag += static_cast<long>(removed);
  ++catalog.changeCount;
}

long roundUp(long value, long unit) {
  if (unit <= 0) return value;
  return (value + unit - 1) / unit * unit;
}

}  // namespace

std::string backupCopyPath(const BackupCatalog& catalog, int fileIndex, int version) {
  return catalog.backupDir + "/" + catalog.files[fileIndex].name + "." + std::to_string(version);
}

int addBackupFile(Env& env, BackupCatalog& catalog, std::optional<std::string_view> name,
                  std::string_view file, std::optional<std::string_view> restoreTo,
                  std::optional<std::string_view> tagComment) {
  std::string path = resolveBackupPath(catalog.rootDir, file);
  if (catalog.isReadOnly()) return EACCES;

  std::string_view base = name ? *name : file.substr(file.rfind('/') + 1);
  std::string restorePath(restoreTo.value_or(""));
  if (!restorePath.empty() && restorePath.back() != '\n') restorePath += '\n';
  // Each of these would break the line the entry is stored in.
  if (!isValidName(base) || !isValidFile(file) || !isValidRestorePath(restorePath)) return EINVAL;

  struct stat st;
  if (env.stat(path, &st) != 0) return lastError();

  std::string candidate;
  for (int counter = 0;; ++counter) {
    candidate = nameCandidate(base, counter);
    int index = lookupBackupFile(catalog, candidate);
    if (index < 0) break;
    if (catalog.files[index].file == file) return 0;
  }

  catalog.files.push_back(BackupFileEntry{candidate, std::string(file), path, 1,
                                          static_cast<long>(st.st_mtime), restorePath});
  ++catalog.changeCount;
  int fileIndex = static_cast<int>(catalog.files.size()) - 1;
  std::string copyPath = backupCopyPath(catalog, fileIndex, 1);
  // A copy cut short by a read error or a full disk would pass the status
  // query of the copy below; it is removed, not tagged.
  if (int err = copyFileContents(env, path, copyPath); err != 0) {
    (void)env.remove(copyPath);
    return err;
  }
  if (env.stat(copyPath, &st) != 0) return lastError();
  appendBackupTag(catalog, static_cast<long>(st.st_mtime), tagComment);
  return 0;
}

void appendBackupTag(BackupCatalog& catalog, long time, std::optional<std::string_view> comment) {
  BackupTag tag;
  tag.time = time;
  tag.members.reserve(catalog.files.size());
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    tag.members.push_back(BackupTagMember{static_cast<int>(i), catalog.files[i].version});
  }
  if (comment && !comment->empty()) {
    tag.comment = std::string(*comment);
    if (tag.comment.back() != '\n') tag.comment += '\n';
    std::replace(tag.comment.begin(), tag.comment.end() - 1, '\n', ' ');
  }
  catalog.tags.push_back(std::move(tag));
}

int copyFileContents(Env& env, const std::string& fromPath, const std::string& toPath) {
  // O_NONBLOCK and a type check before any byte moves: a FIFO planted at
  // either path must neither hang the copy nor receive what is copied.
  FileDescriptor from(env.open(fromPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!from.isOpen()) return lastError();
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return EINVAL;
  FileDescriptor to(env.open(toPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!to.isOpen()) return lastError();
  if (::fstat(to.get(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (::ftruncate(to.get(), 0) != 0) return lastError();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(from.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    if (!writeAll(to.get(), std::string_view(buffer, static_cast<size_t>(n)))) return lastError();
  }
  return to.reset() == 0 ? 0 : lastError();
}

int snapshotBackupFiles(Env& env, BackupCatalog& catalog,
                        std::optional<std::string_view> tagComment) {
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    BackupFileEntry& entry = catalog.files[i];
    struct stat st;
    if (env.stat(entry.path, &st) != 0) return lastError();
    if (catalog.isReadOnly()) continue;
    if (entry.version == INT_MAX) return EOVERFLOW;
    // The catalogue must never name a copy that was not made.
    int newVersion = entry.version + 1;
    if (int err = copyFileContents(env, entry.path, backupCopyPath(catalog, static_cast<int>(i),
                                                                   newVersion));
        err != 0) {
      return err;
    }
    entry.version = newVersion;
    entry.mtime = static_cast<long>(st.st_mtime);
    ++catalog.changeCount;
  }
  if (!catalog.files.empty()) appendBackupTag(catalog, static_cast<long>(env.now()), tagComment);
  pruneBackups(env, catalog);
  return 0;
}

int backupAllFiles(Env& env, const std::string& catalogPath, std::string_view rootDir,
                   std::optional<std::string_view> tagComment) {
  std::unique_ptr<BackupCatalog> catalog = openBackupCatalog(rootDir, catalogPath, false);
  if (catalog == nullptr) return -1;
  int result = snapshotBackupFiles(env, *catalog, tagComment);
  if (!closeBackupCatalog(std::move(catalog)).empty()) return -1;
  return result;
}

int setBackupDiskQuota(BackupCatalog& catalog, long quotaKiB) {
  catalog.diskQuota = quotaKiB;
  if (!catalog.isReadOnly()) ++catalog.changeCount;
  return catalog.changeCount;
}

int setBackupMaxTags(BackupCatalog& catalog, int maxTags) {
  catalog.maxTags = maxTags;
  if (!catalog.isReadOnly()) ++catalog.changeCount;
  return catalog.changeCount;
}

long backupDiskUsage(Env& env, const BackupCatalog& catalog) {
  std::vector<int> lastSeen(catalog.files.size(), 0);
  long total = 0;
  for (const BackupTag& tag : catalog.tags) {
    for (const BackupTagMember& member : tag.members) {
      if (!isValidFileIndex(catalog, member.fileIndex)) continue;
      int& seen = lastSeen[member.fileIndex];
      if (member.version == seen) continue;
      seen = member.version;
      struct stat st;
      if (env.stat(backupCopyPath(catalog, member.fileIndex, member.version), &st) != 0) continue;
      total += roundUp(static_cast<long>(st.st_size), static_cast<long>(st.st_blksize));
    }
  }
  return (total + 1023) / 1024;
}

void pruneBackups(Env& env, BackupCatalog& catalog, std::vector<std::string>* deferred) {
  if (catalog.isReadOnly()) return;
  if (catalog.diskQuota > 0) pruneByQuota(env, catalog, deferred);
  if (catalog.maxTags > 0) pruneByTagCount(env, catalog, deferred);
}

int restoreBackupTag(Env& env, const BackupCatalog& catalog, long time,
                     const BackupRestoreCallback& onFailure,
                     const BackupRestoreCallback& onSuccess) {
  if (catalog.tags.empty() || time > catalog.tags.back().time) return 0;
  size_t chosen = 0;
  for (size_t t = 0; t < catalog.tags.size(); ++t) {
    if (catalog.tags[t].time <= time) chosen = t;
  }
  const BackupTag& tag = catalog.tags[chosen];

  int result = 0;
  for (const BackupTagMember& member : tag.members) {
    if (!isValidFileIndex(catalog, member.fileIndex)) continue;
    int err = copyFileContents(env, backupCopyPath(catalog, member.fileIndex, member.version),
                               catalog.files[member.fileIndex].path);
    const BackupRestoreCallback& report = err != 0 ? onFailure : onSuccess;
    if (err != 0) result = 1;
    if (report) report(catalog, member.fileIndex, member.version);
  }
  return result;
}

int restoreBackupFiles(Env& env, const BackupCatalog* catalog) {
  if (catalog == nullptr) return -1;
  for (const BackupFileEntry& entry : catalog->files) {
    if (entry.restoreTo.empty()) continue;
    std::string target = resolveBackupPath(catalog->rootDir, entry.restoreTo);
    target.pop_back();
    if (!copyFileMode(env, entry.path, target, 0644).empty()) return -1;
    (void)env.utime(target, entry.mtime, entry.mtime);
  }
  return 0;
}
