#include "larkinctl/instances.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "serverroot/instance_config.h"
#include "serverroot/instance_list.h"
#include "serverroot/running.h"
#include "tree/tree_dir.h"

namespace {

// The daemon's own bound on a configuration file.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
const std::string kServerXml(kServerXmlPath);
const std::string kTesselConf(kTesselConfPath);
const std::string kPidFile(kDefaultPidPath);
// What the server reads at start, and only then.
const std::string_view kStartFiles[] = {kServerXmlPath, kTesselConfPath, kObjConfPath, kMimeTypesPath};

// What describe() reads of an instance, at once: whether each file of
// instanceFiles() is there, the two files the configuration is judged by,
// the usual pid file and, when asked, the end of the error log.
std::vector<FileRequest> describedFiles(bool shouldReadErrorLog) {
  std::vector<FileRequest> requests;
  for (const std::string& file : instanceFiles()) {
    bool isRead = file == kServerXml || file == kTesselConf;
    requests.push_back({file, isRead ? ReadKind::kWhole : ReadKind::kStatus, kMaxConfigBytes});
  }
  requests.push_back({kPidFile, ReadKind::kWhole, kMaxPidFileBytes});
  if (shouldReadErrorLog)
    requests.push_back({std::string(kErrorLogPath), ReadKind::kTail, kErrorLogTailBytes});
  return requests;
}

// The instance's configuration judged from the texts the account's reader
// handed back, each file as far as it reads: the first problem, or empty.
std::string judgedConfig(const FileReads& reads, const std::string& dir, InstanceConfig* config) {
  std::string problem;
  for (const std::string& file : {kServerXml, kTesselConf}) {
    const FileRead& read = reads.at(file);
    Status status = read.code != 0 ? Status::failure(read.code, read.message)
                    : file == kServerXml ? parseServerXml(read.text, dir + "/" + file, config)
                                         : parseTesselConf(read.text, dir + "/" + file, config);
    if (problem.empty()) problem = status.message;
  }
  return problem;
}

// Why the instance is not whole, from what the reads found; the reader's own
// message where it could not even look at a file.
std::string wholeProblem(const std::string& id, const FileReads& reads) {
  const FileRead* last = nullptr;
  std::string missing = missingInstancePart(id, [&](const std::string& file) {
    last = &reads.at(file);
    return PartStatus{last->type, last->size};
  });
  if (!missing.empty() && last->type == 0 && last->code != 0 && !last->isMissing()) return last->message;
  return missing;
}

// The directory of the instance's pid file and the file's name in it: the
// usual one is the instance's own logs/, one elsewhere is opened here.
bool openPidFileDir(const InstanceInfo& info, const TreeDir& instance, TreeDir* elsewhere,
                    const TreeDir** dir, std::string* name) {
  if (info.pidFile == info.dir + "/" + kPidFile) {
    *dir = &instance;
    *name = kPidFile;
    return true;
  }
  size_t slash = info.pidFile.rfind('/');
  if (slash == std::string::npos || !TreeDir::open(info.pidFile.substr(0, slash), elsewhere).ok()) return false;
  *dir = elsewhere;
  *name = info.pidFile.substr(slash + 1);
  return true;
}

// The text of the instance's pid file. The usual one was read with the rest;
// one elsewhere is read as the owner of the directory it names.
std::string pidFileText(const InstanceInfo& info, const TreeDir& instance, const FileReads& reads) {
  TreeDir elsewhere;
  const TreeDir* dir = nullptr;
  std::string name;
  if (!openPidFileDir(info, instance, &elsewhere, &dir, &name)) return "";
  if (dir == &instance) {
    const FileRead& read = reads.at(kPidFile);
    return read.code == 0 ? read.text : "";
  }
  FileReads read = readAsOwners(elsewhere, {{name, ReadKind::kWhole, kMaxPidFileBytes}});
  return read[name].code == 0 ? read[name].text : "";
}

bool isNewer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The daemon writes its pid file once it has read its configuration, so a
// start file changed after the pid file is one the running server has not
// read. The pid file's time is used rather than the process's start time in
// /proc, which counts from a boot time given in whole seconds: a file saved
// just before a start would look newer. Only metadata is looked at, so root
// may do it in the account's tree; what cannot be looked at counts as
// unchanged.
bool hasStartFileChanged(const InstanceInfo& info, const TreeDir& instance) {
  TreeDir elsewhere;
  const TreeDir* dir = nullptr;
  std::string name;
  struct stat pidFile;
  if (!openPidFileDir(info, instance, &elsewhere, &dir, &name) || !dir->stat(name, &pidFile).ok()) return false;
  return std::any_of(std::begin(kStartFiles), std::end(kStartFiles), [&](std::string_view file) {
    struct stat st;
    return instance.stat(file, &st).ok() && isNewer(st.st_mtim, pidFile.st_mtim);
  });
}

void describe(InstanceInfo* info, bool shouldReadErrorLog) {
  TreeDir instance;
  if (auto status = TreeDir::open(info->dir, &instance); !status.ok()) {
    info->problem = status.message;
    return;
  }
  FileReads reads = readAsOwners(instance, describedFiles(shouldReadErrorLog));
  info->problem = wholeProblem(info->id, reads);
  InstanceConfig config;
  std::string err = judgedConfig(reads, info->dir, &config);
  if (info->problem.empty()) info->problem = err;
  // Shown as far as the files read, even when a later line is refused: what
  // startall acts on.
  info->port = config.port;
  info->docRoot = config.docRoot;
  info->isSecure = config.isSecure;
  info->serverName = config.serverName;
  info->user = config.user;
  info->pidFile = pidFilePath(info->dir, config.pidLog);
  pid_t pid = recordedPid(pidFileText(*info, instance, reads));
  info->isRunning = isInstanceProcess(pid, info->dir);
  if (info->isRunning) info->pid = pid;
  info->isRestartPending = info->isRunning && hasStartFileChanged(*info, instance);
  if (shouldReadErrorLog) info->errorLog = reads.at(std::string(kErrorLogPath));
}

// The instance directories, and the administration server's when
// `includesAdminServer` and the root has one, in name order.
Status instanceEntries(const std::string& root, bool includesAdminServer, std::vector<InstanceInfo>* list) {
  std::vector<InstanceEntry> entries;
  if (Status status = listInstanceDirs(root, &entries); !status.ok()) return status;
  list->clear();
  for (InstanceEntry& entry : entries) {
    InstanceInfo info;
    info.id = std::move(entry.id);
    info.dir = std::move(entry.dir);
    list->push_back(std::move(info));
  }
  // listInstanceDirs() leaves it out for startall, which never starts it.
  if (!includesAdminServer) return {};
  InstanceInfo admin;
  admin.id = kAdminServerId;
  admin.dir = root + "/" + admin.id;
  admin.isAdmin = true;
  struct stat st;
  if (::lstat(admin.dir.c_str(), &st) != 0) return {};
  auto place = std::find_if(list->begin(), list->end(), [&](const InstanceInfo& info) { return info.id > admin.id; });
  list->insert(place, std::move(admin));
  return {};
}

}  // namespace

