#include "larkinctl/instances.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/error_text.h"
#include "builder/env.h"
#include "larkinctl/directive_file.h"
#include "larkinctl/tree_files.h"
#include "product/daemon/standin_server.h"
#include "serverlib/serverlib.h"

namespace {

// The pid on the first line of the file, or 0.
pid_t recordedPid(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char buffer[32] = {};
  if (!file.isOpen() || ::read(file.get(), buffer, sizeof buffer - 1) <= 0) return 0;
  pid_t pid = 0;
  std::from_chars(buffer, buffer + std::strlen(buffer), pid);
  return pid;
}

void describe(const std::string& root, InstanceInfo* info) {
  for (const std::string& file : instanceFiles()) {
    struct stat st;
    if (::lstat((info->dir + "/" + file).c_str(), &st) != 0) {
      info->problem = file + " is missing";
      break;
    }
  }
  StandinConfig config;
  std::string err = readStandinConfig(info->dir + "/config", &config);
  if (err.empty()) {
    info->port = config.port;
    info->docRoot = config.docRoot;
    info->isSecure = config.isSecure;
    info->pidFile = config.pidLog;
  } else if (info->problem.empty()) {
    info->problem = err;
  }
  std::string text;
  std::vector<Directive> directives;
  if (readFileBelow(root, info->id + "/config/tessel.conf", &text).empty() &&
      parseTesselDirectives(text, "tessel.conf", &directives).empty()) {
    info->serverName = directiveValue(directives, "ServerName");
    info->user = directiveValue(directives, "User");
  }
  if (info->isRunning) info->pid = recordedPid(info->pidFile);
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

std::string listInstances(const std::string& root, std::vector<InstanceInfo>* list) {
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
    describe(root, &info);
    list->push_back(std::move(info));
  }
  return "";
}

std::string findInstance(const std::string& root, const std::string& id, InstanceInfo* info) {
  std::vector<InstanceInfo> list;
  if (auto err = listInstances(root, &list); !err.empty()) return err;
  for (InstanceInfo& each : list) {
    if (each.id == id) {
      *info = std::move(each);
      return "";
    }
  }
  return "no instance " + id + " in " + root;
}
