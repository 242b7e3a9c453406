#ifndef SERVERROOT_CONTROL_SCRIPT_H_
#define SERVERROOT_CONTROL_SCRIPT_H_

// The one way our programs run an instance's control scripts (start, stop,
// restart): startall through the server library, and the console.
//
// A script is refused when it or the instance directory is not owned by the
// running account alone (another owner, or writable by group or others), or
// when it is not a regular file: an instance made by an older version handed
// both to the server's account, which could then put its own commands into
// a script root runs. Otherwise it runs directly, without a shell, with the
// token passwords on a pipe to its standard input, one per line (never on a
// command line or in the environment), and its standard output and error on
// one descriptor. It gets our environment except QUERY_STRING, which holds
// the passwords in startall's status-report mode, and the HTTP_* request
// headers, which are the client's and must not reach a long-running server
// (HTTP_PROXY above all). It inherits no other descriptor of ours.
//
// Error convention: a Status (base/status.h). EPERM: the script was not run
// ("not running PATH: REASON"); EIO: it ran and failed ("PATH exited with
// status N", "PATH was ended by signal N"); any other code: it could not be
// run ("cannot run PATH: CALL: REASON").

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

struct ControlScriptRun {
  // Written to the script's standard input, each followed by a line feed;
  // none may hold a line feed.
  std::span<const char* const> passwords;
  // The script's standard output and error: a descriptor, or kInheritStream
  // or kNullStream (base/process.h).
  int output = -1;
  // Put before the reason on the script's standard error when it cannot be
  // executed.
  std::string execFailurePrefix;
};

// Why the running account must not run `script` of the instance at
// `instanceDir`; empty when it may.
std::string unsafeScriptReason(const std::string& instanceDir, const std::string& script);

// Runs the control script `name` of the instance at `instanceDir` and waits
// for it.
[[nodiscard]] Status runControlScript(const std::string& instanceDir, std::string_view name,
                                      const ControlScriptRun& run);

// Runs it as runControlScript() does, its standard output and error
// collected in an anonymous file and handed back in `*output`, as written.
// The daemon that start leaves behind gets that file, never a pipe or a
// terminal of the caller: a server holding a page's response open would
// keep it from ending.
[[nodiscard]] Status runControlScriptCollected(const std::string& instanceDir, std::string_view name,
                                               std::span<const char* const> passwords, std::string* output);

#endif  // SERVERROOT_CONTROL_SCRIPT_H_
