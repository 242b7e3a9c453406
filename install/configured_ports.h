#ifndef INSTALL_CONFIGURED_PORTS_H_
#define INSTALL_CONFIGURED_PORTS_H_

// Which instances of a server root are configured for a port, running or
// not: a new instance on such a port starts only while the other is down.

#include <string>

#include "serverroot/instance_config.h"

// Warns through the server library's report_warning ("Server Port") when
// instances of `root` are configured for the port `portText`; true when it
// warned. A text that is no port gives none (ValidatePort says so).
bool warnAboutConfiguredPort(const std::string& root, const std::string& portText);

#endif  // INSTALL_CONFIGURED_PORTS_H_
