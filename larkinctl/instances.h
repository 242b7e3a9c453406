#ifndef LARKINCTL_INSTANCES_H_
#define LARKINCTL_INSTANCES_H_

// The instances of a server root as larkinctl shows them. The list and the
// running test are those of startall (the server library's make_conflist
// and is_server_running); port, document root, PidLog and Security are parsed
// by the daemon's own parsers, so what is shown is what the server would use.
// An instance's files are read as the accounts that own them, all at once
// (larkinctl/account_reads.h).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "larkinctl/account_reads.h"

inline constexpr std::string_view kAdminServerId = "https-admserv";

// The files the builder makes in every HTTP instance, relative to it.
const std::vector<std::string>& instanceFiles();

// How much of the end of logs/errors is read.
inline constexpr size_t kErrorLogTailBytes = 64 * 1024;

struct InstanceInfo {
  std::string id;          // the directory name, "https-www"
  std::string dir;         // its path
  std::string serverName;  // tessel.conf ServerName
  int port = 0;            // server.xml, 0 when unreadable
  std::string user;        // tessel.conf User
  std::string docRoot;     // server.xml
  bool isSecure = false;   // tessel.conf Security on
  bool isRunning = false;  // startall's test
  pid_t pid = 0;           // the recorded pid, when running
  std::string pidFile;     // tessel.conf PidLog, resolved
  // Empty when every file of instanceFiles() is there and server.xml and
  // tessel.conf read; otherwise the first problem.
  std::string problem;
  // logs/errors, its last kErrorLogTailBytes, when asked for.
  FileRead errorLog;
  bool isWhole() const { return problem.empty(); }
};

// "www" and "https-www" both name the instance "https-www".
std::string instanceId(std::string_view name);

// True for an instance directory name: "https-" and more, without '/'; a
// name given on the command line is used in paths only when it is one.
bool isInstanceName(std::string_view id);

// The instances startall would start, in name order (the administration
// server is not among them); with `shouldReadErrorLog`, each with the end of
// its error log.
[[nodiscard]] std::string listInstances(const std::string& root, std::vector<InstanceInfo>* list,
                                        bool shouldReadErrorLog = false);

// The instance `id`, as listInstances() gives it; an error text when the
// server root has no such instance.
[[nodiscard]] std::string findInstance(const std::string& root, const std::string& id,
                                       InstanceInfo* info, bool shouldReadErrorLog = false);

#endif  // LARKINCTL_INSTANCES_H_
