#ifndef CORESETUP_DRIVER_H_
#define CORESETUP_DRIVER_H_

#include <memory>

#include "coresetup/cache_keys.h"

class Env;
class InstallCache;
class InstallLog;

// Process-wide state of coresetup. The names are the ones operators and the
// product's installer know from the install log and the cache keys. Only
// runCoresetup uses them; everything below the entry point takes what it
// needs as arguments.
extern std::unique_ptr<InstallCache> installInfo;    // the whole install cache
extern std::unique_ptr<InstallCache> componentInfo;  // view of the section compName
extern std::unique_ptr<InstallLog> logFile;          // open install log, once known

// File name of the default install log under <server root>/setup.
inline constexpr const char* INSTALL_LOG = "setup.log";
// Package names by slot; the order is the slot order of InstanceParams.
inline constexpr const char* componentNames[] = {"webcore", "jre", "jdk", "snmp", "search"};

// Runs coresetup with its command line on the platform `env` and returns the
// exit status. Every message goes to standard error; only the help and
// version texts (asked for by the sole argument --help, -h or --version) go
// to standard output.
int runCoresetup(Env& env, int argc, char** argv);

#endif  // CORESETUP_DRIVER_H_
