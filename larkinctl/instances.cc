#include "larkinctl/instances.h"

#include <sys/stat.h>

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

// The text of the instance's pid file. The usual one was read with the rest;
// one elsewhere is read as the owner of the directory it names.
std::string pidFileText(const InstanceInfo& info, const FileReads& reads) {
  const FileRead* read = nullptr;
  FileReads elsewhere;
  if (info.pidFile == info.dir + "/" + kPidFile) {
    read = &reads.at(kPidFile);
  } else {
    size_t slash = info.pidFile.rfind('/');
    TreeDir dir;
    if (slash == std::string::npos || !TreeDir::open(info.pidFile.substr(0, slash), &dir).ok()) return "";
    const std::string name = info.pidFile.substr(slash + 1);
    elsewhere = readAsOwners(dir, {{name, ReadKind::kWhole, kMaxPidFileBytes}});
    read = &elsewhere[name];
  }
  return read->code == 0 ? read->text : "";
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
  pid_t pid = recordedPid(pidFileText(*info, reads));
  info->isRunning = isInstanceProcess(pid, info->dir);
  if (info->isRunning) info->pid = pid;
  if (shouldReadErrorLog) info->errorLog = reads.at(std::string(kErrorLogPath));
}

Status instanceEntries(const std::string& root, std::vector<InstanceInfo>* list) {
  std::vector<InstanceEntry> entries;
  if (Status status = listInstanceDirs(root, &entries); !status.ok()) return status;
  list->clear();
  for (InstanceEntry& entry : entries) {
    InstanceInfo info;
    info.id = std::move(entry.id);
    info.dir = std::move(entry.dir);
    list->push_back(std::move(info));
  }
  return {};
}

}  // namespace

Status listInstances(const std::string& root, std::vector<InstanceInfo>* list, bool shouldReadErrorLog) {
  if (Status status = instanceEntries(root, list); !status.ok()) return status;
  for (InstanceInfo& info : *list) describe(&info, shouldReadErrorLog);
  return {};
}

Status findInstance(const std::string& root, const std::string& id, InstanceInfo* info,
                    bool shouldReadErrorLog) {
  std::vector<InstanceInfo> list;
  if (Status status = instanceEntries(root, &list); !status.ok()) return status;
  for (InstanceInfo& each : list) {
    if (each.id == id) {
      *info = std::move(each);
      describe(info, shouldReadErrorLog);
      return {};
    }
  }
  return Status::failure(ENOENT, "no instance " + id + " in " + root);
}
