#include "product/daemon/standin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error_text.h"
#include "base/file_io.h"
#include "product/daemon/server_account.h"
#include "tree/tree_dir.h"

static const char kProgram[] = "lanternd-wdog";

// Set once standard error is the instance's error log, whose lines carry
// their time.
static bool isErrorLogOpen = false;

std::string errorLogTime(std::time_t when) {
  struct tm local {};
  char text[40];
  if (::localtime_r(&when, &local) == nullptr || std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z] ", &local) == 0)
    return "";
  return text;
}

// One line "lanternd-wdog: MESSAGE" on standard error; in the error log
// with the time before it, so an operator can tell when it happened.
static void logLine(const std::string& message) {
  const std::string time = isErrorLogOpen ? errorLogTime(std::time(nullptr)) : "";
  std::fprintf(stderr, "%s%s: %s\n", time.c_str(), kProgram, message.c_str());
}

std::string listenOnLoopback(int port, int* fd) {
  const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return where + systemErrorText(errno);
  // A restart must not wait for connections of the previous run to time out.
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock.get(), SOMAXCONN) != 0)
    return where + systemErrorText(errno);
  *fd = sock.release();
  return "";
}

std::string writePidFile(const std::string& path, pid_t pid) {
  auto failure = [&path](int err) {
    return "cannot write the pid file " + path + ": " + systemErrorText(err);
  };
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty()) return failure(EISDIR);
  const std::string dirPath =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The directory may be a link (logs/ kept on another disk): a rename
  // reaches it through one, so the tree is opened where it leads.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(dirPath.c_str(), nullptr), &::free);
  if (real == nullptr) return failure(errno);
  TreeDir dir;
  if (auto status = TreeDir::open(real.get(), &dir); !status.ok()) return failure(status.code);
  // Whatever else holds the name goes, as a rename over it would take it.
  struct stat st;
  if (dir.stat(name, &st).ok() && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return failure(EISDIR);
    if (auto status = dir.removeTree(name); !status.ok()) return failure(status.code);
  }
  if (auto status = dir.replaceFile(name, std::to_string(pid) + "\n", 0644); !status.ok())
    return failure(status.code);
  return "";
}

void removePidFileIfItHolds(const std::string& path, pid_t pid) {
  // A FIFO put in its place must not hold up the daemon's end.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == std::to_string(pid) + "\n")
    ::unlink(path.c_str());
}

static volatile sig_atomic_t stopRequested = 0;
static volatile sig_atomic_t reloadRequested = 0;
static volatile sig_atomic_t rotateRequested = 0;

static void onSignal(int signal) {
  if (signal == SIGHUP)
    reloadRequested = 1;
  else if (signal == SIGUSR1)
    rotateRequested = 1;
  else
    stopRequested = 1;
}

void blockServerSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&set, signal);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// `docRoot` is what new connections are served from: a reload that takes
// replaces it, while connections already served keep theirs.
static void reportRequests(const DocRootReloader& reload, std::shared_ptr<const std::string>* docRoot) {
  if (reloadRequested) {
    reloadRequested = 0;
    if (!reload) {
      logLine("the stand-in does not reload its configuration; restart it to apply changes");
    } else if (std::optional<std::string> fresh = reload()) {
      *docRoot = std::make_shared<const std::string>(*fresh);
    }
  }
  if (rotateRequested) {
    rotateRequested = 0;
    logLine("the stand-in keeps no logs of its own to rotate");
  }
}

