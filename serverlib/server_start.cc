// The start operations of our stand-in for the server's closed library.
//
// These are adapters: the server root, its instances, whether each is whole,
// how it is configured and whether it runs are the server-root layer's
// (serverroot/), so that startall judges them as larkinctl, the console and
// the daemon do.
//
// Server list. ADM_Init() keeps the server root (serverRootFromEnvironment);
// make_conflist() lists its instance directories that hold
// config/tessel.conf. A root that cannot be read ends the request with an
// error report: an empty list would only show up later as a server that "was
// not started".
//
// Starting. startup_http() and run_control_script() run the instance's own
// script through the server-root layer's checked runner
// (serverroot/control_script.h), which refuses a script the running account
// does not own alone; startup_http() says why on standard error. A password
// holding a line feed would turn into two lines, so it is refused.
//
// Certificate database. NSS is opened read-only, once, on "<root>/alias":
// as "dbm:" when the directory holds only the legacy cert8.db, else as
// "sql:". Naming the type keeps the choice away from NSS_DEFAULT_DB_TYPE.

#include "serverlib/serverlib.h"

#include <fcntl.h>
#include <nss.h>
#include <prerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error_text.h"
#include "base/process.h"
#include "builder/shared_library.h"
#include "serverroot/control_script.h"
#include "serverroot/instance_config.h"
#include "serverroot/instance_list.h"
#include "serverroot/layout.h"
#include "serverroot/running.h"
#include "tree/tree_dir.h"

namespace {

// Enough for tessel.conf.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;

struct ServerRecord {
  std::string name;  // the instance directory's name, "https-ID"
  std::string dir;   // its path
};

std::string serverRoot;
std::vector<ServerRecord> servers;
std::vector<UnlistedServer> unlistedServers;
bool isQuiet = false;
bool isNssReady = false;

const std::string& root() {
  if (serverRoot.empty()) ADM_Init();
  return serverRoot;
}

// Whether the instance directory holds config/tessel.conf as a regular file.
// The account owns config/: what is there is looked at, never followed.
bool holdsTesselConf(const std::string& dir) {
  TreeDir instance;
  struct stat st;
  return TreeDir::open(dir, &instance).ok() && instance.stat(kTesselConfPath, &st).ok() && S_ISREG(st.st_mode);
}

// What keeps the instance `id` at `dir` from being whole; empty when it is.
std::string missingPartOf(const std::string& id, const std::string& dir) {
  TreeDir instance;
  if (Status status = TreeDir::open(dir, &instance); !status.ok()) return status.message;
  return missingInstancePart(id, instance);
}

const ServerRecord* serverAt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= servers.size()) return nullptr;
  return &servers[static_cast<std::size_t>(index)];
}

// Reads a regular file of at most `maxBytes`. Files under an instance are
// the server account's: below the server root they are reached through the
// tree layer (no link anywhere on the way), elsewhere a link at the end is
// not followed; a FIFO or device is never read, so that nothing planted
// makes us read elsewhere or wait.
bool readSmallFile(const std::string& path, std::string* text, std::size_t maxBytes = kMaxReadBytes) {
  if (!serverRoot.empty() && path.starts_with(serverRoot + "/")) {
    TreeDir top;
    return TreeDir::open(serverRoot, &top).ok() &&
           top.readFile(std::string_view(path).substr(serverRoot.size() + 1), maxBytes, text).ok();
  }
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.isOpen()) return false;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  text->clear();
  return readToEnd(file.get(), text, maxBytes) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The instance's configuration as far as its tessel.conf reads; a value the
// judgement refuses leaves the default, and the daemon refuses to start.
InstanceConfig tesselSettings(const ServerRecord& server) {
  InstanceConfig config;
  std::string text;
  if (readSmallFile(server.dir + "/" + std::string(kTesselConfPath), &text))
    (void)parseTesselConf(text, std::string(kTesselConfPath), &config);
  return config;
}

