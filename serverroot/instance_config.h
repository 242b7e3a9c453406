#ifndef SERVERROOT_INSTANCE_CONFIG_H_
#define SERVERROOT_INSTANCE_CONFIG_H_

// What an instance's configuration says, judged once for every program that
// acts on it: the daemon serves by it, startall starts by it, larkinctl and
// the console show and check it. A value one of them would refuse, all of
// them refuse.
//
// tessel.conf is read in the syntax of base/directive_lines.h (a carriage
// return is a blank, so "Security\ron" is Security on); each line must be a
// directive (serverroot/directive_file.h: a key of letters, digits, '_' and
// '-'; an Init line's parameters well formed). Keys match ignoring letter
// case and the last line of a key counts. Security must be on or off
// in any letter case; PidLog must name a file; a relative PidLog is taken
// from the instance directory; no PidLog means logs/pid.
//
// server.xml: the first LS element's port attribute is the port (1..65535);
// the PROPERTY named docroot directly inside the first VS element is the
// document root.
//
// Error convention: the parsers return a Status (base/status.h) with code
// EINVAL and one line naming the file and the fault; the fields the file did
// not get to are left as they were.

#include <string>
#include <string_view>

#include "base/status.h"

struct InstanceConfig {
  int port = 0;            // server.xml LS port
  std::string docRoot;     // server.xml VS docroot property
  std::string serverName;  // tessel.conf ServerName
  std::string user;        // tessel.conf User; empty when it names none
  bool isSecure = false;   // tessel.conf Security on
  std::string pidLog;      // tessel.conf PidLog as written; empty when it names none
};

// `path` only names the file in messages.
[[nodiscard]] Status parseServerXml(std::string_view text, const std::string& path,
                                    InstanceConfig* config);
[[nodiscard]] Status parseTesselConf(std::string_view text, const std::string& path,
                                     InstanceConfig* config);

// The pid file of the instance at `instanceDir` configured with `pidLog`
// (InstanceConfig::pidLog): absolute, or logs/pid of the instance.
std::string pidFilePath(const std::string& instanceDir, std::string_view pidLog);

#endif  // SERVERROOT_INSTANCE_CONFIG_H_
