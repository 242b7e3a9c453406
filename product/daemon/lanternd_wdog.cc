// lanternd-wdog -d CONFIGDIR [-l ERRORLOG] [-r FD]
// lanternd-wdog -w PID SECONDS
//
// A stand-in for the product's server daemon, which is a separate product
// and not built here. It lets `start` and `startall` start a real server
// on a server root made by this system: it serves the instance's document
// root on 127.0.0.1 at the port of its server.xml. See standin_server.h.
//
// With -w it serves nothing: it waits for the process PID to end, for up
// to SECONDS, as `stop` does after its SIGTERM, woken by the end itself
// rather than by polling. Exit status 0 when the process is gone, 1 when it
// still runs at the time-out, 2 on a usage error or a wait that failed.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "product/daemon/standin_server.h"

// A descriptor number above the standard streams that is open, else -1.
static int openDescriptor(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fcntl(fd, F_GETFD) < 0) return -1;
  return fd;
}

static bool parseNumber(std::string_view text, int* number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return ec == std::errc() && end == text.data() + text.size() && *number > 0;
}

// A pidfd becomes readable when its process ends (a zombie has ended):
// no sleep, and no wake-up before that.
static int waitForExit(int pid, int seconds) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH ? 0 : 2;
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n > 0 ? 0 : n == 0 ? 1 : 2;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "-w") {
    int pid = 0;
    int seconds = 0;
    if (argc != 4 || !parseNumber(argv[2], &pid) || !parseNumber(argv[3], &seconds)) {
      std::fprintf(stderr, "usage: lanternd-wdog -w PID SECONDS\n");
      return 2;
    }
    return waitForExit(pid, seconds);
  }
  StandinOptions options;
  options.passwordFd = STDIN_FILENO;
  bool isValid = argc % 2 == 1;
  for (int i = 1; isValid && i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "-d") {
      options.configDir = argv[i + 1];
    } else if (option == "-l") {
      options.errorLog = argv[i + 1];
    } else if (option == "-r") {
      options.readyFd = openDescriptor(argv[i + 1]);
      isValid = options.readyFd >= 0;
    } else {
      isValid = false;
    }
  }
  if (!isValid || options.configDir.empty()) {
    std::fprintf(stderr, "usage: lanternd-wdog -d CONFIGDIR [-l ERRORLOG] [-r FD]\n");
    return 2;
  }
  if (options.readyFd >= 0) ::fcntl(options.readyFd, F_SETFD, FD_CLOEXEC);
  return runStandin(options);
}
