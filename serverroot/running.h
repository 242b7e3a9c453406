#ifndef SERVERROOT_RUNNING_H_
#define SERVERROOT_RUNNING_H_

// Whether an instance runs: its pid file (InstanceConfig::pidLog) names, in
// decimal, a process that exists (kill(pid, 0) succeeds, or fails with EPERM
// because it belongs to another account), is not a zombie, and has the
// argument "<instance>/config" on its command line, which the start script
// gives the daemon. A stale pid file that now names some other program
// therefore does not count.
//
// And who holds a TCP port: the listening sockets /proc/net/tcp{,6} shows
// (state LISTEN only: a connection in TIME-WAIT holds nobody's port) and
// the processes whose descriptors lead to them, as far as this process may
// look into /proc/PID/fd; another account's processes are hidden from one
// that is not root.
//
// Error convention: these are answers, not operations; what cannot be
// looked at counts as nothing found (0, false, kHidden), and the caller
// words that.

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

// What this process can see of a listening TCP socket.
enum class PortHolding {
  kNone,     // no socket listens on the port
  kVisible,  // a socket listens, held by `pid`
  kHidden,   // a socket listens, but no process this account may look into holds it
};

// A listening TCP socket and the process holding it.
struct PortOwner {
  PortHolding holding = PortHolding::kNone;
  uid_t socketUid = 0;  // the account that made the socket (not kNone)
  pid_t pid = 0;        // kVisible only
  std::string command;  // kVisible: its /proc/PID/comm, without the line feed
  std::vector<std::string> arguments;  // kVisible: its /proc/PID/cmdline, program first
};

// One entry per socket listening on `port` (IPv4 or IPv6, any address), in
// the order of /proc/net/tcp then tcp6; empty when nothing listens there.
std::vector<PortOwner> listeningPortOwners(int port);

// How a port stands for one instance.
enum class PortUse {
  kFree,     // nothing listens on it
  kOwn,      // the instance's own server listens on it
  kTaken,    // another process listens on it
  kUnknown,  // a hidden socket may be the own server's: cannot tell, not permitted
};

struct PortState {
  PortUse use = PortUse::kFree;
  // kTaken: the other process's socket; kUnknown: the socket that cannot be told.
  PortOwner holder;
};

// Judges `owners` (listeningPortOwners of one port) for the instance at
// `instanceDir`, whose own server runs as `serverPid` (0 when it does not
// run). A visible holder is the own server when isInstanceProcess() says
// so. A hidden one is another process unless the own server runs and the
// socket is root's or the server's account's (it binds as root, or as the
// account it runs as): that cannot be told apart from the own server.
// Any own socket makes the port the instance's; otherwise any other
// process's makes it taken.
PortState judgedPort(const std::vector<PortOwner>& owners, const std::string& instanceDir,
                     pid_t serverPid);

// The process holding a port, as the tools name it: "process 123 (nginx)",
// or "a process this account cannot see (uid 0)".
std::string portHolderText(const PortOwner& holder);

#endif  // SERVERROOT_RUNNING_H_
