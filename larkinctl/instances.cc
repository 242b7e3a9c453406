#include "larkinctl/instances.h"

#include <dirent.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/error_text.h"
#include "larkinctl/directive_file.h"
#include "product/daemon/standin_server.h"
#include "serverlib/serverlib.h"
#include "tree/tree_dir.h"

namespace {

// The daemon's own bound on a configuration file, and more than a pid file
// ever holds.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
constexpr size_t kMaxPidBytes = 64;
const std::string kServerXml = "config/server.xml";
const std::string kTesselConf = "config/tessel.conf";
const std::string kPidFile = "logs/pid";

// What describe() reads of an instance, at once: whether each file of
// instanceFiles() is there, the two files the daemon reads, the usual pid
// file and, when asked, the end of the error log.
std::vector<FileRequest> describedFiles(bool shouldReadErrorLog) {
  std::vector<FileRequest> requests;
  for (const std::string& file : instanceFiles()) {
    bool isRead = file == kServerXml || file == kTesselConf;
    requests.push_back({file, isRead ? ReadKind::kWhole : ReadKind::kStatus, kMaxConfigBytes});
  }
  requests.push_back({kPidFile, ReadKind::kWhole, kMaxPidBytes});
  if (shouldReadErrorLog)
    requests.push_back({"logs/errors", ReadKind::kTail, kErrorLogTailBytes});
  return requests;
}

// What readStandinConfig() makes of the instance's server.xml and
// tessel.conf, done here on the texts the account's reader handed back:
// the first problem, or empty.
std::string standinConfig(const FileReads& reads, const std::string& dir, StandinConfig* config) {
  const FileRead& xml = reads.at(kServerXml);
  if (xml.code != 0) return xml.message;
  if (auto err = parseServerXml(xml.text, dir + "/" + kServerXml, config); !err.empty()) return err;
  const FileRead& conf = reads.at(kTesselConf);
  if (conf.code != 0) return conf.message;
  config->pidLog.clear();
  config->user.clear();
  if (auto err = parseTesselConf(conf.text, dir + "/" + kTesselConf, config); !err.empty())
    return err;
  if (config->pidLog.empty())
    config->pidLog = dir + "/" + kPidFile;
  else if (config->pidLog[0] != '/')
    config->pidLog = dir + "/" + config->pidLog;
  return "";
}

// The pid on the first line of a pid file read, or 0.
pid_t pidOf(const FileRead& read) {
  pid_t pid = 0;
  if (read.code == 0) std::from_chars(read.text.data(), read.text.data() + read.text.size(), pid);
  return pid;
}

// The pid recorded in `info`'s PidLog. The usual one was read with the
// rest; one elsewhere is read as the owner of the directory it names.
pid_t recordedPid(const InstanceInfo& info, const FileReads& reads) {
  if (info.pidFile.empty()) return 0;
  if (info.pidFile == info.dir + "/" + kPidFile) return pidOf(reads.at(kPidFile));
  size_t slash = info.pidFile.rfind('/');
  TreeDir dir;
  if (slash == std::string::npos || !TreeDir::open(info.pidFile.substr(0, slash), &dir).ok())
    return 0;
  const std::string name = info.pidFile.substr(slash + 1);
  return pidOf(readAsOwners(dir, {{name, ReadKind::kWhole, kMaxPidBytes}})[name]);
}

void describe(InstanceInfo* info, bool shouldReadErrorLog) {
  TreeDir instance;
  if (auto status = TreeDir::open(info->dir, &instance); !status.ok()) {
    info->problem = status.message;
    return;
  }
  FileReads reads = readAsOwners(instance, describedFiles(shouldReadErrorLog));
  for (const std::string& file : instanceFiles()) {
    const FileRead& read = reads.at(file);
    if (read.type == 0) {
      info->problem = read.isMissing() ? file + " is missing" : read.message;
      break;
    }
  }
  StandinConfig config;
  std::string err = standinConfig(reads, info->dir, &config);
  if (err.empty()) {
    info->port = config.port;
    info->docRoot = config.docRoot;
    info->isSecure = config.isSecure;
    info->pidFile = config.pidLog;
  } else if (info->problem.empty()) {
    info->problem = err;
  }
  const FileRead& conf = reads.at(kTesselConf);
  std::vector<Directive> directives;
  if (conf.code == 0 && parseTesselDirectives(conf.text, "tessel.conf", &directives).empty()) {
    info->serverName = directiveValue(directives, "ServerName");
    info->user = directiveValue(directives, "User");
  }
  if (info->isRunning) info->pid = recordedPid(*info, reads);
  if (shouldReadErrorLog) info->errorLog = reads.at("logs/errors");
}

// The server library takes its root from the environment, as a CGI program
// gets it, and narrows the list by SCRIPT_NAME, which a shell never means for
// us. This sets both for the life of the object and then puts them back.
class ServerLibraryRequest {
 public:
  explicit ServerLibraryRequest(const std::string& root)
      : root_(saved("TARNIC_ROOT")), scriptName_(saved("SCRIPT_NAME")) {
    ::setenv("TARNIC_ROOT", root.c_str(), 1);
    ::unsetenv("SCRIPT_NAME");
  }
  ~ServerLibraryRequest() {
    restore("TARNIC_ROOT", root_);
    restore("SCRIPT_NAME", scriptName_);
  }
  ServerLibraryRequest(const ServerLibraryRequest&) = delete;
  ServerLibraryRequest& operator=(const ServerLibraryRequest&) = delete;

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> root_;
  std::optional<std::string> scriptName_;
};

// The instances startall would start, each named and with its running
// test, not yet described.
std::string startallServers(const std::string& root, std::vector<InstanceInfo>* list) {
  // The server library ends the program when it cannot read the root; a
  // command line tool says so itself first.
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return "cannot read the server root " + root + ": " + systemErrorText(errno);
  ::closedir(dir);
  int count = 0;
  {
    ServerLibraryRequest request(root);
    ADM_Init();
    count = make_conflist();
  }
  list->clear();
  for (int i = 0; i < count; ++i) {
    InstanceInfo info;
    info.id = get_srvname(i);
    info.dir = root + "/" + info.id;
    info.isRunning = is_server_running(i) != 0;
    list->push_back(std::move(info));
  }
  return "";
}

}  // namespace

