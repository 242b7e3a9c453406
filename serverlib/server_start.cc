// The start operations of our stand-in for the server's closed library.
//
// Server list. ADM_Init() keeps TARNIC_ROOT (trailing slashes dropped, so the
// instance paths match those the control scripts were made with);
// make_conflist() lists the instance directories "https-ID" below it that hold
// config/tessel.conf, leaves out the administration server and sorts the rest
// by name. A root that cannot be read ends the request with an error report:
// an empty list would only show up later as a server that "was not started".
//
// tessel.conf. Lines are read as the server reads them: blanks around a line
// are dropped, empty lines and lines starting with '#' are skipped, the key
// (any letter case) runs up to the first blank and the value is the rest of
// the line without the blanks around it. The last Security or PidLog line
// wins. A relative PidLog is taken from the instance directory.
//
// Running. A server runs when the PidLog file names, in decimal, a process
// that exists (kill(pid, 0) succeeds, or fails with EPERM because it belongs
// to another user), is not a zombie, and has the argument "<instance>/config"
// on its command line, which the start script gives the daemon. A stale pid
// file that now names some other program therefore does not count.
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

#include <dirent.h>
#include <fcntl.h>
#include <nss.h>
#include <prerror.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error_text.h"
#include "base/directive_lines.h"
#include "base/text.h"
#include "builder/env.h"
#include "builder/instance_staging.h"
#include "builder/shared_library.h"
#include "tree/tree_dir.h"

extern char** environ;

namespace {

constexpr std::string_view kAdminServer = "https-admserv";
constexpr std::string_view kInstancePrefix = "https-";
// Enough for tessel.conf, a pid file and /proc/PID/cmdline.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;

struct ServerRecord {
  std::string name;  // the instance directory's name, "https-ID"
  std::string dir;   // its path
};

struct TesselSettings {
  bool isSecure = false;
  std::string pidLog;  // as written; empty when tessel.conf names none
};

std::string serverRoot;
std::vector<ServerRecord> servers;
bool isQuiet = false;
bool isNssReady = false;

const std::string& root() {
  if (serverRoot.empty()) ADM_Init();
  return serverRoot;
}

const ServerRecord* serverAt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= servers.size()) return nullptr;
  return &servers[static_cast<std::size_t>(index)];
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

TesselSettings tesselSettings(const ServerRecord& server) {
  TesselSettings settings;
  std::string text;
  if (!readSmallFile(server.dir + "/config/tessel.conf", &text)) return settings;
  for (const DirectiveLine& line : directiveLines(text)) {
    // The server ends a key at a space or tab only: a carriage return
    // inside a line makes it part of the key, which then names nothing.
    if (line.key.size() < line.text.size() && line.text[line.key.size()] == '\r') continue;
    if (equalsIgnoringCase(line.key, "Security")) {
      settings.isSecure = equalsIgnoringCase(line.value, "on");
    } else if (equalsIgnoringCase(line.key, "PidLog")) {
      settings.pidLog = line.value;
    }
  }
  return settings;
}

std::string pidFilePath(const ServerRecord& server) {
  TesselSettings settings = tesselSettings(server);
  if (settings.pidLog.empty()) return server.dir + "/logs/pid";
  if (settings.pidLog.starts_with('/')) return settings.pidLog;
  return server.dir + "/" + settings.pidLog;
}

// The process id on the first line of the file, or 0 when there is none.
pid_t recordedPid(const std::string& path) {
  std::string text;
  if (!readSmallFile(path, &text, 64)) return 0;
  std::string_view line = trimmed(std::string_view(text).substr(0, text.find('\n')));
  if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  pid_t pid = 0;
  if (std::from_chars(line.data(), line.data() + line.size(), pid).ec != std::errc()) return 0;
  return pid;
}

bool isLiveProcess(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string stat;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  // The command name in parentheses may hold blanks and ')'; the state
  // follows the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool hasArgument(pid_t pid, std::string_view argument) {
  std::string cmdline;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline)) return false;
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == argument) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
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
  if (name == kAdminServer) return std::nullopt;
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
  const char* value = std::getenv("TARNIC_ROOT");
  if (value == nullptr || *value == '\0') {
    report_error(kSystemError, "Server Root", "TARNIC_ROOT is not set.");
  }
  std::string_view text = value;
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  serverRoot = text;
  servers.clear();
}

int make_conflist() {
  const std::string& rootDir = root();
  DIR* dir = ::opendir(rootDir.c_str());
  if (dir == nullptr) {
    report_error(kSystemError, "Server Root",
                 "Cannot read the server root " + rootDir + ": " + systemErrorText(errno));
  }
  servers.clear();
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kInstancePrefix) || name.size() == kInstancePrefix.size() ||
        name == kAdminServer) {
      continue;
    }
    std::string path = rootDir + "/" + std::string(name);
    if (isRegularFile(path + "/config/tessel.conf")) servers.push_back({std::string(name), path});
  }
  ::closedir(dir);
  std::sort(servers.begin(), servers.end(),
            [](const ServerRecord& a, const ServerRecord& b) { return a.name < b.name; });
  if (auto requested = requestedServer()) {
    std::erase_if(servers, [&](const ServerRecord& server) { return server.name != *requested; });
  }
  return static_cast<int>(servers.size());
}

std::string get_srvname(int index) {
  const ServerRecord* server = serverAt(index);
  return server != nullptr ? server->name : std::string();
}

int is_server_running(int index) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return 0;
  pid_t pid = recordedPid(pidFilePath(*server));
  return pid > 0 && isLiveProcess(pid) && hasArgument(pid, server->dir + "/config") ? 1 : 0;
}

std::string incomplete_server_part(int index) {
  const ServerRecord* server = serverAt(index);
  if (server == nullptr) return "";
  PosixEnv platform;
  return missingInstancePart(platform, server->dir);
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
