#ifndef LARKINCTL_CONTROL_H_
#define LARKINCTL_CONTROL_H_

// Running an instance's control scripts from larkinctl: its start, stop,
// restart and reconfig (the verb "reload"), through the checked runner
// (serverroot/control_script.h), their output on ctl.out.
//
// Error convention: a Status (base/status.h), as runControlScript() gives
// it, or the password prompt's.

#include <string>

#include "base/status.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"

// Runs the script of `verb` (start, stop, restart or reload) of `info`.
// An instance whose security is on gets its token password from ctl.in
// (asked for without echo on a terminal) when it starts.
[[nodiscard]] Status runInstanceVerb(const Ctl& ctl, const InstanceInfo& info, const std::string& verb);

#endif  // LARKINCTL_CONTROL_H_
