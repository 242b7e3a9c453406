#include "serverroot/running.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/file_io.h"

namespace {

// Enough for /proc/PID/stat, comm and cmdline.
constexpr size_t kMaxProcBytes = 1024 * 1024;

bool readProcFile(pid_t pid, const char* name, std::string* text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return file.isOpen() && readToEnd(file.get(), text, kMaxProcBytes) == 0;
}

bool isLiveProcess(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string stat;
  if (!readProcFile(pid, "stat", &stat)) return false;
  // The command name in parentheses may hold blanks and ')'; the state
  // follows the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The arguments of `pid`'s command line, program first; empty when it
// cannot be read.
std::vector<std::string> argumentsOf(pid_t pid) {
  std::string cmdline;
  std::vector<std::string> arguments;
  if (!readProcFile(pid, "cmdline", &cmdline)) return arguments;
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return arguments;
}

// A socket in state LISTEN, from one row of a /proc/net table.
struct ListeningSocket {
  std::string inode;
  uid_t uid = 0;
};

// The sockets listening on `port` in one /proc/net table. Each row reads
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode";
// the local address is HEX_IP:HEX_PORT and state 0A is LISTEN.
void addListeningSockets(const char* table, int port, std::vector<ListeningSocket>* sockets) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A" || inode == "0") continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    sockets->push_back({inode, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10))});
  }
}

struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

Directory openDirectory(const std::string& path) { return Directory(::opendir(path.c_str())); }

// The socket inode a descriptor link "socket:[INODE]" names; empty for
// anything else.
std::string socketInode(const std::string& fdPath) {
  char target[64];
  ssize_t n = ::readlink(fdPath.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string_view link(target, static_cast<size_t>(n));
  if (!link.starts_with("socket:[") || !link.ends_with(']')) return "";
  return std::string(link.substr(8, link.size() - 9));
}

// A process holding each of `inodes`, by inode, among those whose
// descriptors this process may read.
std::map<std::string, pid_t> socketHolders(const std::set<std::string>& inodes) {
  std::map<std::string, pid_t> holders;
  Directory proc = inodes.empty() ? Directory() : openDirectory("/proc");
  if (proc == nullptr) return holders;
  while (const struct dirent* entry = ::readdir(proc.get())) {
    if (holders.size() == inodes.size()) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    Directory fds = openDirectory(fdDir);
    if (fds == nullptr) continue;
    while (const struct dirent* fd = ::readdir(fds.get())) {
      std::string inode = socketInode(fdDir + "/" + fd->d_name);
      if (!inode.empty() && inodes.count(inode) > 0) holders.emplace(inode, static_cast<pid_t>(std::stol(pid)));
    }
  }
  return holders;
}

// The real, effective, saved and file-system uids of `pid`, from the
// "Uid:" line of /proc/PID/status, which every account may read.
std::vector<uid_t> uidsOf(pid_t pid) {
  std::string status;
  std::vector<uid_t> uids;
  if (!readProcFile(pid, "status", &status)) return uids;
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return uids;
  std::istringstream fields(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  for (uid_t uid; fields >> uid;) uids.push_back(uid);
  return uids;
}

// Whether one socket is the own server's, another process's, or cannot be
// told; see judgedPort().
PortUse useOf(const PortOwner& owner, const std::string& instanceDir, pid_t serverPid) {
  if (owner.holding == PortHolding::kVisible)
    return isInstanceProcess(owner.pid, instanceDir) ? PortUse::kOwn : PortUse::kTaken;
  if (serverPid == 0) return PortUse::kTaken;
  const std::vector<uid_t> uids = uidsOf(serverPid);
  bool isServersAccount = std::find(uids.begin(), uids.end(), owner.socketUid) != uids.end();
  return owner.socketUid == 0 || isServersAccount ? PortUse::kUnknown : PortUse::kTaken;
}

// Which use of a port wins when its sockets differ: the own server's
// listener makes it listening, and any other process's makes it taken.
int precedence(PortUse use) {
  switch (use) {
    case PortUse::kOwn: return 3;
    case PortUse::kTaken: return 2;
    case PortUse::kUnknown: return 1;
    case PortUse::kFree: break;
  }
  return 0;
}

}  // namespace

pid_t recordedPid(std::string_view pidFileText) {
  std::string_view line = pidFileText.substr(0, pidFileText.find('\n'));
  size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return 0;
  line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  if (line.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  pid_t pid = 0;
  if (std::from_chars(line.data(), line.data() + line.size(), pid).ec != std::errc()) return 0;
  return pid;
}

bool isInstanceProcess(pid_t pid, const std::string& instanceDir) {
  if (pid <= 0 || !isLiveProcess(pid)) return false;
  const std::vector<std::string> arguments = argumentsOf(pid);
  return std::find(arguments.begin(), arguments.end(), instanceDir + "/config") != arguments.end();
}

std::vector<PortOwner> listeningPortOwners(int port) {
  std::vector<ListeningSocket> sockets;
  addListeningSockets("/proc/net/tcp", port, &sockets);
  addListeningSockets("/proc/net/tcp6", port, &sockets);
  std::set<std::string> inodes;
  for (const ListeningSocket& socket : sockets) inodes.insert(socket.inode);
  const std::map<std::string, pid_t> holders = socketHolders(inodes);
  std::vector<PortOwner> owners;
  for (const ListeningSocket& socket : sockets) {
    PortOwner owner;
    owner.holding = PortHolding::kHidden;
    owner.socketUid = socket.uid;
    if (auto found = holders.find(socket.inode); found != holders.end()) {
      owner.holding = PortHolding::kVisible;
      owner.pid = found->second;
      std::string comm;
      if (readProcFile(owner.pid, "comm", &comm)) owner.command = comm.substr(0, comm.find('\n'));
      owner.arguments = argumentsOf(owner.pid);
    }
    owners.push_back(std::move(owner));
  }
  return owners;
}

PortState judgedPort(const std::vector<PortOwner>& owners, const std::string& instanceDir, pid_t serverPid) {
  PortState state;
  for (const PortOwner& owner : owners) {
    PortUse use = useOf(owner, instanceDir, serverPid);
    if (precedence(use) > precedence(state.use)) state = {use, owner};
  }
  return state;
}

std::string portHolderText(const PortOwner& holder) {
  if (holder.holding == PortHolding::kVisible)
    return "process " + std::to_string(holder.pid) + " (" + holder.command + ")";
  return "a process this account cannot see (uid " + std::to_string(holder.socketUid) + ")";
}
