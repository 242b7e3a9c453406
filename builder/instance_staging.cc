#include "builder/instance_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "builder/util.h"

namespace {

constexpr std::string_view kBuildMark = ".build-";

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string stagingDirName(std::string_view serverId, pid_t pid) {
  return "." + std::string(serverId) + std::string(kBuildMark) + std::to_string(pid);
}

bool isStagingDirOf(std::string_view name, std::string_view serverId) {
  const std::string prefix = "." + std::string(serverId) + std::string(kBuildMark);
  return name.starts_with(prefix) && isDigits(name.substr(prefix.size()));
}

std::string StagingEnv::physicalPath(const std::string& path) {
  if (!path.starts_with(finalDir_)) return path;
  if (path.size() != finalDir_.size() && path[finalDir_.size()] != '/') return path;
  return stagingDir_ + path.substr(finalDir_.size());
}

int StagingEnv::stat(const std::string& path, struct stat* st) {
  return base_.stat(physicalPath(path), st);
}

int StagingEnv::lstat(const std::string& path, struct stat* st) {
  return base_.lstat(physicalPath(path), st);
}

int StagingEnv::mkdir(const std::string& path, mode_t mode) {
  return base_.mkdir(physicalPath(path), mode);
}

int StagingEnv::chmod(const std::string& path, mode_t mode) {
  return base_.chmod(physicalPath(path), mode);
}

int StagingEnv::chown(const std::string& path, uid_t uid, gid_t gid) {
  return base_.chown(physicalPath(path), uid, gid);
}

int StagingEnv::lchown(const std::string& path, uid_t uid, gid_t gid) {
  return base_.lchown(physicalPath(path), uid, gid);
}

int StagingEnv::symlink(const std::string& target, const std::string& linkPath) {
  return base_.symlink(target, physicalPath(linkPath));
}

int StagingEnv::remove(const std::string& path) { return base_.remove(physicalPath(path)); }

int StagingEnv::rename(const std::string& from, const std::string& to) {
  return base_.rename(physicalPath(from), physicalPath(to));
}

int StagingEnv::renameNoReplace(const std::string& from, const std::string& to) {
  return base_.renameNoReplace(physicalPath(from), physicalPath(to));
}

int StagingEnv::open(const std::string& path, int flags, mode_t mode) {
  return base_.open(physicalPath(path), flags, mode);
}

int StagingEnv::utime(const std::string& path, std::time_t accessTime, std::time_t modifyTime) {
  return base_.utime(physicalPath(path), accessTime, modifyTime);
}

bool DirectoryLock::acquire(Env& env, const std::string& dir, bool shouldWait) {
  FileDescriptor fd(env.open(dir, O_RDONLY | O_DIRECTORY));
  if (!fd.isOpen()) return false;
  if (env.flock(fd.get(), LOCK_EX | (shouldWait ? 0 : LOCK_NB)) != 0) return false;
  fd_ = std::move(fd);
  return true;
}

void removeLeftoverTrees(Env& env, const std::string& instancesRoot, std::string_view serverId,
                         std::vector<std::string>* removed) {
  std::vector<std::string> names;
  if (!listDirectory(instancesRoot, &names)) return;
  for (const std::string& name : names) {
    if (!isStagingDirOf(name, serverId)) continue;
    const std::string path = instancesRoot + "/" + name;
    // Only a real directory was ever made by a run; anything else under
    // such a name is not ours to remove.
    struct stat st;
    if (env.lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DirectoryLock owner;
    // Held by a live run: that run is still building this tree.
    if (!owner.acquire(env, path, false)) continue;
    if (removeTree(path) == 0) removed->push_back(path);
  }
}

std::string removedLeftoverNote(const std::string& path) {
  return "Removed " + path + ", an unfinished instance left by an interrupted run.";
}

std::string movedAsideNote(const std::string& path) {
  return "The unfinished instance was moved to " + path + ".";
}

int renameWithoutReplacing(Env& env, const std::string& from, const std::string& to) {
  int rc = env.renameNoReplace(from, to);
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
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    if (renameWithoutReplacing(env, treePath, name) == 0) return name;
    if (errno != EEXIST && errno != ENOTEMPTY) return "";
  }
  return "";
}

std::string missingInstancePart(Env& env, const std::string& instanceDir) {
  for (const char* part : {"config/tessel.conf", "config/server.xml", "conf_bk/backups.conf"}) {
    struct stat st;
    if (env.stat(instanceDir + "/" + part, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      return part;
    }
  }
  return "";
}
