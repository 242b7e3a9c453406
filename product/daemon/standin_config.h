#ifndef PRODUCT_DAEMON_STANDIN_CONFIG_H_
#define PRODUCT_DAEMON_STANDIN_CONFIG_H_

// What the stand-in daemon reads before it serves: an instance's server.xml
// and tessel.conf, and the token passwords on its standard input. Functions
// return an error text, empty on success.

#include <string>
#include <string_view>
#include <vector>

#include "serverroot/instance_config.h"
#include "tree/tree_dir.h"

// What the stand-in takes from an instance's configuration: the values the
// server-root layer judges (serverroot/instance_config.h), and where they
// put the instance and its pid file.
struct StandinConfig : InstanceConfig {
  std::string pidFile;      // pidLog resolved: absolute
  std::string instanceDir;  // the config directory's parent
};

// Opens the config directory itself, never through a link at its path, as
// a tree of the tree layer. Returns empty or "cannot open the config
// directory <path>: <reason>".
[[nodiscard]] std::string openConfigDir(const std::string& configDir, TreeDir* dir);

// Reads <configDir>/server.xml and <configDir>/tessel.conf into `config`,
// judged as every program judges them. A file that is a link, not a regular
// one or over 1 MiB is refused.
// Returns empty on success, else one line naming the file and the fault
// ("cannot read <path>: <reason>", "<path>: no port ...", ...).
[[nodiscard]] std::string readStandinConfig(const std::string& configDir, StandinConfig* config);
// The same, for a directory opened by openConfigDir.
[[nodiscard]] std::string readStandinConfigAt(const TreeDir& dir, StandinConfig* config);

// Reads token passwords from `fd`, one per line, until end of file; a
// trailing "\r" is dropped and empty lines are not passwords. More than
// 64 KiB of input is refused. The passwords are never part of a message.
[[nodiscard]] std::string readTokenPasswords(int fd, std::vector<std::string>* passwords);

#endif  // PRODUCT_DAEMON_STANDIN_CONFIG_H_
