#include "larkinctl/removal_archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/process.h"
#include "larkinctl/commands.h"

namespace {

constexpr std::string_view kArchivingMark = ".archiving-";
constexpr uint64_t kTarBlock = 512;
// tar pads the archive to whole records of twenty blocks.
constexpr uint64_t kTarRecord = 20 * kTarBlock;

uint64_t roundUp(uint64_t bytes, uint64_t unit) { return (bytes + unit - 1) / unit * unit; }

std::string sizeText(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes < kMiB) return std::to_string(roundUp(bytes, 1024) / 1024) + " KiB";
  return std::to_string(roundUp(bytes, kMiB) / kMiB) + " MiB";
}

// What tar writes for one entry besides its data: the header, and for a
// name past the header's hundred bytes a second header and the name.
uint64_t entryOverhead(const std::string& path) {
  if (path.size() < 100) return kTarBlock;
  return 2 * kTarBlock + roundUp(path.size() + 1, kTarBlock);
}

// The account tar runs as. The server's account holds the configuration,
// while root holds the instance directory itself.
TreeStatus configurationOwner(const TreeDir& instance, TreeAccount* account) {
  for (const char* part : {"config", "conf_bk"}) {
    TreeDir dir;
    if (!instance.openDir(part, &dir).ok()) continue;
    if (auto status = treeOwner(dir, account); !status.ok() || account->uid != 0) return status;
  }
  return treeOwner(instance, account);
}

// The failure of a system call that just set errno.
Status systemFailure(const std::string& what) {
  const int err = errno;
  return Status::failure(err, what + ": " + systemErrorText(err));
}

// Refuses an archive directory that anyone but this account could change.
Status checkArchiveDir(const TreeDir& dir) {
  struct stat st;
  if (auto status = dir.stat("", &st); !status.ok()) return status;
  if (st.st_uid != ::geteuid()) {
    return Status::failure(EPERM, dir.path() + " belongs to uid " + std::to_string(st.st_uid) +
                                      ", not to this account; not used");
  }
  if ((st.st_mode & 022) != 0)
    return Status::failure(EPERM, dir.path() + " is writable by others; not used");
  return {};
}

// Opens setup/removed into `removed`; leaves it closed when it is not there.
Status findArchiveDir(const TreeDir& setup, TreeDir* removed) {
  TreeStatus status = setup.openDir("removed", removed);
  if (status.code == ENOENT) return {};
  if (!status.ok()) return status;
  return checkArchiveDir(*removed);
}

// Refuses an archive of `estimate` bytes that exceeds the bounds; `*cap`
// receives the most the archive may take.
Status checkRoom(const ArchiveJob& job, const TreeDir& where, uint64_t estimate, uint64_t* cap) {
  struct statvfs fs;
  if (::fstatvfs(where.fd(), &fs) != 0)
    return systemFailure("cannot read the free space of " + where.path());
  const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
  const uint64_t room = free > job.bounds.freeMargin ? free - job.bounds.freeMargin : 0;
  *cap = std::min(job.bounds.maxBytes, room);
  if (estimate <= *cap) return {};
  const std::string wanted =
      "the archive of " + job.id + " would take about " + sizeText(estimate);
  if (room < job.bounds.maxBytes) {
    return Status::failure(ENOSPC, wanted + ", but " + where.path() + " has " + sizeText(free) +
                                       " free, of which " + sizeText(job.bounds.freeMargin) +
                                       " is kept free");
  }
  return Status::failure(EFBIG, wanted + ", more than the " + sizeText(job.bounds.maxBytes) +
                                    " an archive may take");
}

// Makes setup/removed (0700) when it is missing and opens it.
Status makeArchiveDir(const TreeDir& setup, TreeDir* removed) {
  if (removed->isOpen()) return {};
  if (::mkdirat(setup.fd(), "removed", 0700) != 0 && errno != EEXIST)
    return systemFailure("cannot create " + setup.pathOf("removed"));
  if (auto status = setup.openDir("removed", removed); !status.ok()) return status;
  return checkArchiveDir(*removed);
}

