#ifndef SERVERROOT_RUNNING_H_
#define SERVERROOT_RUNNING_H_

// Whether an instance runs: its pid file (InstanceConfig::pidLog) names, in
// decimal, a process that exists (kill(pid, 0) succeeds, or fails with EPERM
// because it belongs to another account), is not a zombie, and has the
// argument "<instance>/config" on its command line, which the start script
// gives the daemon. A stale pid file that now names some other program
// therefore does not count.

#include <sys/types.h>

#include <string>
#include <string_view>

// The most a pid file is read of.
inline constexpr size_t kMaxPidFileBytes = 64;

// The process id on the first line of a pid file's text, blanks around it
// dropped; 0 when that line is not a decimal number.
pid_t recordedPid(std::string_view pidFileText);

// True when `pid` is a live process started for the instance at
// `instanceDir`.
bool isInstanceProcess(pid_t pid, const std::string& instanceDir);

#endif  // SERVERROOT_RUNNING_H_
