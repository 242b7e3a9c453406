#ifndef PRODUCT_DAEMON_STANDIN_SERVER_H_
#define PRODUCT_DAEMON_STANDIN_SERVER_H_

// A stand-in for the product's server daemon lanternd-wdog. The real daemon
// is a separate product that this system only configures and starts; the
// stand-in lets a server root built here be started and answered for real.
// It reads the few settings it needs from an instance's config directory,
// serves static files from the document root over HTTP/1.0 on 127.0.0.1
// (never on any other interface), records its pid where tessel.conf says,
// and ends on SIGTERM or SIGINT. Started by root, it binds its port and then
// serves as the account tessel.conf names (see server_account.h).

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product/daemon/http_exchange.h"
#include "product/daemon/standin_config.h"

// Opens a TCP socket listening on 127.0.0.1:`port` (close-on-exec,
// non-blocking) into `fd`. Returns empty or "cannot listen on ...: <reason>".
[[nodiscard]] std::string listenOnLoopback(int port, int* fd);

// Writes "<pid>\n" to a fresh temporary file beside `path` and renames it
// over `path`, so a reader sees either the old or the complete new content
// and a link at `path` is replaced, never followed.
[[nodiscard]] std::string writePidFile(const std::string& path, pid_t pid);

// Removes the file at `path` when it holds exactly `pid`; leaves it
// otherwise (a later server may have taken it over).
void removePidFileIfItHolds(const std::string& path, pid_t pid);

// Limits of the connection loop.
struct ServeLimits {
  int connectionMillis = 10000;   // time a client has to send its request and take the answer
  size_t maxHeadBytes = 8192;     // longer request heads are answered with 400
  size_t maxConnections = 4096;   // clients held at once; the oldest still sending makes room
};

// What a reload request gives: the document root to serve new connections
// from, or nullopt to go on as before (having said why).
using DocRootReloader = std::function<std::optional<std::string>()>;

// Serves connections on the listening socket until SIGTERM or SIGINT
// arrives: one thread and epoll, every socket non-blocking, so an idle
// client costs a descriptor and no thread, and a thousand of them hold up
// nobody. Each client has its own deadline (limits.connectionMillis) to
// send its request and take the answer, and is dropped when it passes; at
// limits.maxConnections the oldest client still sending its request is
// dropped to make room. A stop drops every connection at once. SIGHUP asks
// `reload` for a new document root (reconfig), which serves the clients
// that come after it; SIGUSR1 (log rotation of the real daemon) is logged
// and otherwise ignored. Requires that the caller has blocked SIGTERM,
// SIGINT, SIGHUP and SIGUSR1 (blockServerSignals); they are taken only
// while the loop waits. Without `reload`, a reload request is only
// answered in the log.
void serveUntilStopped(int listenFd, const std::string& docRoot, const ServeLimits& limits,
                       const DocRootReloader& reload = {});

// Blocks the signals serveUntilStopped waits for and installs its handlers.
void blockServerSignals();

// The time that begins each line the daemon writes to its error log, in
// local time as the product's logs have it: "[14/Dec/2026:18:45:58 +0000] ".
// Lines written before the log is open (to the starter's standard error)
// carry none. Empty when the time cannot be converted.
std::string errorLogTime(std::time_t when);

// Appends standard output and standard error to the regular file at `path`
// (created 0644 under the umask; a link or any other type is refused).
[[nodiscard]] std::string openErrorLog(const std::string& path);

// How the daemon was started.
struct StandinOptions {
  std::string configDir;  // -d: the instance's config directory
  int passwordFd = 0;     // where token passwords come from
  std::string errorLog;   // -l: the error log to append to; empty keeps standard error
  int readyFd = -1;       // -r: gets "ready\n" and is closed once the server serves
};

// The whole daemon: reads the configuration (as root, with the ids of the
// config directory's owner) and decides the account, listens, becomes the
// account when started by root, opens the error log, reads the token
// passwords when security is on (then points standard input at /dev/null),
// writes the pid files (PidLog, and logs/pid when PidLog names another
// file), reports ready, serves until stopped and removes the pid files.
// Errors go to standard error as one line "lanternd-wdog: ..." (before the
// error log is open, to the original one). Returns the exit status: 0 after
// a stop, 1 on error.
int runStandin(const StandinOptions& options);

#endif  // PRODUCT_DAEMON_STANDIN_SERVER_H_
