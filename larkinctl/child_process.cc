/*
 * Runs a helper program through runProcess(), searching PATH and sending its output to the
 * caller's descriptor. It turns the ProcessResult into the exit status, or into -1 with a message
 * naming argv[0].
 */
#include "larkinctl/child_process.h"

#include "base/error_text.h"
#include "base/process.h"

int runWithoutShell(const std::vector<std::string>& argv, int outFd, std::string* err, int errFd) {
  ProgramLaunch launch;
  launch.argv = argv;
  launch.searchPath = true;
  launch.stdoutFd = outFd;
  launch.stderrFd = errFd >= 0 ? errFd : kInheritStream;
  const ProcessResult result = runProcess(launch);
  switch (result.failure) {
    case ProcessFailure::kNotStarted:
      *err = "cannot run " + argv[0] + ": " + systemErrorText(result.errorCode);
      return -1;
    case ProcessFailure::kNotWaited:
      *err = "cannot wait for " + argv[0] + ": " + systemErrorText(result.errorCode);
      return -1;
    case ProcessFailure::kNotExecuted:
    case ProcessFailure::kNone:
      break;
  }
  // kNotExecuted, a negative status (no normal exit) and 127 all end here as "did not run to its
  // end". 127 is what the header reads as not found or not executable.
  if (result.failure == ProcessFailure::kNone && result.exitStatus >= 0 && result.exitStatus != 127)
    return result.exitStatus;
  *err = argv[0] + " did not run to its end";
  return -1;
}
