#ifndef LARKINCTL_LARKINCTL_H_
#define LARKINCTL_LARKINCTL_H_

// The operator command larkinctl: options before the subcommand, the help
// texts, and the dispatch to the subcommands (commands.h).

#include <string>
#include <vector>

#include "larkinctl/commands.h"

// The server root of a program installed as ROOT/bin/https/bin/NAME, from
// the program's own path; empty when the path does not end that way.
std::string rootOfProgram(const std::string& programPath);

// Runs larkinctl with `args` (without the program name). `ctl.root` is used
// when no --root option is given; empty means none is known. Returns the
// exit status.
int runLarkinctl(Ctl ctl, const std::vector<std::string>& args);

#endif  // LARKINCTL_LARKINCTL_H_
