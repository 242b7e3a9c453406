// remove: the removal of an instance (larkinctl/remove.h) and the command
// that asks before it.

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
#include "larkinctl/remove.h"
#include "larkinctl/removal_archive.h"
#include "tree/tree_dir.h"

namespace {

const char kCommand[] = "remove";

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The prompt goes to ctl.err, so the listing on ctl.out stays apart from it. Only "y", "Y" or
// "yes" followed by a newline confirms. "Yes" is refused because case matters for the long form.
// An answer of 15 or more characters arrives without its newline and is refused too.
bool isConfirmed(const Ctl& ctl, const std::string& id) {
  std::fprintf(ctl.err, "Remove %s? [y/N] ", id.c_str());
  std::fflush(ctl.err);
  char answer[16] = {};
  // End of input, or a read error, counts as a refusal.
  if (std::fgets(answer, sizeof answer, ctl.in) == nullptr) return false;
  std::string_view text = answer;
  return text == "y\n" || text == "Y\n" || text == "yes\n";
}

Status lockRoot(const std::string& root, Env& env, DirectoryLock* lock) {
  if (lock->acquire(env, root, true)) return {};
  // errno is saved at once, because building the message could change it before it is read.
  const int err = errno;
  return Status::failure(err, "cannot lock " + root + ": " + systemErrorText(err));
}

// Finishes what killed runs left of `id`: trees of a removal or a creation,
// unfinished archives. `*hasTrees` tells whether there were trees.
Status finishInterruptedRuns(const std::string& root, Env& env, const std::string& id,
                             std::vector<std::string>* notes, bool* hasTrees) {
  // This lock lasts only for this call. takeOut takes it again later, so the lock is not held
  // while the user is asked.
  DirectoryLock rootLock;
  if (Status status = lockRoot(root, env, &rootLock); !status.ok()) return status;
  std::vector<std::string> trees, archives;
  // Each step appends to its vector the paths it dealt with, and those paths become the notes
  // below.
  removeLeftoverTrees(env, root, id, &trees);
  removeUnfinishedArchives(root, id, &archives);
  // Notes are appended to the caller's vector, never replacing what it already holds.
  for (const std::string& path : trees) notes->push_back(removedLeftoverNote(path));
  for (const std::string& path : archives) notes->push_back(unfinishedArchiveNote(path, id));
  *hasTrees = !trees.empty();
  return {};
}

// A failed lookup counts as not running. Only an instance that is found and is running makes this
// refuse, and the message names its stop script.
Status refuseRunning(const std::string& root, const std::string& id) {
  InstanceInfo info;
  if (findInstance(root, id, &info).ok() && info.isRunning)
    return Status::failure(EBUSY, id + " is running; stop it first (" + info.dir + "/stop)");
  return {};
}

// The archive path comes back through `*archive`, which stays empty when nothing was written. The
// job's time and pid come from `env`.
Status archiveConfiguration(const std::string& root, Env& env, const std::string& id, std::FILE* accountErr,
                            std::string* archive) {
  TreeDir instance;
  if (auto status = TreeDir::open(root + "/" + id, &instance); !status.ok()) return status;
  ArchiveJob job;
  job.root = root;
  job.id = id;
  job.time = env.now();
  job.pid = env.processId();
  return archiveInstance(instance, job, accountErr, archive);
}

// Moves the instance aside and removes it with its ACL files. The lock is
// held throughout, so that no other run finishes the tree meanwhile;
// `*isMoved` tells whether the instance is gone from the listings.
Status takeOut(const std::string& root, Env& env, const std::string& id, bool* isMoved) {
  DirectoryLock rootLock;
  if (Status status = lockRoot(root, env, &rootLock); !status.ok()) return status;
  // Asking may have taken long enough for someone to start it.
  if (Status status = refuseRunning(root, id); !status.ok()) return status;
  // The builder's steps give an error text only.
  std::string moved;
  // An empty string means success, and `moved` then names where the instance now lies.
  if (auto err = moveInstanceAside(env, root, id, &moved); !err.empty())
    return Status::failure(EIO, err);
  *isMoved = true;
  if (auto err = finishRemoval(env, root, id, moved); !err.empty())
    return Status::failure(EIO, err);
  return {};
}

}  // namespace

// The instance directory is listed without checking that it exists. Only the ACL files are tested,
// each with lstat.
std::vector<std::string> removedPaths(const std::string& root, const std::string& id) {
  std::vector<std::string> paths = {root + "/" + id};
  for (const std::string& name : instanceAclNames(id)) {
    const std::string path = root + "/" + std::string(kAclDir) + "/" + name;
    if (exists(path)) paths.push_back(path);
  }
  return paths;
}

