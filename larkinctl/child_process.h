#ifndef LARKINCTL_CHILD_PROCESS_H_
#define LARKINCTL_CHILD_PROCESS_H_

// Runs a helper program (diff, tar) without a shell: the argument vector is
// passed as it is, so no value is ever parsed by a shell.

#include <string>
#include <vector>

// Runs argv[0] (searched in PATH) with its standard output on `outFd`,
// standard input on /dev/null and its standard error on `errFd` (ours when
// -1); it inherits no other descriptor of ours (base/process.h). Returns the
// exit status, or -1 with `*err` set when it could not be run (127: not
// found or not executable) or did not exit.
int runWithoutShell(const std::vector<std::string>& argv, int outFd, std::string* err,
                    int errFd = -1);

#endif  // LARKINCTL_CHILD_PROCESS_H_
