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
// case and the last line of a key counts. The keys are those the builder
// writes, each with its value:
//   Security, DNS                 on or off, in any letter case
//   RqThrottle, RqThrottleMin,
//   ThreadIncrement, StackSize    a whole number (decimal digits)
//   PidLog                        a file; relative: from the instance
//                                 directory; none: logs/pid
//   TarnicRoot, ServerID,
//   AdminUsers, TempDir,
//   DefaultLanguage               some text
//   ServerName                    the server's name; may be empty
//   User                          the server account; may be empty (then
//                                 the config directory's owner serves)
//   Init                          parameters, fn= naming a function
// Any other key is refused.
//
// server.xml: the first LS element's port attribute is the port (1..65535);
// the PROPERTY named docroot directly inside the first VS element is the
// document root. The server's name is written three times: tessel.conf's
// ServerName, the first LS element's servername and the first VS element's
// urlhosts (a list of host names separated by blanks).
//
// Error convention: the parsers return a Status (base/status.h) with code
// EINVAL and one line naming the file and the fault; the fields the file did
// not get to are left as they were.

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct InstanceConfig {
  int port = 0;            // server.xml LS port
  std::string docRoot;     // server.xml VS docroot property
  std::string serverName;  // tessel.conf ServerName
  std::string user;        // tessel.conf User; empty when it names none
  bool isSecure = false;   // tessel.conf Security on
  std::string pidLog;      // tessel.conf PidLog as written; empty when it names none
  std::string listenerName;  // server.xml LS servername; empty when it has none
  std::string urlHosts;      // server.xml VS urlhosts; empty when it has none
};

// Where a value stands in a file's text: `length` bytes from `offset`; for
// an XML attribute, the bytes between its quotes (`quote`).
struct ValueSpan {
  size_t offset = std::string_view::npos;  // npos: the file does not give it
  size_t length = 0;
  char quote = '"';
  bool isFound() const { return offset != std::string_view::npos; }
};

// Where server.xml gives the values parseServerXml reads.
struct ServerXmlSpans {
  ValueSpan port;          // the first LS element's port
  ValueSpan listenerName;  // its servername
  ValueSpan urlHosts;      // the first VS element's urlhosts
  ValueSpan docRoot;       // the value of its docroot PROPERTY
};

// `path` only names the file in messages. parseTesselConf stops at the first
// line it refuses. parseServerXml also says where the values stand, when
// `spans` is given.
[[nodiscard]] Status parseTesselConf(std::string_view text, const std::string& path,
                                     InstanceConfig* config);
[[nodiscard]] Status parseServerXml(std::string_view text, const std::string& path,
                                    InstanceConfig* config, ServerXmlSpans* spans = nullptr);

// The reason `value` cannot go into a configuration file, or empty when it
// can: a line break or other control character would start a new line of
// tessel.conf, and < > & " would change the markup of server.xml.
[[nodiscard]] std::string unacceptableValueReason(std::string_view value);

// The instances of the server root `root`, the administration server
// included, whose server.xml configures `port`, in name order. Each
// server.xml is read through the tree layer (no link followed); an instance
// whose file cannot be read or judged is left out.
std::vector<std::string> instancesConfiguredOnPort(const std::string& root, int port);

// Every line of the tessel.conf `text` that parseTesselConf would refuse, one
// message each, in the order of the lines (the first is the message
// parseTesselConf gives); empty when it is accepted.
std::vector<std::string> tesselConfProblems(std::string_view text, const std::string& path);

// Whether the copies of the server's name agree, in a configuration read
// from both files: the names given (an empty one is not given) are the same
// ignoring letter case, and urlhosts holds that name among its hosts.
// Returns empty, or "server names disagree: tessel.conf ServerName [A],
// server.xml LS servername [B], VS urlhosts [C]".
std::string serverNamesProblem(const InstanceConfig& config);

// The pid file of the instance at `instanceDir` configured with `pidLog`
// (InstanceConfig::pidLog): absolute, or logs/pid of the instance.
std::string pidFilePath(const std::string& instanceDir, std::string_view pidLog);

#endif  // SERVERROOT_INSTANCE_CONFIG_H_
