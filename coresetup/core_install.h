#ifndef CORESETUP_CORE_INSTALL_H_
#define CORESETUP_CORE_INSTALL_H_

#include <string>

#include "builder/env.h"
#include "builder/instance_params.h"

// Fills the record from the install cache (componentInfo and installInfo)
// for the administration server, installs the core, then refills it for the
// first HTTP server and creates that instance. Prints and logs its own
// messages; returns 0 on success and 1 on failure. `cachePath` only fills
// the "[%s]" of messages.
int installServerCore(Env& env, InstanceParams& params, const std::string& cachePath);

// True when an IPv4 TCP socket can be bound to the port.
bool findFreePort(Env& env, int port);

// The decimal value of a port text when it is a whole number from 1 to
// 65535, else -1.
int parsePortNumber(const char* text);

#endif  // CORESETUP_CORE_INSTALL_H_
