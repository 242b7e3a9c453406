#ifndef LARKINCTL_INSTANCES_H_
#define LARKINCTL_INSTANCES_H_

// The instances of a server root as larkinctl and the console show them. The
// list, the whole test, the configuration's judgement and the running test
// are the server-root layer's (serverroot/), which startall and the daemon
// use too, so what is shown is what they act on. An instance's files are
// read as the accounts that own them, all at once (larkinctl/account_reads.h).
//
// Error convention: a Status (base/status.h); what an instance's files say
// is wrong is not a failure but its `problem`.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "larkinctl/account_reads.h"
#include "serverroot/layout.h"

// How much of the end of logs/errors is read.
inline constexpr size_t kErrorLogTailBytes = 64 * 1024;

struct InstanceInfo {
  std::string id;          // the directory name, "https-www"
  std::string dir;         // its path
  bool isAdmin = false;    // the administration server, which startall does not start
  std::string serverName;  // tessel.conf ServerName
  int port = 0;            // server.xml, 0 when unreadable
  std::string user;        // tessel.conf User
  std::string docRoot;     // server.xml
  bool isSecure = false;   // tessel.conf Security on
  bool isRunning = false;  // the pid file names the instance's own daemon
  pid_t pid = 0;           // the recorded pid, when running
  std::string pidFile;     // tessel.conf PidLog, resolved
  // Running, and a file the server reads at start (server.xml, tessel.conf,
  // obj.conf, mime.types) changed after it wrote its pid file.
  bool isRestartPending = false;
  // Empty when the instance is whole (serverroot/instance_list.h) and
  // server.xml and tessel.conf read; otherwise the first problem.
  std::string problem;
  // logs/errors, its last kErrorLogTailBytes, when asked for.
  FileRead errorLog;
  bool isWhole() const { return problem.empty(); }
};

// What listInstances() gives.
struct ListOptions {
  bool shouldReadErrorLog = false;   // each instance with the end of its error log
  bool includesAdminServer = false;  // the administration server too, marked isAdmin
};

// Every instance directory of the server root, whole or not, in name order;
// the administration server only when asked for. Fails as listInstanceDirs()
// does.
[[nodiscard]] Status listInstances(const std::string& root, std::vector<InstanceInfo>* list,
                                   const ListOptions& options = {});

// The instance `id`, the administration server among them, as
// listInstances() gives it; ENOENT and "no instance ID in ROOT" when the
// server root has no such instance.
[[nodiscard]] Status findInstance(const std::string& root, const std::string& id,
                                       InstanceInfo* info, bool shouldReadErrorLog = false);

// The end of an error log as it is shown.
struct ErrorLogTail {
  std::vector<std::string> lines;  // oldest first
  std::string note;                // why lines are missing, when some are
};

// The last `count` lines of `log` (none when it is missing). Of a log read
// only in part, the line cut at the start of what was read is left out, and
// the note says how much was read when fewer than `count` whole lines were
// in it; a log that could not be read is only a note.
ErrorLogTail errorLogTail(const FileRead& log, size_t count);

#endif  // LARKINCTL_INSTANCES_H_
