// start, stop, restart, reload: an instance's own control scripts, run
// through the checked runner startall and the console use, one instance
// after the other, as systemctl runs its verbs.

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/password_prompt.h"
#include "serverroot/control_script.h"

namespace {

// The script behind each verb: reload is the instance's reconfig, which
// tests the configuration before it signals the server, as restart does.
const char* scriptOf(const std::string& verb) {
  if (verb == "start" || verb == "stop" || verb == "restart") return verb.c_str();
  if (verb == "reload") return "reconfig";
  return nullptr;
}

// Runs the script of `verb` of `info`, its output collected and then shown
// through our escaping output: what the server says may quote its
// account's files. A server whose security is on gets its token password
// from ctl.in (asked for without echo on a terminal) when it starts.
Status runInstanceVerb(const Ctl& ctl, const InstanceInfo& info, const std::string& verb) {
  const char* script = scriptOf(verb);
  if (script == nullptr) return Status::failure(EINVAL, "no control script for " + verb);
  std::string password;
  const char* passwords[] = {nullptr};
  std::span<const char* const> given;
  if (info.isSecure && (verb == "start" || verb == "restart")) {
    if (Status status = readPassword(ctl.in, ctl.err, "Token password: ", &password); !status.ok()) return status;
    passwords[0] = password.c_str();
    given = passwords;
  }
  std::string output;
  Status status = runControlScriptCollected(info.dir, script, given, &output);
  std::fputs(output.c_str(), ctl.out);
  std::fflush(ctl.out);
  return status;
}

int runVerb(const Ctl& ctl, const std::string& verb, const std::vector<std::string>& args) {
  std::vector<std::string> ids;
  for (const std::string& arg : args) {
    if (arg.starts_with("-")) return usageError(ctl, verb, "unknown option " + arg);
    ids.push_back(instanceId(arg));
  }
  if (ids.empty()) return usageError(ctl, verb, verb + " takes at least one instance");
  std::vector<InstanceInfo> instances;
  for (const std::string& id : ids) {
    InstanceInfo info;
    if (Status status = findInstance(ctl.root, id, &info); !status.ok()) return fail(ctl, status.message);
    instances.push_back(info);
  }
  int exitStatus = kExitDone;
  for (const InstanceInfo& info : instances) {
    if (Status status = runInstanceVerb(ctl, info, verb); !status.ok()) {
      fail(ctl, info.id + ": " + verb + " failed: " + status.message);
      exitStatus = kExitFailed;
    }
  }
  return exitStatus;
}

}  // namespace

int startCommand(const Ctl& ctl, const std::vector<std::string>& args) { return runVerb(ctl, "start", args); }
int stopCommand(const Ctl& ctl, const std::vector<std::string>& args) { return runVerb(ctl, "stop", args); }
int restartCommand(const Ctl& ctl, const std::vector<std::string>& args) { return runVerb(ctl, "restart", args); }
int reloadCommand(const Ctl& ctl, const std::vector<std::string>& args) { return runVerb(ctl, "reload", args); }