// Creates the unfinished archive and locks it for this run's life. Under
// the directory's lock, which the sweep of unfinished archives takes too,
// so that no sweep finds the file before it is locked.
Status createUnfinished(const TreeDir& removed, const std::string& name, FileDescriptor* file) {
  if (::flock(removed.fd(), LOCK_EX) != 0) return systemFailure("cannot lock " + removed.path());
  TreeStatus status = removed.createFile(name, 0600, file);
  if (status.ok() && ::flock(file->get(), LOCK_EX | LOCK_NB) != 0)
    status = systemFailure("cannot lock " + removed.pathOf(name));
  ::flock(removed.fd(), LOCK_UN);
  return status;
}

// Gives the whole archive `unfinished` the first free archive name.
Status nameArchive(const TreeDir& removed, const ArchiveJob& job, int file,
                   const std::string& unfinished, std::string* path) {
  if (::fsync(file) != 0) return systemFailure("cannot write " + removed.pathOf(unfinished));
  // Bounded so that a directory full of archives cannot keep us here.
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = archiveFileName(job.id, job.time, n);
    TreeStatus status = removed.renameNoReplace(unfinished, name);
    if (status.ok()) {
      *path = removed.pathOf(name);
      return {};
    }
    if (status.code != EEXIST) return status;
  }
  return Status::failure(EEXIST, "no free archive name for " + job.id + " in " + removed.path());
}

}  // namespace

std::string removedArchiveDir(const std::string& root) { return root + "/setup/removed"; }

std::string archiveFileName(std::string_view id, std::time_t time, int n) {
  std::string name = std::string(id) + "-" + tagTimeText(time, "%Y%m%dT%H%M%SZ");
  if (n > 1) name += "." + std::to_string(n);
  return name + ".tar";
}

std::string unfinishedArchiveName(std::string_view id, pid_t pid) {
  return "." + std::string(id) + std::string(kArchivingMark) + std::to_string(pid);
}