static bool isHeadComplete(const std::string& received) {
  return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

namespace {

using Clock = std::chrono::steady_clock;

// One client: its request comes in, its answer goes out, then what it still
// sends is read and dropped for a moment, so closing does not reset the
// connection before the client has the answer.
struct Connection {
  enum class Stage { kReading, kWriting, kLingering };
  FileDescriptor fd;
  std::shared_ptr<const std::string> docRoot;  // as it was when the client came
  Clock::time_point deadline;                  // request in and answer out by then
  Clock::time_point lingerEnd;
  Stage stage = Stage::kReading;
  std::string received;
  std::string response;
  size_t sent = 0;
  std::list<int>::iterator age;  // its place in the order of arrival
};

// The connections of one listening socket, driven by epoll: one thread, no
// thread per client, so idle clients cost a descriptor and a few bytes each.
class ConnectionLoop {
 public:
  ConnectionLoop(int listenFd, const ServeLimits& limits)
      : listenFd_(listenFd), limits_(limits), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    watch(listenFd_, EPOLLIN, EPOLL_CTL_ADD);
  }
  bool isOpen() const { return epoll_.isOpen(); }

  // Waits for events or the next deadline, with `waitMask` as the signal
  // mask meanwhile; false when the wait was cut short by a signal.
  bool wait(const sigset_t& waitMask) {
    epoll_event events[64];
    int n = ::epoll_pwait(epoll_.get(), events, 64, millisToNextDeadline(), &waitMask);
    if (n < 0) return false;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd_) {
        acceptAll(now);
        continue;
      }
      if (auto found = connections_.find(fd); found != connections_.end() && !advance(found->second, now))
        close(fd);
    }
    dropExpired(now);
    return true;
  }

  void setDocRoot(std::shared_ptr<const std::string> docRoot) { docRoot_ = std::move(docRoot); }

 private:
  void watch(int fd, uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), operation, fd, &event);
  }

  void close(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    order_.erase(found->second.age);
    connections_.erase(found);  // the descriptor closes, and leaves the epoll set with it
  }

  // At the bound, the oldest client still sending its request makes room:
  // a crowd of idle connections cannot keep new clients out.
  bool makeRoom() {
    if (connections_.size() < limits_.maxConnections) return true;
    for (int fd : order_) {
      if (connections_.at(fd).stage == Connection::Stage::kReading) {
        close(fd);
        return true;
      }
    }
    return false;
  }

  void acceptAll(Clock::time_point now) {
    for (;;) {
      FileDescriptor client(::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.isOpen()) return;
      if (!makeRoom()) continue;
      const int fd = client.get();
      Connection& connection = connections_[fd];
      connection.fd = std::move(client);
      connection.docRoot = docRoot_;
      connection.deadline = now + std::chrono::milliseconds(limits_.connectionMillis);
      connection.age = order_.insert(order_.end(), fd);
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  // Moves the connection on as far as its socket lets it; false when it is
  // done with.
  bool advance(Connection& c, Clock::time_point now) {
    char buf[4096];
    if (c.stage == Connection::Stage::kReading) {
      bool isAtEnd = false;
      while (!isHeadComplete(c.received) && c.received.size() <= limits_.maxHeadBytes) {
        ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          isAtEnd = true;
          break;
        }
        c.received.append(buf, static_cast<size_t>(n));
      }
      const bool isTooLong = c.received.size() > limits_.maxHeadBytes;
      if (!isHeadComplete(c.received) && !isTooLong && !isAtEnd) return true;
      if (c.received.empty()) return false;
      c.response = isTooLong && !isHeadComplete(c.received.substr(0, limits_.maxHeadBytes))
                       ? errorResponse(400, true)
                       : respondTo(c.received, *c.docRoot);
      c.stage = Connection::Stage::kWriting;
      watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
    }
    if (c.stage == Connection::Stage::kWriting) {
      while (c.sent < c.response.size()) {
        ssize_t n = ::send(c.fd.get(), c.response.data() + c.sent, c.response.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        c.sent += static_cast<size_t>(n);
      }
      // Closing with unread input would reset the connection and could
      // discard the answer at the client; what it still sends is read,
      // boundedly.
      ::shutdown(c.fd.get(), SHUT_WR);
      c.stage = Connection::Stage::kLingering;
      c.lingerEnd = std::min(c.deadline, now + std::chrono::seconds(1));
      watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD);
    }
    for (;;) {
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  Clock::time_point endOf(const Connection& c) const {
    return c.stage == Connection::Stage::kLingering ? c.lingerEnd : c.deadline;
  }

  // A slow reader, a slowloris and a client that never sends are all
  // dropped at their deadline.
  void dropExpired(Clock::time_point now) {
    std::vector<int> expired;
    for (const auto& [fd, connection] : connections_) {
      if (endOf(connection) <= now) expired.push_back(fd);
    }
    for (int fd : expired) close(fd);
  }

  int millisToNextDeadline() const {
    if (connections_.empty()) return -1;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [fd, connection] : connections_) next = std::min(next, endOf(connection));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  int listenFd_;
  ServeLimits limits_;
  FileDescriptor epoll_;
  std::shared_ptr<const std::string> docRoot_;
  std::unordered_map<int, Connection> connections_;
  std::list<int> order_;
};

// The descriptors the loop keeps for itself and the process's own files.
constexpr size_t kSpareDescriptors = 64;

// The limits with room for every connection they allow: the soft limit on
// open descriptors is raised as far as the hard one allows, and the bound
// on connections lowered to what that leaves. A loop that ran out of
// descriptors would find the listener ready again at once, and spin.
ServeLimits fittedLimits(ServeLimits limits) {
  const size_t wanted = limits.maxConnections + kSpareDescriptors;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limits;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
    limits.maxConnections = limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                                    : kSpareDescriptors;
  return limits;
}

}  // namespace

void serveUntilStopped(int listenFd, const std::string& firstDocRoot, const ServeLimits& limits,
                       const DocRootReloader& reload) {
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigdelset(&waitMask, signal);
  auto docRoot = std::make_shared<const std::string>(firstDocRoot);
  ConnectionLoop loop(listenFd, fittedLimits(limits));
  if (!loop.isOpen()) {
    logLine("cannot wait for connections: " + systemErrorText(errno));
    return;
  }
  loop.setDocRoot(docRoot);
  while (!stopRequested) {
    loop.wait(waitMask);
    reportRequests(reload, &docRoot);
    loop.setDocRoot(docRoot);
  }
}

static int failure(const std::string& message) {
  logLine(message);
  return 1;
}

// Checks the token passwords the server needs; they are wiped from memory
// once counted, as the stand-in has no tokens to open with them.
[[nodiscard]] static std::string takeTokenPasswords(int passwordFd) {
  std::vector<std::string> passwords;
  std::string error = readTokenPasswords(passwordFd, &passwords);
  bool hasPassword = !passwords.empty();
  for (std::string& password : passwords) explicit_bzero(password.data(), password.size());
  if (!error.empty()) return error;
  if (!hasPassword) return "security is on but no token password was given on standard input";
  return "";
}

std::string openErrorLog(const std::string& path) {
  // O_NOFOLLOW and the type check: the logs directory is the account's, and
  // a FIFO must not hold the daemon up.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return "cannot open the error log " + path + ": " + systemErrorText(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "cannot open the error log " + path + ": " + systemErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "cannot open the error log " + path + ": not a regular file";
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0)
    return "cannot open the error log " + path + ": " + systemErrorText(errno);
  isErrorLogOpen = true;
  return "";
}

