#ifndef CORESETUP_CORE_INSTALL_H_
#define CORESETUP_CORE_INSTALL_H_

#include <string>

#include "builder/env.h"
#include "builder/instance_params.h"

class InstallCache;
class InstallLog;

// What the core installation reads and where it reports.
struct CoreInstallInputs {
  InstallCache& general;    // the whole install cache
  InstallCache& component;  // its [WebServer] section
  InstallLog& log;
  std::string cachePath;    // only fills the "[%s]" of messages
};

// Fills the record from the install cache for the administration server,
// installs the core, then refills it for the first HTTP server and creates
// that instance. Prints and logs its own messages; returns 0 on success and
// 1 on failure.
int installServerCore(Env& env, InstanceParams& params, const CoreInstallInputs& in);

// True when an IPv4 TCP socket can be bound to the port.
bool findFreePort(Env& env, int port);

#endif  // CORESETUP_CORE_INSTALL_H_