// The instance a request names by its SCRIPT_NAME "/https-ID/...".
std::optional<std::string> requestedServer() {
  const char* scriptName = std::getenv("SCRIPT_NAME");
  if (scriptName == nullptr) return std::nullopt;
  std::string_view path = scriptName;
  if (!path.starts_with("/") || !path.substr(1).starts_with(kInstancePrefix)) return std::nullopt;
  std::size_t end = path.find('/', 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string name(path.substr(1, end - 1));
  if (name == kAdminServerId) return std::nullopt;
  return name;
}

// Where a control script's output goes: `output` when it is a descriptor;
// else our standard error, as standard output carries the response, or
// nowhere when quiet or when there is none.
int scriptOutput(int output) {
  if (output >= 0) return output;
  return isQuiet || ::fcntl(2, F_GETFD) < 0 ? kNullStream : 2;
}

void note(const std::string& text) {
  if (isQuiet) return;
  std::fprintf(stderr, "startup_http: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void ADM_Init() {
  std::optional<std::string> root = serverRootFromEnvironment();
  if (!root) report_error(kSystemError, "Server Root", "TARNIC_ROOT is not set.");
  serverRoot = *root;
  servers.clear();
  unlistedServers.clear();
}

int make_conflist() {
  std::vector<InstanceEntry> entries;
  if (Status status = listInstanceDirs(root(), &entries); !status.ok()) {
    report_error(kSystemError, "Server Root",
                 "Cannot read the server root " + root() + ": " + systemErrorText(status.code));
  }
  std::optional<std::string> requested = requestedServer();
  servers.clear();
  unlistedServers.clear();
  for (InstanceEntry& entry : entries) {
    if (requested && entry.id != *requested) continue;
    if (holdsTesselConf(entry.dir)) {
      servers.push_back({entry.id, entry.dir});
    } else {
      unlistedServers.push_back({entry.id, missingPartOf(entry.id, entry.dir)});
    }
  }
  return static_cast<int>(servers.size());
}

std::vector<UnlistedServer> unlisted_servers() { return unlistedServers; }

std::string get_srvname(int index) {
  const ServerRecord* server = serverAt(index);
  return server != nullptr ? server->name : std::string();
}

int is_server_running(int index) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return 0;
  std::string text;
  if (!readSmallFile(pidFilePath(server->dir, tesselSettings(*server).pidLog), &text, kMaxPidFileBytes))
    return 0;
  return isInstanceProcess(recordedPid(text), server->dir) ? 1 : 0;
}

std::string incomplete_server_part(int index) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return "";
  return missingPartOf(server->name, server->dir);
}

int startup_http(int index, int, const char* const* passwords, int count) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return 1;
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    if (passwords == nullptr || passwords[i] == nullptr) {
      note(server->name + ": a token password is missing");
      return 1;
    }
    if (std::strchr(passwords[i], '\n') != nullptr) {
      note(server->name + ": a token password holds a line feed");
      return 1;
    }
  }
  ControlScriptRun run;
  run.passwords = std::span<const char* const>(passwords, static_cast<std::size_t>(count));
  run.output = scriptOutput(-1);
  run.execFailurePrefix = "startup_http: cannot run " + server->dir + "/start: ";
  if (Status status = runControlScript(server->dir, "start", run); !status.ok()) {
    // A refusal is said even when quiet: the page only shows that the
    // server did not start.
    if (status.code == EPERM) {
      std::fprintf(stderr, "startup_http: %s\n", status.message.c_str());
      std::fflush(stderr);
    } else {
      note(status.message);
    }
    return 1;
  }
  if (is_server_running(index) == 0) {
    note(server->dir + "/start succeeded, but " + server->name + " is not running");
    return 1;
  }
  return 0;
}

int ADM_pc_check_security_http(int index, int* unused1, int* unused2) {
  if (unused1 != nullptr) *unused1 = 0;
  if (unused2 != nullptr) *unused2 = 0;
  const ServerRecord* server = serverAt(index);
  return server != nullptr && tesselSettings(*server).isSecure ? 1 : 0;
}

void NSSInitAdmin() {
  if (isNssReady) return;
  // Loaded here rather than linked: install shares this library and never
  // opens the certificate database, so it should not load NSS to start.
  static SharedLibrary nss(NSS_SONAME);
  decltype(&NSS_Initialize) initialize = nullptr;
  decltype(&PR_GetError) lastError = nullptr;
  decltype(&PR_ErrorToName) errorName = nullptr;
  std::string err = nss.findFunction("NSS_Initialize", initialize);
  if (err.empty()) err = nss.findFunction("PR_GetError", lastError);
  if (err.empty()) err = nss.findFunction("PR_ErrorToName", errorName);
  if (!err.empty()) report_error(kSystemError, "Security library", "Cannot use NSS: " + err);

  const std::string alias = root() + "/alias";
  bool isLegacy = isRegularFile(alias + "/cert8.db") && !isRegularFile(alias + "/cert9.db");
  const std::string database = (isLegacy ? "dbm:" : "sql:") + alias;
  if (initialize(database.c_str(), "", "", SECMOD_DB, NSS_INIT_READONLY) != SECSuccess) {
    PRErrorCode code = lastError();
    const char* name = errorName(code);
    report_error(kSystemError, "Security library",
                 "Cannot open the certificate database in " + alias + ": " +
                     (name != nullptr ? std::string(name) : "error " + std::to_string(code)));
  }
  isNssReady = true;
}

void do_commit(int) {}

void ADM_pc_quietly(int quiet) { isQuiet = quiet != 0; }

std::string run_control_script(int index, std::string_view script, int output) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return "no server " + std::to_string(index);
  if (script != "start" && script != "stop" && script != "restart") {
    return "no control script " + std::string(script);
  }
  ControlScriptRun run;
  run.output = scriptOutput(output);
  run.execFailurePrefix = "startup_http: cannot run " + server->dir + "/" + std::string(script) + ": ";
  return runControlScript(server->dir, script, run).message;
}