// The document root as the server uses it: its real path, a directory.
[[nodiscard]] static std::string usableDocRoot(const std::string& configured, std::string* docRoot) {
  char* resolved = ::realpath(configured.c_str(), nullptr);
  if (resolved == nullptr) return "cannot use the document root " + configured + ": " + systemErrorText(errno);
  *docRoot = resolved;
  ::free(resolved);
  struct stat st;
  if (::stat(docRoot->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "cannot use the document root " + configured + ": " + systemErrorText(ENOTDIR);
  return "";
}

// Reads the configuration; as root with the effective ids of the config
// directory's owner, so that a link planted there opens nothing the owner
// could not open itself. Then decides the account to serve as.
[[nodiscard]] static std::string readConfigAs(const std::string& configDir, bool isRoot, StandinConfig* config,
                                              ServerAccount* account) {
  TreeDir dir;
  if (auto err = openConfigDir(configDir, &dir); !err.empty()) return err;
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) return "cannot open the config directory " + configDir + ": " + systemErrorText(errno);
  {
    std::optional<EffectiveIds> ids;
    if (isRoot && st.st_uid != 0) {
      ids.emplace(st.st_uid, st.st_gid);
      if (!ids->isActive()) return ids->error();
    }
    if (auto err = readStandinConfigAt(dir, config); !err.empty()) return err;
  }
  if (!isRoot) return "";
  return chooseServerAccount(st.st_uid, config->user, systemAccountByName, systemAccountByUid, account);
}

// The pid files: the PidLog file, and logs/pid, where the control scripts
// look, when PidLog names another file.
static std::vector<std::string> pidFilesOf(const StandinConfig& config) {
  std::vector<std::string> files{config.pidFile};
  const std::string standard = config.instanceDir + "/logs/pid";
  if (config.pidFile != standard) files.push_back(standard);
  return files;
}

// Tells whoever waits on `readyFd` that the server is up, and lets go of it.
static void reportReady(int readyFd) {
  if (readyFd < 0) return;
  static const char kReady[] = "ready\n";
  (void)!::write(readyFd, kReady, sizeof kReady - 1);
  ::close(readyFd);
}

int runStandin(const StandinOptions& options) {
  // A start script that gave up waiting has closed the readiness pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const bool isRoot = ::geteuid() == 0;
  StandinConfig config;
  ServerAccount account;
  if (auto err = readConfigAs(options.configDir, isRoot, &config, &account); !err.empty()) return failure(err);
  // Blocked from here on, a stop request that arrives while the pid file is
  // written waits for the loop instead of leaving the file behind.
  blockServerSignals();
  // The port is bound while still root, so ports below 1024 work; nothing
  // else is done with root's rights.
  int listenFd = -1;
  if (auto err = listenOnLoopback(config.port, &listenFd); !err.empty()) return failure(err);
  FileDescriptor listener(listenFd);
  if (isRoot) {
    if (auto err = becomeAccount(account); !err.empty()) return failure(err);
  }
  if (!options.errorLog.empty()) {
    if (auto err = openErrorLog(options.errorLog); !err.empty()) return failure(err);
  }
  if (config.isSecure) {
    if (auto err = takeTokenPasswords(options.passwordFd); !err.empty()) return failure(err);
  }
  // Standard input may be a pipe or terminal its writer waits on; the
  // server holds it no longer than needed.
  FileDescriptor devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() >= 0) ::dup2(devNull.get(), STDIN_FILENO);

  std::string docRoot;
  if (auto err = usableDocRoot(config.docRoot, &docRoot); !err.empty()) return failure(err);

  const pid_t pid = ::getpid();
  const std::vector<std::string> pidFiles = pidFilesOf(config);
  for (const std::string& file : pidFiles) {
    if (auto err = writePidFile(file, pid); !err.empty()) {
      for (const std::string& written : pidFiles) removePidFileIfItHolds(written, pid);
      return failure(err);
    }
  }
  logLine("stand-in server (pid " + std::to_string(pid) + ") serving " + docRoot + " on http://127.0.0.1:" +
          std::to_string(config.port) + "/");
  std::fflush(stderr);
  reportReady(options.readyFd);
  // A reload takes a new document root and server name; what the server
  // bound or became at its start (port, account, security) needs a restart.
  auto reload = [&]() -> std::optional<std::string> {
    StandinConfig fresh;
    std::string freshDocRoot;
    std::string err = readStandinConfig(options.configDir, &fresh);
    if (err.empty() && (fresh.port != config.port || fresh.user != config.user || fresh.isSecure != config.isSecure))
      err = "a new port, user or security setting needs a restart";
    if (err.empty()) err = usableDocRoot(fresh.docRoot, &freshDocRoot);
    if (!err.empty()) {
      logLine("configuration not reloaded (" + err + "); serving as before");
      return std::nullopt;
    }
    logLine("configuration reloaded: serving " + freshDocRoot + " on http://127.0.0.1:" + std::to_string(config.port) +
            "/");
    return freshDocRoot;
  };
  serveUntilStopped(listener.get(), docRoot, ServeLimits(), reload);
  for (const std::string& file : pidFiles) removePidFileIfItHolds(file, pid);
  logLine("stopped");
  return 0;
}
