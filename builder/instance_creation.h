#ifndef BUILDER_INSTANCE_CREATION_H_
#define BUILDER_INSTANCE_CREATION_H_

// The two sequences that turn a filled InstanceParams record into files:
// one server instance, and the server core (the administration server plus
// what the whole server root shares). Each returns the first failing step's
// text unchanged, or an empty text; nothing is undone after a failure.

#include <string>

#include "builder/env.h"
#include "builder/instance_params.h"

// Checks made before anything is created: the server id, the server account,
// that the instance does not exist yet, and an absolute document root.
[[nodiscard]] std::string validateInstance(Env& env, const InstanceParams& params);

// Creates the instance directory (0755) with config (0700), conf_bk (0700)
// and logs (0755).
[[nodiscard]] std::string createInstanceDirs(Env& env, const InstanceParams& params);

// Creates the instance params.serverId: directories, control scripts, every
// configuration file with its first backup copy and the catalogue, modes
// 0600/0700 under config and conf_bk, and hands the tree to serverUser when
// running as root. An ordinary instance needs an installed core.
[[nodiscard]] std::string createInstance(Env& env, const InstanceParams& params);

// Installs the server core once per server root: the administration server
// through createInstance (isAdminServer set meanwhile), the shared files,
// packages "snmp" then "webcore" in installed.pkg, and the boot script.
// Does nothing when the registry already shows the core. `*bootNote` (never
// null) receives installBootScript's line for the operator, if any.
[[nodiscard]] std::string installCore(Env& env, InstanceParams& params, std::string* bootNote);

// Runs the product's mkindex (and confupgrade with runUpgrade) scripts, then
// rewrites the registry's descriptive lines. Exit statuses are ignored;
// always returns 0.
int runPostInstallScripts(Env& env, InstanceParams& params);

// Runs the product's langinstall for defaultLanguage; always returns 0.
int runLanguageInstall(Env& env, const InstanceParams& params);

#endif  // BUILDER_INSTANCE_CREATION_H_
