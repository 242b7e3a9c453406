#ifndef BUILDER_INSTANCE_CREATION_H_
#define BUILDER_INSTANCE_CREATION_H_

// The two sequences that turn a filled InstanceParams record into files:
// one server instance, and the server core (the administration server plus
// what the whole server root shares). Each returns the first failing step's
// text unchanged, or an empty text; nothing is undone after a failure.

#include <functional>
#include <string>
#include <vector>

#include "builder/env.h"
#include "builder/instance_staging.h"
#include "builder/instance_params.h"

// Checks made before anything is created: the server id, the server account,
// that the instance does not exist yet, and an absolute document root.
[[nodiscard]] std::string validateInstance(Env& env, const InstanceParams& params);

// Creates the instance directory (0755) with config (0700), conf_bk (0700)
// and logs (0755).
[[nodiscard]] std::string createInstanceDirs(Env& env, const InstanceParams& params);

// What one createInstance run did besides its result.
struct InstanceBuild {
  // Trees of the same identifier that killed runs had left and this run
  // removed (their paths), for the operator to hear of.
  std::vector<std::string> removedLeftovers;
  // The tree this run built, when the creation failed after making it; the
  // caller moves it aside or leaves it for the next run to remove. Empty
  // when this run made nothing, or removed what it made.
  std::string failedTree;
  // Held on the tree this run builds from its creation on; keep it for the
  // run's life so that no other run takes the tree for a leftover.
  DirectoryLock treeLock;
};

// Creates the instance params.serverId: directories, control scripts, every
// configuration file with its first backup copy and the catalogue, modes
// 0600/0700 under config and conf_bk, and hands the tree to serverUser when
// running as root. An ordinary instance needs an installed core.
//
// The tree is built under stagingDirName() in the instances root and moved
// to its final name with one rename that replaces nothing, so the instance
// appears whole or not at all; every file names the final path. When
// another run made the instance meanwhile, the result is the "already
// exists" text and this run removes only its own tree.
//
// `completeTree`, when given, runs last before the move with the Env that
// reaches the tree under construction, so that what it writes into the
// instance appears with it; its error text ends the creation like any step's.
[[nodiscard]] std::string createInstance(
    Env& env, const InstanceParams& params, InstanceBuild* build,
    const std::function<std::string(Env&)>& completeTree = nullptr);
// As above, for callers that need nothing but the result: a failed tree is
// left under its private name for the next run to remove.
[[nodiscard]] std::string createInstance(Env& env, const InstanceParams& params);

// Installs the server core once per server root: the administration server
// through createInstance (isAdminServer set meanwhile) together with the
// shared files, which are written before the administration server is moved
// into place so that it appears with its password file (and root's copy of
// it for the console host, setup/console/admpw) and the rest, then
// packages "snmp" then "webcore" in installed.pkg, and the boot script.
// Does nothing when the registry already shows the core. An administration
// server that is whole while the core is not registered was made by a run
// that ended before registering it: it is kept and the rest is completed.
// The shared steps run under the instances root's lock. `*bootNote` (never
// null) receives installBootScript's line for the operator, if any;
// `build`, when given, receives the administration server's InstanceBuild.
[[nodiscard]] std::string installCore(Env& env, InstanceParams& params, std::string* bootNote,
                                      InstanceBuild* build = nullptr);

// Runs the product's mkindex (and confupgrade with runUpgrade) scripts, then
// rewrites the registry's descriptive lines. Exit statuses are ignored;
// always returns 0.
int runPostInstallScripts(Env& env, InstanceParams& params);

// Runs the product's langinstall for defaultLanguage; always returns 0.
int runLanguageInstall(Env& env, const InstanceParams& params);

#endif  // BUILDER_INSTANCE_CREATION_H_