Status removeInstance(const std::string& root, Env& env, const std::string& name, const RemovalRequest& request,
                      RemovalOutcome* outcome) {
  // The checks and messages from here on use the form that instanceId returns, not the name as
  // given.
  const std::string id = instanceId(name);
  // This is checked before the name test, so the administration server gets EPERM rather than
  // ENOENT.
  if (id == kAdminServerId)
    return Status::failure(EPERM, id + " is the administration server; it is not removed");
  if (!isInstanceName(id)) return Status::failure(ENOENT, "no instance " + id + " in " + root);
  bool hasLeftovers = false;
  // Leftovers are finished before the existence check, so a removal that was killed after the
  // rename still completes.
  if (Status status = finishInterruptedRuns(root, env, id, &outcome->notes, &hasLeftovers); !status.ok())
    return status;
  struct stat st;
  // Anything at the path other than a real directory, such as a symbolic link or a plain file, is
  // treated as no instance.
  if (::lstat((root + "/" + id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // What an interrupted removal left was all there was to remove.
    if (hasLeftovers) return {};
    return Status::failure(ENOENT, "no instance " + id + " in " + root);
  }
  // This first check comes before the question, so nobody is asked about a removal that would be
  // refused anyway.
  if (Status status = refuseRunning(root, id); !status.ok()) return status;
  if (request.confirm) {
    // The outcome so far is passed along so the notes about leftovers can be shown before the
    // question is asked.
    if (Status status = request.confirm(*outcome, removedPaths(root, id)); !status.ok()) return status;
  }
  std::string archive;
  // Archiving comes before takeOut, so a failed archive leaves the instance untouched.
  if (request.isArchived) {
    if (Status status = archiveConfiguration(root, env, id, request.accountErr, &archive); !status.ok())
      return Status::failure(status.code, status.message + "; nothing removed");
  }
  bool isMoved = false;
  if (Status status = takeOut(root, env, id, &isMoved); !status.ok()) {
    if (isMoved) {
      return Status::failure(status.code, status.message + "; " + id +
                                              " is gone, and the next larkinctl remove or install of " + id +
                                              " removes what is left");
    }
    // An archive of an instance that stays would tell of a removal that
    // did not happen.
    if (!archive.empty()) ::unlink(archive.c_str());
    return Status::failure(status.code, status.message + "; nothing removed");
  }
  // This is reached only after a full removal. The leftovers-only return above leaves isRemoved
  // false.
  outcome->isRemoved = true;
  outcome->archive = archive;
  return {};
}

// Options may come before or after the name. Any other argument starting with "-", including "-"
// alone, is a usage error.
int removeCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isYes = false;
  RemovalRequest request;
  request.accountErr = ctl.err;
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (arg == "--yes" || arg == "-y") {
      isYes = true;
    } else if (arg == "--no-archive") {
      request.isArchived = false;
    } else if (arg.starts_with("-")) {
      return usageError(ctl, kCommand, "unknown option " + arg);
    } else {
      names.push_back(arg);
    }
  }
  if (names.size() != 1) return usageError(ctl, kCommand, "remove takes one instance");
  const std::string id = instanceId(names[0]);
  // This guard prints the notes once. They print inside confirm, before the listing, or after
  // removeInstance returns when no question was reached. For example, with leftovers and a
  // question, they print before the paths, and the later call does nothing.
  bool isNoted = false;
  auto printNotes = [&](const RemovalOutcome& outcome) {
    if (isNoted) return;
    isNoted = true;
    for (const std::string& note : outcome.notes) std::fprintf(ctl.out, "%s\n", note.c_str());
    std::fflush(ctl.out);
  };
  // The paths are always listed, even with --yes. Without a terminal, --yes is the only way to go
  // ahead.
  request.confirm = [&](const RemovalOutcome& sofar, const std::vector<std::string>& paths) -> Status {
    printNotes(sofar);
    std::fprintf(ctl.out, "%s: removes\n", id.c_str());
    for (const std::string& path : paths) std::fprintf(ctl.out, "  %s\n", path.c_str());
    std::fflush(ctl.out);
    if (isYes) return {};
    if (!ctl.isInteractive) return Status::failure(ECANCELED, "not removed: give --yes when not asked on a terminal");
    if (!isConfirmed(ctl, id)) return Status::failure(ECANCELED, "not removed");
    return {};
  };
  RemovalOutcome outcome;
  // removeInstance applies instanceId again to `id`, and this has the same result as applying it
  // to the name.
  Status status = removeInstance(ctl.root, *ctl.env, id, request, &outcome);
  printNotes(outcome);
  if (!status.ok()) return fail(ctl, status.message);
  // Only leftovers were removed, so no "removed" line is printed, yet the exit is a success.
  if (!outcome.isRemoved) return kExitDone;
  std::fprintf(ctl.out, "%s: removed\n", id.c_str());
  // The archive line is printed only when archiving was asked for.
  if (request.isArchived) std::fprintf(ctl.out, "%s: configuration kept in %s\n", id.c_str(), outcome.archive.c_str());
  return kExitDone;
}