const std::vector<std::string>& instanceFiles() {
  static const std::vector<std::string> files = {
      "config/server.xml",   "config/tessel.conf",     "config/obj.conf",
      "config/mime.types",   "config/default-web.xml", "config/login.conf",
      "config/server.policy", "config/keyfile",        "config/ovfc.conf",
      "conf_bk/backups.conf", "start",                 "stop",
      "restart",             "rotate",                 "reconfig",
  };
  return files;
}

std::string instanceId(std::string_view name) {
  return name.starts_with("https-") ? std::string(name) : "https-" + std::string(name);
}

bool isInstanceName(std::string_view id) {
  return id.starts_with("https-") && id.size() > 6 && id.find('/') == std::string_view::npos &&
         id != "https-.." && id != "https-.";
}

std::string listInstances(const std::string& root, std::vector<InstanceInfo>* list,
                          bool shouldReadErrorLog) {
  if (auto err = startallServers(root, list); !err.empty()) return err;
  for (InstanceInfo& info : *list) describe(&info, shouldReadErrorLog);
  return "";
}

std::string findInstance(const std::string& root, const std::string& id, InstanceInfo* info,
                         bool shouldReadErrorLog) {
  std::vector<InstanceInfo> list;
  if (auto err = startallServers(root, &list); !err.empty()) return err;
  for (InstanceInfo& each : list) {
    if (each.id == id) {
      *info = std::move(each);
      describe(info, shouldReadErrorLog);
      return "";
    }
  }
  return "no instance " + id + " in " + root;
}
