#ifndef BUILDER_INSTANCE_STAGING_H_
#define BUILDER_INSTANCE_STAGING_H_

// How a new instance appears whole or not at all. It is built under a
// private name inside the instances root, ".<serverId>.build-<pid>", which
// no reader takes for an instance (instances are "https-*"), and moved to
// its final name with one rename that never replaces anything. The run that
// builds a tree holds an flock on it for its whole life, so a later run can
// tell a tree left by a killed run (unlocked) from one still being built.
// The steps that read and rewrite files the whole server root shares run
// under an flock on the instances root itself.
//
// An instance leaves the same way: one rename moves it to the private name
// ".<serverId>.removing-<pid>", so it is gone at once for every reader, and
// its ACL files and the moved tree are removed after. The removing run
// holds the instances root's lock from the move to the end, so a tree under
// such a name that a holder of the lock finds was left by a killed run.
//
// Operations that can fail return an error text; empty means success.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "builder/env.h"

// ".<serverId>.build-<pid>".
std::string stagingDirName(std::string_view serverId, pid_t pid);

// True when `name` is stagingDirName(serverId, some pid).
bool isStagingDirOf(std::string_view name, std::string_view serverId);

// ".<serverId>.removing-<pid>".
std::string removalDirName(std::string_view serverId, pid_t pid);

// True when `name` is removalDirName(serverId, some pid).
bool isRemovalDirOf(std::string_view name, std::string_view serverId);

// The directory of the instances' ACL files, below the instances root.
inline constexpr std::string_view kAclDir = "httpacl";

// The names of the ACL files of the instance `serverId` in kAclDir, the
// files it has outside its directory: "generated.<serverId>.acl" and
// "genwork.<serverId>.acl".
std::vector<std::string> instanceAclNames(std::string_view serverId);

// The platform, except that every path at or below `finalDir` reaches the
// same place below `stagingDir`. The writers keep naming the final path in
// what they write while the files land in the tree being built. Symbolic
// link targets are contents and stay as given.
class StagingEnv : public EnvWrapper {
 public:
  StagingEnv(Env& base, std::string finalDir, std::string stagingDir)
      : EnvWrapper(base), finalDir_(std::move(finalDir)), stagingDir_(std::move(stagingDir)) {}

  int stat(const std::string& path, struct stat* st) override;
  int lstat(const std::string& path, struct stat* st) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int chmod(const std::string& path, mode_t mode) override;
  int chown(const std::string& path, uid_t uid, gid_t gid) override;
  int lchown(const std::string& path, uid_t uid, gid_t gid) override;
  int symlink(const std::string& linkTarget, const std::string& linkPath) override;
  int remove(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int open(const std::string& path, int flags, mode_t mode = 0) override;
  int utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) override;
  std::string physicalPath(const std::string& path) override;

 private:
  std::string finalDir_;
  std::string stagingDir_;
};

// An exclusive flock on a directory, released when the object goes.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  // Opens the directory `dir` (a server root may be reached through a link)
  // and locks it, waiting for the lock when `shouldWait`. Returns false,
  // with errno set (EWOULDBLOCK: another process holds it), when that fails.
  [[nodiscard]] bool acquire(Env& env, const std::string& dir, bool shouldWait);
  bool isHeld() const { return fd_.isOpen(); }
  void release() { fd_.reset(); }

 private:
  FileDescriptor fd_;
};

// Removes the directory `path` and everything in it, links as links, through
// the tree layer: below the directory's own name the server's account may
// have planted anything. A missing path is already removed.
[[nodiscard]] std::string removeTree(Env& env, const std::string& path);

// Removes every tree of `serverId` in `instancesRoot` that a dead run left
// (stagingDirName of any pid, not locked by a live process) and appends the
// path of each removed tree to `removed`. A tree another live run builds is
// left alone. A tree of an interrupted removal (removalDirName of any pid)
// is finished as finishRemoval() does. The caller holds the instances root's
// lock.
void removeLeftoverTrees(Env& env, const std::string& instancesRoot, std::string_view serverId,
                         std::vector<std::string>* removed);

// Moves the instance directory "<instancesRoot>/<serverId>" to
// removalDirName(serverId, env.processId()) beside it with one rename that
// replaces nothing; `moved` receives the new path. Nothing changes when it
// fails. The caller holds the instances root's lock until finishRemoval()
// has ended, so that no other run takes the tree for a leftover meanwhile.
[[nodiscard]] std::string moveInstanceAside(Env& env, const std::string& instancesRoot,
                                            std::string_view serverId, std::string* moved);

// Removes the ACL files of `serverId` (unless an instance of that name is
// there again) and then the tree `moved` that moveInstanceAside() made,
// never following a link in it: the tree belongs to the server's account.
// What a failure leaves is finished by the next removeLeftoverTrees().
[[nodiscard]] std::string finishRemoval(Env& env, const std::string& instancesRoot,
                                        std::string_view serverId, const std::string& moved);

// Moves the tree at `treePath` aside to the first free name of
// "<instancesRoot>/broken.<serverId>", "...broken.<serverId>.2", ".3", ...
// Returns the name used, or an empty text when no move succeeded.
std::string moveAsideFailedTree(Env& env, const std::string& treePath,
                                const std::string& instancesRoot, std::string_view serverId);

// The operator's line for a tree removeLeftoverTrees() removed, worded by
// what the tree was left by: a creation or a removal.
std::string removedLeftoverNote(const std::string& path);
// The operator's line for a failed tree moveAsideFailedTree() moved.
std::string movedAsideNote(const std::string& path);

// rename(from, to) that fails with EEXIST rather than replace an existing
// `to`. Where the file system cannot rename without replacing (EINVAL), it
// falls back to a check followed by a plain rename.
int renameWithoutReplacing(Env& env, const std::string& from, const std::string& to);

#endif  // BUILDER_INSTANCE_STAGING_H_
