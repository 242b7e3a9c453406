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

#include <string>
#include <string_view>
#include <vector>

// What the stand-in takes from an instance's configuration.
struct StandinConfig {
  int port = 0;          // the LS element's port in server.xml, 1..65535
  std::string docRoot;   // the VS element's docroot property in server.xml
  std::string pidLog;    // tessel.conf's PidLog; <configDir>/../logs/pid when absent
  bool isSecure = false; // tessel.conf's Security on
  std::string user;      // tessel.conf's User; empty when it names none
  std::string instanceDir;  // the config directory's parent
};

// Opens the config directory itself, never through a link at its path, into
// `fd` (the caller closes it). Returns empty or "cannot open the config
// directory <path>: <reason>".
[[nodiscard]] std::string openConfigDir(const std::string& configDir, int* fd);

// Reads <configDir>/server.xml and <configDir>/tessel.conf into `config`.
// The first LS element gives the port; the PROPERTY named docroot directly
// inside the first VS element gives the document root. Keys of tessel.conf
// match ignoring letter case; the last line of a key counts; a relative
// PidLog is taken from the instance directory (the config directory's
// parent). A file that is not a regular one or is over 1 MiB is refused.
// Returns empty on success, else one line naming the file and the fault
// ("cannot read <path>: <reason>", "<path>: no port ...", ...).
[[nodiscard]] std::string readStandinConfig(const std::string& configDir, StandinConfig* config);
// The same, for a directory opened by openConfigDir; `configDir` names it.
[[nodiscard]] std::string readStandinConfigAt(int dirFd, const std::string& configDir, StandinConfig* config);

// The parts of readStandinConfig for one file's text; `path` only names the
// file in messages. Fields the file does not give are left unchanged.
[[nodiscard]] std::string parseServerXml(std::string_view text, const std::string& path,
                                         StandinConfig* config);
[[nodiscard]] std::string parseTesselConf(std::string_view text, const std::string& path,
                                          StandinConfig* config);

// Reads token passwords from `fd`, one per line, until end of file; a
// trailing "\r" is dropped and empty lines are not passwords. More than
// 64 KiB of input is refused. The passwords are never part of a message.
[[nodiscard]] std::string readTokenPasswords(int fd, std::vector<std::string>* passwords);

// Where a request target leads inside the document root.
struct MappedPath {
  int status = 0;    // 200 when `file` is the regular file to send, else 400, 403 or 404
  std::string file;  // absolute path with every link resolved; set only for 200
};

// Maps a request target ("/a/b.html?q") onto the document root `docRoot`
// (an absolute path without links, as realpath gives it). Percent escapes
// are decoded (a bad escape or an encoded NUL is 400); a ".." segment,
// before or after decoding, is 403; a path that resolves outside the
// document root, through a link or otherwise, is 403; a directory serves its
// index.html; anything missing is 404; what is not a regular file is 403.
MappedPath mapRequestPath(const std::string& docRoot, std::string_view target);

// The Content-Type for a file name, by its extension ignoring letter case:
// html/htm, txt, css, js, png, gif, jpg/jpeg; else application/octet-stream.
std::string contentTypeFor(std::string_view fileName);

// The complete HTTP/1.0 response to a request head (the request line and
// header lines, the empty line optional). GET and HEAD are served from
// `docRoot`; another method is 405, a malformed request line 400. Every
// response carries Content-Length, Content-Type and Connection: close.
std::string respondTo(std::string_view requestHead, const std::string& docRoot);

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
  int connectionMillis = 10000;  // time a client has to send its request and take the answer
  size_t maxHeadBytes = 8192;    // longer request heads are answered with 400
  size_t maxConnections = 32;    // clients served at once; more wait in the listen backlog
};

// Serves connections on the listening socket until SIGTERM or SIGINT
// arrives. Each client is served on a thread of its own with its own
// deadline, at most limits.maxConnections at once, so a slow or idle client
// holds up nobody else. On a stop, connections still open are dropped within
// a tenth of a second and every thread is joined before it returns. SIGHUP
// and SIGUSR1 (reconfiguration and log rotation of the real daemon) are
// logged and otherwise ignored. Requires that the caller has blocked
// SIGTERM, SIGINT, SIGHUP and SIGUSR1 (blockServerSignals); the calling
// thread takes them only while waiting, the serving threads never.
void serveUntilStopped(int listenFd, const std::string& docRoot, const ServeLimits& limits);

// Blocks the signals serveUntilStopped waits for and installs its handlers.
void blockServerSignals();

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
