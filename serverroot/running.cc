#include "serverroot/running.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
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

// Inodes of the sockets listening on `port` in one /proc/net table. Each row
// reads "sl local_address rem_address st ... inode"; the local address is
// HEX_IP:HEX_PORT, state 0A is LISTEN, the inode is the tenth field.
void addListeningInodes(const char* table, int port, std::set<std::string>* inodes) {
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
    if (colon == std::string::npos || state != "0A") continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes->insert(inode);
  }
}

pid_t pidHoldingSocket(const std::set<std::string>& inodes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (const struct dirent* entry = ::readdir(proc)) {
    if (found != 0) break;
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const struct dirent* fd = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[") && inodes.count(link.substr(8, link.size() - 9)) > 0) {
        found = static_cast<pid_t>(std::stol(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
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

bool isListeningOnLoopback(int port) {
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.isOpen()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

PortOwner listeningPortOwner(int port) {
  std::set<std::string> inodes;
  addListeningInodes("/proc/net/tcp", port, &inodes);
  addListeningInodes("/proc/net/tcp6", port, &inodes);
  inodes.erase("0");
  PortOwner owner;
  if (inodes.empty()) return owner;
  owner.pid = pidHoldingSocket(inodes);
  if (owner.pid != 0) {
    std::string comm;
    if (readProcFile(owner.pid, "comm", &comm)) owner.command = comm.substr(0, comm.find('\n'));
    owner.arguments = argumentsOf(owner.pid);
  }
  return owner;
}
