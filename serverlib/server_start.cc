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
// Starting. startup_http() refuses an instance whose directory or start
// script is not owned by the running user alone (group- or other-writable,
// another owner) or whose script is not a regular file, and says why on
// standard error. Otherwise it runs "<instance>/start" directly, without a shell,
// with the token passwords on a pipe to its standard input and its output on
// our standard error (or /dev/null when quiet): standard output carries the
// CGI response. The script gets our environment except QUERY_STRING, which
// holds the passwords in the status-report mode, and the HTTP_* request
// headers, which are the client's and must not reach a long-running server
// (HTTP_PROXY above all). It inherits no other descriptor of ours. A
// password holding a line feed would turn into two lines, so it is refused.
//
// Certificate database. NSS is opened read-only, once, on "<root>/alias":
// as "dbm:" when the directory holds only the legacy cert8.db, else as
// "sql:". Naming the type keeps the choice away from NSS_DEFAULT_DB_TYPE.

#include "serverlib/serverlib.h"

#include <fcntl.h>
#include <nss.h>
#include <prerror.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error_text.h"
#include "base/text.h"
#include "builder/shared_library.h"
#include "serverroot/instance_config.h"
#include "serverroot/instance_list.h"
#include "serverroot/layout.h"
#include "serverroot/running.h"
#include "tree/tree_dir.h"

extern char** environ;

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

// What keeps the instance at `dir` from being whole; empty when it is.
std::string missingPartOf(const std::string& dir) {
  TreeDir instance;
  if (Status status = TreeDir::open(dir, &instance); !status.ok()) return status.message;
  return missingInstancePart(instance);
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

// Why root (or whoever runs us) must not run the instance's start script:
// the script or its directory is not ours alone, or the script is no
// regular file. Empty when it may run. An instance made by an older version
// handed both to the server's account, which could then put its own
// commands into the script.
std::string unsafeStartReason(const std::string& dir, const std::string& script) {
  const uid_t self = ::geteuid();
  for (const std::string& path : {dir, script}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + systemErrorText(errno);
    if (path == script && !S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (path == dir && !S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != self) {
      return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(self);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  }
  return "";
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

void note(const std::string& text) {
  if (isQuiet) return;
  std::fprintf(stderr, "startup_http: %s\n", text.c_str());
  std::fflush(stderr);
}

// Moves a descriptor above 0, 1 and 2, so that setting up the child's
// standard streams cannot overwrite it.
bool moveAboveStandardStreams(FileDescriptor& fd) {
  if (fd.get() > 2) return true;
  FileDescriptor moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.isOpen()) return false;
  fd = std::move(moved);
  return true;
}

std::vector<char*> childEnvironment() {
  std::vector<char*> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable = *entry;
    if (variable.starts_with("QUERY_STRING=") || variable.starts_with("HTTP_")) continue;
    variables.push_back(*entry);
  }
  variables.push_back(nullptr);
  return variables;
}

// Ignores SIGPIPE for its lifetime: a start script that exits without
// reading its input must cost us a failed write, not the process.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction old_ = {};
};

// Runs in the forked child: only system calls from here on.
[[noreturn]] void execStartScript(const std::string& script, int input, int output,
                                  const std::vector<char*>& environment,
                                  const std::string& failurePrefix) {
  if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  ::signal(SIGPIPE, SIG_DFL);
  char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
  ::execve(script.c_str(), argv, environment.data());
  // Between fork and exec nothing may allocate: the C text, not systemErrorText.
  const char* reason = std::strerror(errno);
  (void)!::write(2, failurePrefix.data(), failurePrefix.size());
  (void)!::write(2, reason, std::strlen(reason));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// Runs the script with the passwords on its standard input and its standard
// output and error on `output` (-1: ours, or /dev/null when quiet), and sets
// `status` to its wait status. Returns the error text when it could not be
// run.
[[nodiscard]] std::string runStartScript(const std::string& script, const char* const* passwords,
                                         int count, int output, int* status) {
  auto failure = [&](const char* what) {
    return "cannot run " + script + ": " + what + ": " + systemErrorText(errno);
  };
  FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.isOpen()) return failure("/dev/null");
  FileDescriptor given(output >= 0 ? ::fcntl(output, F_DUPFD_CLOEXEC, 3) : -1);
  if (output >= 0 && !given.isOpen()) return failure("fcntl");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure("pipe");
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  if (!moveAboveStandardStreams(devNull) || !moveAboveStandardStreams(readEnd) ||
      !moveAboveStandardStreams(writeEnd)) {
    return failure("fcntl");
  }
  if (given.isOpen()) {
    output = given.get();
  } else {
    output = isQuiet || ::fcntl(2, F_GETFD) < 0 ? devNull.get() : 2;
  }
  std::vector<char*> environment = childEnvironment();
  const std::string failurePrefix = "startup_http: cannot run " + script + ": ";
  pid_t child = ::fork();
  if (child == 0) execStartScript(script, readEnd.get(), output, environment, failurePrefix);
  if (child < 0) return failure("fork");
  readEnd.reset();
  {
    IgnoredSigpipe ignored;
    for (int i = 0; i < count; ++i) {
      if (!writeAll(writeEnd.get(), passwords[i]) || !writeAll(writeEnd.get(), "\n")) break;
    }
    writeEnd.reset();
  }
  while (::waitpid(child, status, 0) < 0) {
    if (errno != EINTR) return failure("waitpid");
  }
  return "";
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
    if (isRegularFile(entry.dir + "/" + std::string(kTesselConfPath))) {
      servers.push_back({entry.id, entry.dir});
    } else {
      unlistedServers.push_back({entry.id, missingPartOf(entry.dir)});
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
  return missingPartOf(server->dir);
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
  const std::string script = server->dir + "/start";
  if (auto reason = unsafeStartReason(server->dir, script); !reason.empty()) {
    // Said even when quiet: the page only shows that the server did not start.
    std::fprintf(stderr, "startup_http: not running %s: %s\n", script.c_str(), reason.c_str());
    std::fflush(stderr);
    return 1;
  }
  int status = 0;
  if (auto err = runStartScript(script, passwords, count, -1, &status); !err.empty()) {
    note(err);
    return 1;
  }
  if (WIFSIGNALED(status)) {
    note(script + " was ended by signal " + std::to_string(WTERMSIG(status)));
    return 1;
  }
  if (WEXITSTATUS(status) != 0) {
    note(script + " exited with status " + std::to_string(WEXITSTATUS(status)));
    return 1;
  }
  if (is_server_running(index) == 0) {
    note(script + " succeeded, but " + server->name + " is not running");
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
  const std::string path = server->dir + "/" + std::string(script);
  if (auto reason = unsafeStartReason(server->dir, path); !reason.empty()) {
    return "not running " + path + ": " + reason;
  }
  int status = 0;
  if (auto err = runStartScript(path, nullptr, 0, output, &status); !err.empty()) return err;
  if (WIFSIGNALED(status)) return path + " was ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return path + " exited with status " + std::to_string(WEXITSTATUS(status));
  return "";
}
