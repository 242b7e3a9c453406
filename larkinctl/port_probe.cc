/*
 * Finds out who is on a TCP port. isListeningOnLoopback only tries a connection to the loopback
 * address. listeningPortOwner reads the kernel's IPv4 and IPv6 TCP tables for sockets listening on
 * the port and collects their inode numbers. It then walks each process's descriptor links until
 * one names such an inode, and reads that process's name and arguments. Anything that cannot be
 * opened or parsed is skipped and counts as not found.
 */
#include "larkinctl/port_probe.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "builder/env.h"

namespace {

// Inodes of the sockets listening on `port` in one /proc/net table. Each row
// reads "sl local_address rem_address st ... inode"; the local address is
// HEX_IP:HEX_PORT, state 0A is LISTEN, the inode is the tenth field.
void addListeningInodes(const char* table, int port, std::set<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  // Skips the table's header row.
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
    // The port is hexadecimal after the last colon, so local 0100007F:1F90 gives 0x1F90 = 8080.
    // rfind also copes with the colon-free hex of an IPv6 address.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes->insert(inode);
  }
}

pid_t pidHoldingSocket(const std::set<std::string>& inodes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (const struct dirent* entry = ::readdir(proc)) {
    // Checked at the top of each pass, so the outer loop stops once the inner loop has found a
    // holder.
    if (found != 0) break;
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const struct dirent* fd = ::readdir(fds)) {
      char target[64];
      // readlink does not end the text with a NUL, so the returned length n builds the string.
      ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      // A socket link reads socket:[INODE]. substr(8, size - 9) drops the 8-byte prefix and the
      // closing bracket, so "socket:[12345]" (14 bytes) yields "12345".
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
  // "0" is discarded before the search, so a row carrying that inode can never be matched.
  inodes.erase("0");
  PortOwner owner;
  if (inodes.empty()) return owner;
  owner.pid = pidHoldingSocket(inodes);
  if (owner.pid != 0) {
    std::ifstream comm("/proc/" + std::to_string(owner.pid) + "/comm");
    std::getline(comm, owner.command);
    std::ifstream cmdline("/proc/" + std::to_string(owner.pid) + "/cmdline");
    // cmdline separates arguments with NUL bytes, so each getline up to a NUL yields one argument.
    for (std::string argument; std::getline(cmdline, argument, '\0');) owner.arguments.push_back(argument);
  }
  return owner;
}
