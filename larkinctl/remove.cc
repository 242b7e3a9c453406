// remove: takes a stopped instance out of the server root, keeping its
// configuration in an archive. The instance goes all at once: one rename
// takes it out of every listing, under the server root's lock, and what a
// killed run leaves is finished by the next remove or creation of the same
// identifier (builder/instance_staging.h).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/status.h"
#include "builder/env.h"
#include "builder/instance_staging.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/removal_archive.h"
#include "tree/tree_dir.h"

namespace {

const char kCommand[] = "remove";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The paths below the root that belong to the instance and exist.
std::vector<std::string> instancePaths(const std::string& root, const std::string& id) {
  std::vector<std::string> paths = {id};
  for (const std::string& name : instanceAclNames(id)) {
    const std::string path = std::string(kAclDir) + "/" + name;
    if (exists(root + "/" + path)) paths.push_back(path);
  }
  return paths;
}

bool isConfirmed(const Ctl& ctl, const std::string& id) {
  std::fprintf(ctl.err, "Remove %s? [y/N] ", id.c_str());
  std::fflush(ctl.err);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, ctl.in) == nullptr) return false;
  std::string_view text = answer;
  return text == "y\n" || text == "Y\n" || text == "yes\n";
}

Status lockRoot(const Ctl& ctl, DirectoryLock* lock) {
  if (lock->acquire(*ctl.env, ctl.root, true)) return {};
  const int err = errno;
  return Status::failure(err, "cannot lock " + ctl.root + ": " + systemErrorText(err));
}

// Finishes what killed runs left of `id`: trees of a removal or a creation,
// unfinished archives. `*hasTrees` tells whether there were trees.
Status finishInterruptedRuns(const Ctl& ctl, const std::string& id, bool* hasTrees) {
  DirectoryLock rootLock;
  if (Status status = lockRoot(ctl, &rootLock); !status.ok()) return status;
  std::vector<std::string> trees, archives;
  removeLeftoverTrees(*ctl.env, ctl.root, id, &trees);
  removeUnfinishedArchives(ctl.root, id, &archives);
  for (const std::string& path : trees) {
    std::fprintf(ctl.out, "%s\n", removedLeftoverNote(path).c_str());
  }
  for (const std::string& path : archives) {
    std::fprintf(ctl.out, "%s\n", unfinishedArchiveNote(path, id).c_str());
  }
  std::fflush(ctl.out);
  *hasTrees = !trees.empty();
  return {};
}

Status refuseRunning(const Ctl& ctl, const std::string& id) {
  InstanceInfo info;
  if (findInstance(ctl.root, id, &info).ok() && info.isRunning)
    return Status::failure(EBUSY, id + " is running; stop it first (" + info.dir + "/stop)");
  return {};
}

Status archiveConfiguration(const Ctl& ctl, const std::string& id, std::string* archive) {
  TreeDir instance;
  if (auto status = TreeDir::open(ctl.root + "/" + id, &instance); !status.ok()) return status;
  ArchiveJob job;
  job.root = ctl.root;
  job.id = id;
  job.time = ctl.env->now();
  job.pid = ctl.env->processId();
  return archiveInstance(instance, job, ctl.err, archive);
}

// Moves the instance aside and removes it with its ACL files. The lock is
// held throughout, so that no other run finishes the tree meanwhile;
// `*isMoved` tells whether the instance is gone from the listings.
Status takeOut(const Ctl& ctl, const std::string& id, bool* isMoved) {
  DirectoryLock rootLock;
  if (Status status = lockRoot(ctl, &rootLock); !status.ok()) return status;
  // Asking may have taken long enough for someone to start it.
  if (Status status = refuseRunning(ctl, id); !status.ok()) return status;
  // The builder's steps give an error text only.
  std::string moved;
  if (auto err = moveInstanceAside(*ctl.env, ctl.root, id, &moved); !err.empty())
    return Status::failure(EIO, err);
  *isMoved = true;
  if (auto err = finishRemoval(*ctl.env, ctl.root, id, moved); !err.empty())
    return Status::failure(EIO, err);
  return {};
}

}  // namespace

int removeCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isYes = false;
  bool isArchived = true;
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (arg == "--yes" || arg == "-y") {
      isYes = true;
    } else if (arg == "--no-archive") {
      isArchived = false;
    } else if (arg.starts_with("-")) {
      return usageError(ctl, kCommand, "unknown option " + arg);
    } else {
      names.push_back(arg);
    }
  }
  if (names.size() != 1) return usageError(ctl, kCommand, "remove takes one instance");
  const std::string id = instanceId(names[0]);
  if (id == kAdminServerId) return fail(ctl, id + " is the administration server; it is not removed");
  if (!isInstanceName(id)) return fail(ctl, "no instance " + id + " in " + ctl.root);
  bool hasLeftovers = false;
  if (Status status = finishInterruptedRuns(ctl, id, &hasLeftovers); !status.ok())
    return fail(ctl, status.message);
  struct stat st;
  if (::lstat((ctl.root + "/" + id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // What an interrupted removal left was all there was to remove.
    if (hasLeftovers) return kExitDone;
    return fail(ctl, "no instance " + id + " in " + ctl.root);
  }
  if (Status status = refuseRunning(ctl, id); !status.ok()) return fail(ctl, status.message);

  std::vector<std::string> paths = instancePaths(ctl.root, id);
  std::fprintf(ctl.out, "%s: removes\n", id.c_str());
  for (const std::string& path : paths) std::fprintf(ctl.out, "  %s/%s\n", ctl.root.c_str(), path.c_str());
  std::fflush(ctl.out);
  if (!isYes) {
    if (!ctl.isInteractive) return fail(ctl, "not removed: give --yes when not asked on a terminal");
    if (!isConfirmed(ctl, id)) return fail(ctl, "not removed");
  }
  std::string archive;
  if (isArchived) {
    if (Status status = archiveConfiguration(ctl, id, &archive); !status.ok())
      return fail(ctl, status.message + "; nothing removed");
  }
  bool isMoved = false;
  if (Status status = takeOut(ctl, id, &isMoved); !status.ok()) {
    if (isMoved) {
      return fail(ctl, status.message + "; " + id +
                           " is gone, and the next larkinctl remove or install of " + id +
                           " removes what is left");
    }
    // An archive of an instance that stays would tell of a removal that
    // did not happen.
    if (!archive.empty()) ::unlink(archive.c_str());
    return fail(ctl, status.message + "; nothing removed");
  }
  std::fprintf(ctl.out, "%s: removed\n", id.c_str());
  if (isArchived) std::fprintf(ctl.out, "%s: configuration kept in %s\n", id.c_str(), archive.c_str());
  return kExitDone;
}
