#ifndef PRODUCT_DAEMON_STANDIN_CONFIG_H_
#define PRODUCT_DAEMON_STANDIN_CONFIG_H_

// What the stand-in daemon reads before it serves: an instance's server.xml
// and tessel.conf, and the token passwords on its standard input. Functions
// return an error text, empty on success.

#include <string>
#include <string_view>
#include <vector>

// What the stand-in takes from an instance's configuration.
struct StandinConfig {
  int port = 0;          // the LS element's port in server.xml, 1..65535
  std::string docRoot;   // the VS element's docroot property in server.xml
  std::string pidLog;    // tessel.conf's PidLog; <configDir>/../logs/pid when absent
  bool isSecure = false; // tessel.conf's Security on
  std::string user;      // tessel.conf's User; empty when it names none
  std::string instanceDir;  // the config directory's parent
};

// Opens the config directory itself, never through a link at its path, into
// `fd` (the caller closes it). Returns empty or "cannot open the config
// directory <path>: <reason>".
[[nodiscard]] std::string openConfigDir(const std::string& configDir, int* fd);

// Reads <configDir>/server.xml and <configDir>/tessel.conf into `config`.
// The first LS element gives the port; the PROPERTY named docroot directly
// inside the first VS element gives the document root. Keys of tessel.conf
// match ignoring letter case; the last line of a key counts; a relative
// PidLog is taken from the instance directory (the config directory's
// parent). A file that is not a regular one or is over 1 MiB is refused.
// Returns empty on success, else one line naming the file and the fault
// ("cannot read <path>: <reason>", "<path>: no port ...", ...).
[[nodiscard]] std::string readStandinConfig(const std::string& configDir, StandinConfig* config);
// The same, for a directory opened by openConfigDir; `configDir` names it.
[[nodiscard]] std::string readStandinConfigAt(int dirFd, const std::string& configDir, StandinConfig* config);

// The parts of readStandinConfig for one file's text; `path` only names the
// file in messages. Fields the file does not give are left unchanged.
[[nodiscard]] std::string parseServerXml(std::string_view text, const std::string& path,
                                         StandinConfig* config);
[[nodiscard]] std::string parseTesselConf(std::string_view text, const std::string& path,
                                          StandinConfig* config);

// Reads token passwords from `fd`, one per line, until end of file; a
// trailing "\r" is dropped and empty lines are not passwords. More than
// 64 KiB of input is refused. The passwords are never part of a message.
[[nodiscard]] std::string readTokenPasswords(int fd, std::vector<std::string>* passwords);

#endif  // PRODUCT_DAEMON_STANDIN_CONFIG_H_
