#ifndef LARKINCTL_PORT_PROBE_H_
#define LARKINCTL_PORT_PROBE_H_

// Who is on a TCP port of this host.
//
// Error convention: a probe does not fail; what it cannot look at counts as
// nothing found (false, pid 0), and the caller words that.

#include <sys/types.h>

#include <string>
#include <vector>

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

#endif  // LARKINCTL_PORT_PROBE_H_
