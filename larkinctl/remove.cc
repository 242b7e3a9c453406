// remove: takes a stopped instance out of the server root, keeping its
// configuration in an archive.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "builder/env.h"
#include "base/error_text.h"
#include "larkinctl/child_process.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/tree_files.h"

namespace {

const char kCommand[] = "remove";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The paths below the root that belong to the instance and exist.
std::vector<std::string> instancePaths(const std::string& root, const std::string& id) {
  std::vector<std::string> paths;
  for (const std::string& path :
       {id, "httpacl/generated." + id + ".acl", "httpacl/genwork." + id + ".acl"}) {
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

// Writes config/ and conf_bk/ of the instance into a new tar file under
// ROOT/setup/removed; sets *archive to its path. tar stores links as links
// and is given its arguments without a shell.
std::string archiveConfiguration(const Ctl& ctl, const std::string& id, std::string* archive) {
  const std::string dir = ctl.root + "/setup/removed";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create " + dir + ": " + systemErrorText(errno);
  std::time_t now = ctl.env->now();
  struct tm parts;
  char stamp[32] = "0";
  if (::gmtime_r(&now, &parts) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  *archive = dir + "/" + id + "-" + stamp + ".tar";
  // The archive holds password digests and keys: readable by root only.
  FileDescriptor file(::open(archive->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.isOpen()) return "cannot create " + *archive + ": " + systemErrorText(errno);
  std::vector<std::string> argv = {"tar", "-cf", "-", "-C", ctl.root + "/" + id, "--"};
  for (const char* part : {"config", "conf_bk"}) {
    if (exists(ctl.root + "/" + id + "/" + part)) argv.push_back(part);
  }
  std::string err;
  int status = runWithoutShell(argv, file.get(), &err);
  if (status != 0) {
    ::unlink(archive->c_str());
    return status < 0 ? err : "tar could not archive " + ctl.root + "/" + id;
  }
  return "";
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
  struct stat st;
  if (!isInstanceName(id) || ::lstat((ctl.root + "/" + id).c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return fail(ctl, "no instance " + id + " in " + ctl.root);
  }
  InstanceInfo info;
  if (findInstance(ctl.root, id, &info).empty() && info.isRunning)
    return fail(ctl, id + " is running; stop it first (" + info.dir + "/stop)");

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
    if (auto err = archiveConfiguration(ctl, id, &archive); !err.empty())
      return fail(ctl, err + "; nothing removed");
  }
  for (const std::string& path : paths) {
    if (auto err = removeTreeBelow(ctl.root, path); !err.empty()) return fail(ctl, err);
  }
  std::fprintf(ctl.out, "%s: removed\n", id.c_str());
  if (isArchived) std::fprintf(ctl.out, "%s: configuration kept in %s\n", id.c_str(), archive.c_str());
  return kExitDone;
}