Status listInstances(const std::string& root, std::vector<InstanceInfo>* list, const ListOptions& options) {
  if (Status status = instanceEntries(root, options.includesAdminServer, list); !status.ok()) return status;
  for (InstanceInfo& info : *list) describe(&info, options.shouldReadErrorLog);
  return {};
}

Status findInstance(const std::string& root, const std::string& id, InstanceInfo* info,
                    bool shouldReadErrorLog) {
  std::vector<InstanceInfo> list;
  if (Status status = instanceEntries(root, true, &list); !status.ok()) return status;
  for (InstanceInfo& each : list) {
    if (each.id == id) {
      *info = std::move(each);
      describe(info, shouldReadErrorLog);
      return {};
    }
  }
  return Status::failure(ENOENT, "no instance " + id + " in " + root);
}

ErrorLogTail errorLogTail(const FileRead& log, size_t count) {
  ErrorLogTail tail;
  if (log.isMissing()) return tail;
  if (log.code != 0) {
    tail.note = log.message;
    return tail;
  }
  std::string_view text = log.text;
  if (log.isCut()) {
    size_t firstEnd = text.find('\n');
    text.remove_prefix(firstEnd == std::string_view::npos ? text.size() : firstEnd + 1);
  }
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  while (end > 0 && tail.lines.size() < count) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    tail.lines.insert(tail.lines.begin(), std::string(text.substr(start, end - start)));
    end = start == 0 ? 0 : start - 1;
  }
  if (log.isCut() && tail.lines.size() < count) {
    tail.note = "only the last " + std::to_string(log.text.size()) + " of its " +
                std::to_string(log.size) + " bytes were read; earlier lines are not shown";
  }
  return tail;
}
