#ifndef SERVERROOT_RUNNING_H_
#define SERVERROOT_RUNNING_H_

// Whether an instance runs: its pid file (InstanceConfig::pidLog) names, in
// decimal, a process that exists (kill(pid, 0) succeeds, or fails with EPERM
// because it belongs to another account), is not a zombie, and has the
// argument "<instance>/config" on its command line, which the start script
// gives the daemon. A stale pid file that now names some other program
// therefore does not count.
//
// And who holds a TCP port: the process whose listening socket /proc shows.
//
// Error convention: these are answers, not operations; what cannot be
// looked at counts as nothing found (0, false), and the caller words that.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The most a pid file is read of.
inline constexpr size_t kMaxPidFileBytes = 64;

// The process id on the first line of a pid file's text, blanks around it
// dropped; 0 when that line is not a decimal number.
pid_t recordedPid(std::string_view pidFileText);

// True when `pid` is a live process started for the instance at
// `instanceDir`.
bool isInstanceProcess(pid_t pid, const std::string& instanceDir);

// True when a connection to 127.0.0.1:port is accepted, which is where the
// server daemon listens.
bool isListeningOnLoopback(int port);

// A process holding a listening TCP socket.
struct PortOwner {
  pid_t pid = 0;        // 0 when no process of this host's /proc shows the socket
  std::string command;  // its /proc/PID/comm, without the line feed
  std::vector<std::string> arguments;  // its /proc/PID/cmdline, program first
};

// The process that listens on `port` (IPv4 or IPv6, any address), found
// through /proc/net/tcp{,6} and the socket links under /proc/PID/fd. pid 0
// when none is found (nothing listens, or the owner is not visible).
PortOwner listeningPortOwner(int port);

#endif  // SERVERROOT_RUNNING_H_