bool isUnfinishedArchiveOf(std::string_view name, std::string_view id) {
  const std::string prefix = "." + std::string(id) + std::string(kArchivingMark);
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Status estimateArchiveSize(const TreeDir& instance, const std::vector<std::string>& parts,
                           uint64_t* bytes) {
  // The two zero blocks that end an archive.
  uint64_t total = 2 * kTarBlock;
  std::vector<std::string> pending;
  auto count = [&](const std::string& path, const struct stat& st) {
    total += entryOverhead(path);
    if (S_ISREG(st.st_mode)) total += uint64_t(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) pending.push_back(path);
  };
  for (const std::string& part : parts) {
    struct stat st;
    if (auto status = instance.stat(part, &st); !status.ok()) return status;
    count(part, st);
  }
  while (!pending.empty()) {
    const std::string dirPath = std::move(pending.back());
    pending.pop_back();
    TreeDir dir;
    std::vector<std::string> names;
    if (auto status = instance.openDir(dirPath, &dir); !status.ok()) return status;
    if (auto status = dir.list("", &names); !status.ok()) return status;
    for (const std::string& name : names) {
      struct stat st;
      TreeStatus status = dir.stat(name, &st);
      // Gone since it was listed: the account may change its files meanwhile.
      if (status.code == ENOENT) continue;
      if (!status.ok()) return status;
      count(dirPath + "/" + name, st);
    }
  }
  *bytes = roundUp(total, kTarRecord);
  return {};
}

Status copyTarAsAccount(const TreeDir& instance, const TreeAccount& account,
                        const std::vector<std::string>& parts, uint64_t maxBytes, int fd,
                        std::FILE* err) {
  ProgramLaunch tar;
  tar.argv = {"tar", "--sparse", "--sort=name", "-cf", "-", "--"};
  tar.argv.insert(tar.argv.end(), parts.begin(), parts.end());
  tar.searchPath = true;
  tar.execFailurePrefix = "cannot run tar: ";
  const pid_t parent = ::getpid();
  auto work = [&](int dataFd) {
    // Ended with this process: a tar left alone would read on as the account.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 126;
    if (::fchdir(instance.fd()) != 0) return 126;
    tar.stdoutFd = dataFd;
    // The account may trace tar: nothing of root's but the pipes goes along,
    // as replaceProcess closes every other descriptor.
    (void)replaceProcess(tar);
    return 127;
  };
  uint64_t copied = 0;
  Status failure;
  auto copy = [&](std::string_view chunk) {
    if (chunk.size() > maxBytes - copied) {
      failure = Status::failure(EFBIG, "the archive of " + instance.path() + " grew past " +
                                           sizeText(maxBytes) +
                                           ", the most it may take; tar was stopped");
      return false;
    }
    if (!writeAll(fd, chunk)) {
      failure = systemFailure("cannot write the archive of " + instance.path());
      return false;
    }
    copied += chunk.size();
    return true;
  };
  AccountRunResult run = streamAsAccount(account, err, err, work, copy);
  if (!failure.ok()) return failure;
  if (run.status < 0) {
    return Status::failure(ECHILD, "cannot run tar as uid " + std::to_string(account.uid) +
                                       " for " + instance.path() + ": " + run.error);
  }
  if (run.status != 0) {
    return Status::failure(EIO, "tar could not archive " + instance.path() + " (exit status " +
                                    std::to_string(run.status) + ")");
  }
  return {};
}

void removeUnfinishedArchives(const std::string& root, std::string_view id,
                              std::vector<std::string>* removed) {
  TreeDir dir;
  std::vector<std::string> names;
  if (!TreeDir::open(removedArchiveDir(root), &dir).ok() || ::flock(dir.fd(), LOCK_EX) != 0 ||
      !dir.list("", &names).ok()) {
    return;
  }
  for (const std::string& name : names) {
    if (!isUnfinishedArchiveOf(name, id)) continue;
    FileDescriptor file;
    // A live run holds the archive it writes locked.
    if (!dir.openFile(name, O_RDONLY, &file).ok() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    if (dir.removeTree(name).ok()) removed->push_back(dir.pathOf(name));
  }
}

std::string unfinishedArchiveNote(const std::string& path, std::string_view id) {
  return "Removed " + path + ", an unfinished archive left by an interrupted removal of " +
         std::string(id) + ".";
}

Status archiveInstance(const TreeDir& instance, const ArchiveJob& job, std::FILE* err,
                       std::string* path) {
  std::vector<std::string> parts;
  for (const char* part : {"config", "conf_bk"}) {
    struct stat st;
    if (instance.stat(part, &st).ok()) parts.push_back(part);
  }
  uint64_t estimate = 0;
  if (auto status = estimateArchiveSize(instance, parts, &estimate); !status.ok()) return status;
  TreeDir setup, removed;
  if (auto status = TreeDir::open(job.root + "/setup", &setup); !status.ok()) return status;
  if (auto status = findArchiveDir(setup, &removed); !status.ok()) return status;
  uint64_t cap = 0;
  if (auto status = checkRoom(job, removed.isOpen() ? removed : setup, estimate, &cap);
      !status.ok())
    return status;
  TreeAccount account;
  if (auto status = configurationOwner(instance, &account); !status.ok()) return status;
  const bool isDirNew = !removed.isOpen();
  if (auto status = makeArchiveDir(setup, &removed); !status.ok()) return status;

  const std::string unfinished = unfinishedArchiveName(job.id, job.pid);
  FileDescriptor file;
  Status status = createUnfinished(removed, unfinished, &file);
  if (status.ok()) status = copyTarAsAccount(instance, account, parts, cap, file.get(), err);
  if (status.ok()) status = nameArchive(removed, job, file.get(), unfinished, path);
  if (!status.ok()) {
    (void)removed.removeTree(unfinished);
    // Only an empty directory goes.
    if (isDirNew) ::unlinkat(setup.fd(), "removed", AT_REMOVEDIR);
  }
  return status;
}
