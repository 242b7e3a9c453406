/*
 * Names, locks, builds and removes the private trees that let an instance appear or leave in one
 * rename. Private names are ".<serverId><mark><pid>" and are recognised only with an all-digit
 * pid. StagingEnv maps paths so that writers naming the final directory land in the staging tree.
 * DirectoryLock tells a live builder's tree from a dead run's. removeLeftoverTrees deletes
 * unlocked staging trees and finishes interrupted removals through finishRemoval, which removes
 * the ACL files before the moved tree.
 */
#include "builder/instance_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "builder/util.h"
#include "tree/tree_dir.h"

namespace {

constexpr std::string_view kBuildMark = ".build-";
constexpr std::string_view kRemovalMark = ".removing-";

bool isDigits(std::string_view text) {
  // An empty pid is refused, so ".<id>.build-" alone is not a private tree.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For example ("https-foo", ".build-", 1234) gives ".https-foo.build-1234".
std::string privateDirName(std::string_view serverId, std::string_view mark, pid_t pid) {
  return "." + std::string(serverId) + std::string(mark) + std::to_string(pid);
}

bool isPrivateDirOf(std::string_view name, std::string_view serverId, std::string_view mark) {
  const std::string prefix = "." + std::string(serverId) + std::string(mark);
  // Both the exact prefix and an all-digit rest are required, so ".https-foo.build-12x" and
  // ".https-foo.bar.build-1" do not count for "https-foo".
  return name.starts_with(prefix) && isDigits(name.substr(prefix.size()));
}

// The identifier whose removal `name` (a removalDirName) belongs to; empty
// for any other name.
std::string_view removalOf(std::string_view name) {
  // For ".https-foo.removing-42" the mark is at 10 and serverId is substr(1, 9) = "https-foo". The
  // check with isPrivateDirOf then confirms the leading '.' and the digit pid.
  size_t mark = name.rfind(kRemovalMark);
  if (mark == std::string_view::npos || mark < 1) return {};
  std::string_view serverId = name.substr(1, mark - 1);
  return isPrivateDirOf(name, serverId, kRemovalMark) ? serverId : std::string_view();
}

std::string removeAclFiles(const std::string& instancesRoot, std::string_view serverId) {
  TreeDir acls;
  if (auto status = TreeDir::open(instancesRoot + "/" + std::string(kAclDir), &acls); !status.ok())
    return status.code == ENOENT ? std::string() : status.message;
  for (const std::string& name : instanceAclNames(serverId)) {
    if (auto status = acls.removeTree(name); !status.ok()) return status.message;
  }
  return {};
}

}  // namespace

std::string stagingDirName(std::string_view serverId, pid_t pid) {
  return privateDirName(serverId, kBuildMark, pid);
}

bool isStagingDirOf(std::string_view name, std::string_view serverId) {
  return isPrivateDirOf(name, serverId, kBuildMark);
}

std::string removalDirName(std::string_view serverId, pid_t pid) {
  return privateDirName(serverId, kRemovalMark, pid);
}

bool isRemovalDirOf(std::string_view name, std::string_view serverId) {
  return isPrivateDirOf(name, serverId, kRemovalMark);
}

std::vector<std::string> instanceAclNames(std::string_view serverId) {
  const std::string id(serverId);
  return {"generated." + id + ".acl", "genwork." + id + ".acl"};
}

std::string StagingEnv::physicalPath(const std::string& path) {
  // The match must end at a path-component boundary: with finalDir "/r/https-foo",
  // "/r/https-foo/config" maps to stagingDir + "/config", while "/r/https-foobar" stays as it is.
  if (!path.starts_with(finalDir_)) return path;
  if (path.size() != finalDir_.size() && path[finalDir_.size()] != '/') return path;
  return stagingDir_ + path.substr(finalDir_.size());
}

int StagingEnv::stat(const std::string& path, struct stat* st) {
  return target().stat(physicalPath(path), st);
}

int StagingEnv::lstat(const std::string& path, struct stat* st) {
  return target().lstat(physicalPath(path), st);
}

int StagingEnv::mkdir(const std::string& path, mode_t mode) {
  return target().mkdir(physicalPath(path), mode);
}

int StagingEnv::chmod(const std::string& path, mode_t mode) {
  return target().chmod(physicalPath(path), mode);
}

int StagingEnv::chown(const std::string& path, uid_t uid, gid_t gid) {
  return target().chown(physicalPath(path), uid, gid);
}

int StagingEnv::lchown(const std::string& path, uid_t uid, gid_t gid) {
  return target().lchown(physicalPath(path), uid, gid);
}

int StagingEnv::symlink(const std::string& linkTarget, const std::string& linkPath) {
  return target().symlink(linkTarget, physicalPath(linkPath));
}

int StagingEnv::remove(const std::string& path) { return target().remove(physicalPath(path)); }

// Both ends are mapped, so a rename inside the final directory stays inside the staging tree.
int StagingEnv::rename(const std::string& from, const std::string& to) {
  return target().rename(physicalPath(from), physicalPath(to));
}

int StagingEnv::renameNoReplace(const std::string& from, const std::string& to) {
  return target().renameNoReplace(physicalPath(from), physicalPath(to));
}

int StagingEnv::open(const std::string& path, int flags, mode_t mode) {
  return target().open(physicalPath(path), flags, mode);
}

int StagingEnv::utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) {
  return target().utime(physicalPath(path), accessTime, modifyTime);
}

