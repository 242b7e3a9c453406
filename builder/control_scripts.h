#ifndef BUILDER_CONTROL_SCRIPTS_H_
#define BUILDER_CONTROL_SCRIPTS_H_

// The scripts an instance is operated with (start, stop, restart, rotate,
// reconfig; startconsole for the administration server) and the boot script
// that starts the administration server at boot, with its run-level links.
// System locations (/etc/...) are reached through Env::systemPath().

#include <functional>
#include <string>
#include <vector>

#include "builder/env.h"
#include "builder/instance_params.h"

// Runs the product's mkscript for start, stop, restart and rotate (stopping
// at the first non-zero exit with "Problem creating <inst>/<script>"), then
// writes startconsole in the server root (administration server) or reconfig
// in the instance directory (other instances), both mode 0755. Every value
// put on a command line is quoted for the shell.
[[nodiscard]] std::string createControlScripts(Env& env, const InstanceParams& params);

// The names of the scripts createControlScripts makes in the instance
// directory: start, stop, restart, rotate, and reconfig for an instance that
// is not the administration server.
std::vector<std::string> controlScriptNames(const InstanceParams& params);

// When running as root, gives the instance directory and its control
// scripts to root:root with mode 0755: root runs the scripts, so the server
// account must neither edit them nor swap them for its own. Links are never
// followed, a missing script is skipped, and a script that is not a regular
// file is an error ("Could not secure <path> (...)"). Nothing, and success, when not running as root.
[[nodiscard]] std::string secureControlScripts(Env& env, const InstanceParams& params);

// When bootScript is "yes" (any case) on a Red Hat or SuSE system, expands
// the distribution's boot-script template into the first free
// /etc/init.d/webserverNN and links it from the run-level directories.
// Failing those, on a host booted with systemd, installs and enables a
// systemd unit instead (installSystemdUnit). Nothing, and success, when no
// boot script is asked for. `*note` (never null) receives one line for the
// operator when there is something to tell: the systemd unit installed, or
// that this system offers none of the three ways and nothing was installed;
// it is left alone otherwise.
[[nodiscard]] std::string installBootScript(Env& env, const InstanceParams& params,
                                            std::string* note);

// The first "webserver%02d" (1 to 999) for which `isFree` holds: the names
// init scripts and systemd units share. Empty when every number is taken.
std::string firstFreeBootScriptName(const std::function<bool(const std::string& name)>& isFree);

// Finds the first "webserver%02d" (1 to 999) that does not exist in
// /etc/init.d. Returns 0 and sets *name, or -1 when name is null or every
// number is taken. A path that cannot be examined for another reason than
// its absence counts as taken.
int findFreeBootScriptName(Env& env, std::string* name);

// Records "<directory>/<scriptName>" in <serverRoot>/setup/.bootscripts and
// creates the K05 links (rc0, rc1, rc2, rc6) and S75 links (rc3, rc5) under
// /etc/rc.d to ../../init.d/<scriptName>, each appended to the list once made.
// Stops at the first failure.
[[nodiscard]] std::string create_bootscript_links(Env& env, const std::string& directory,
                                                  const std::string& scriptName,
                                                  const std::string& serverRoot);

#endif  // BUILDER_CONTROL_SCRIPTS_H_
