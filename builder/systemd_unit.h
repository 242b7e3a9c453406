#ifndef BUILDER_SYSTEMD_UNIT_H_
#define BUILDER_SYSTEMD_UNIT_H_

// Starting the administration server at boot on a host that boots with
// systemd: a service unit under /etc/systemd/system named like the init
// scripts (webserverNN.service), enabled through its multi-user.target.wants
// link. System locations are reached through Env::systemPath().
//
// Errors: an operation that can fail returns its message, empty on success.

#include <string>
#include <string_view>

#include "builder/env.h"
#include "builder/instance_params.h"

// True when /run/systemd/system is a directory: systemd makes it at boot,
// and its presence is how programs tell that systemd is the init system.
bool isSystemdBooted(Env& env);

// The text of a service unit that runs the instance whose directory is
// `instanceDir` through its control scripts: Type=forking with logs/pid as
// the pid file, start and stop, and reconfig for reload when `canReconfigure`
// (the administration server has none). Values are escaped for systemd
// (percent signs doubled, commands quoted for blanks); a path systemd refuses
// to run (a quote, a backslash, a control character) is the caller's to keep
// out.
std::string systemdServiceUnit(std::string_view description, std::string_view instanceDir,
                               bool canReconfigure);

// Writes /etc/systemd/system/webserverNN.service (the first NN free both
// there and in /etc/init.d) for the administration server of params, links
// it from multi-user.target.wants as `systemctl enable` does, and records
// the unit and the link in <serverRoot>/setup/.bootscripts. Then asks a
// running systemd to reload its units. `*note` receives one line for the
// operator saying what was installed and whether systemd already knows it.
// An instance path systemd would refuse is an error before anything is made.
// Stops at the first failure; what was made before stays (and is listed).
[[nodiscard]] std::string installSystemdUnit(Env& env, const InstanceParams& params,
                                             std::string* note);

#endif  // BUILDER_SYSTEMD_UNIT_H_