bool DirectoryLock::acquire(Env& env, const std::string& dir, bool shouldWait) {
  // O_DIRECTORY makes a path that is not a directory fail here rather than be locked.
  FileDescriptor fd(env.open(dir, O_RDONLY | O_DIRECTORY));
  if (!fd.isOpen()) return false;
  if (env.flock(fd.get(), LOCK_EX | (shouldWait ? 0 : LOCK_NB)) != 0) return false;
  // The lock lasts as long as fd_ holds the descriptor, so it is stored only once flock has
  // succeeded.
  fd_ = std::move(fd);
  return true;
}

std::string removeTree(Env& env, const std::string& path) {
  TreeDir tree;
  if (auto status = TreeDir::open(path, &tree); !status.ok())
    return status.code == ENOENT ? std::string() : status.message;
  std::vector<std::string> names;
  if (auto status = tree.list("", &names); !status.ok()) return status.message;
  for (const std::string& name : names) {
    // Entries go through TreeDir, which removes links as links. Only the top directory, whose own
    // name the caller chose, is removed by path.
    if (auto status = tree.removeTree(name); !status.ok()) return status.message;
  }
  // ENOENT is tolerated here, since another remover may have deleted the emptied directory in
  // between.
  if (env.remove(path) != 0 && errno != ENOENT)
    return formatError("Could not remove %s (%s).", path.c_str(), systemErrorText(errno).c_str());
  return {};
}

void removeLeftoverTrees(Env& env, const std::string& instancesRoot, std::string_view serverId,
                         std::vector<std::string>* removed) {
  std::vector<std::string> names;
  // A root that cannot be listed is skipped silently and nothing is reported removed.
  if (!listDirectory(instancesRoot, &names)) return;
  for (const std::string& name : names) {
    const bool isRemoval = isRemovalDirOf(name, serverId);
    if (!isRemoval && !isStagingDirOf(name, serverId)) continue;
    const std::string path = instancesRoot + "/" + name;
    // Only a real directory was ever made by a run; anything else under
    // such a name is not ours to remove.
    struct stat st;
    if (env.lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (isRemoval) {
      // Removal trees are not locked themselves; the caller's root lock shows that the run that
      // moved the tree is gone.
      if (finishRemoval(env, instancesRoot, serverId, path).empty()) removed->push_back(path);
      continue;
    }
    DirectoryLock owner;
    // Held by a live run: that run is still building this tree.
    if (!owner.acquire(env, path, false)) continue;
    // owner still holds the tree's lock during removal, so no other run can take the tree over
    // meanwhile.
    if (removeTree(env, path).empty()) removed->push_back(path);
  }
}

std::string moveInstanceAside(Env& env, const std::string& instancesRoot,
                              std::string_view serverId, std::string* moved) {
  const std::string from = instancesRoot + "/" + std::string(serverId);
  *moved = instancesRoot + "/" + removalDirName(serverId, env.processId());
  if (renameWithoutReplacing(env, from, *moved) != 0) {
    return formatError("Could not move %s to %s (%s).", from.c_str(), moved->c_str(),
                       systemErrorText(errno).c_str());
  }
  return {};
}

std::string finishRemoval(Env& env, const std::string& instancesRoot, std::string_view serverId,
                          const std::string& moved) {
  // The tree goes last: while it is there, the next run knows that the ACL
  // files may still have to go.
  struct stat st;
  // If an instance of the same name exists again, its ACL files are its own and are kept.
  if (env.lstat(instancesRoot + "/" + std::string(serverId), &st) != 0) {
    if (auto err = removeAclFiles(instancesRoot, serverId); !err.empty()) return err;
  }
  return removeTree(env, moved);
}

std::string removedLeftoverNote(const std::string& path) {
  std::string_view name = path;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as the name.
  name.remove_prefix(name.rfind('/') + 1);
  if (std::string_view serverId = removalOf(name); !serverId.empty())
    return "Removed " + path + ", left by an interrupted removal of " + std::string(serverId) + ".";
  return "Removed " + path + ", an unfinished instance left by an interrupted run.";
}

std::string movedAsideNote(const std::string& path) {
  return "The unfinished instance was moved to " + path + ".";
}

int renameWithoutReplacing(Env& env, const std::string& from, const std::string& to) {
  int rc = env.renameNoReplace(from, to);
  // Only EINVAL, where a no-replace rename is not supported, falls back; any other failure returns
  // with its errno.
  if (rc == 0 || errno != EINVAL) return rc;
  struct stat st;
  if (env.lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return env.rename(from, to);
}

std::string moveAsideFailedTree(Env& env, const std::string& treePath,
                                const std::string& instancesRoot, std::string_view serverId) {
  const std::string base = instancesRoot + "/broken." + std::string(serverId);
  // Bounded so that a root full of broken copies cannot keep us here.
  for (int n = 1; n <= 1000; ++n) {
    // Tried in turn: "broken.https-foo", "broken.https-foo.2", up to ".1000".
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    if (renameWithoutReplacing(env, treePath, name) == 0) return name;
    // EEXIST or ENOTEMPTY means the name is taken and the next one is tried; any other error ends
    // the search.
    if (errno != EEXIST && errno != ENOTEMPTY) return "";
  }
  return "";
}
