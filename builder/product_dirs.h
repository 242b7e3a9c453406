#ifndef BUILDER_PRODUCT_DIRS_H_
#define BUILDER_PRODUCT_DIRS_H_

// Where a server root keeps what belongs to the product rather than to an
// instance: the templates and data files the builder copies or expands into
// instances, and root's copy of the console password. The one place that
// names these directories; the install rules (product/CMakeLists.txt,
// SETUP_MISC_DIR) lay the templates out there, and scripts/cgi-host.sh
// spells the console password path out once more, being a shell script.

#include <string>
#include <string_view>

#include "builder/instance_params.h"

inline std::string miscDir(const InstanceParams& p) { return p.serverRoot + "/bin/https/install/misc"; }

// A file of that directory.
inline std::string miscPath(const InstanceParams& p, std::string_view name) {
  return miscDir(p) + "/" + std::string(name);
}

// "<serverRoot>/setup/console": root's own directory (0700) for the file the
// console host authenticates against. https-admserv/config belongs to the
// administration server's account, so a file there cannot decide who gets
// into programs that run as root.
inline std::string consolePasswordDir(const std::string& serverRoot) {
  return serverRoot + "/setup/console";
}

// "<serverRoot>/setup/console/admpw": the administrator's admpw line, as
// root's copy (0600).
inline std::string consolePasswordPath(const std::string& serverRoot) {
  return consolePasswordDir(serverRoot) + "/admpw";
}

#endif  // BUILDER_PRODUCT_DIRS_H_
