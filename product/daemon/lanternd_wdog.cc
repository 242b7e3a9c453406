// lanternd-wdog -d CONFIGDIR [-l ERRORLOG] [-r FD]
// lanternd-wdog -s INSTANCE_DIR SECONDS
//
// A stand-in for the product's server daemon, which is a separate product
// and not built here. It lets `start` and `startall` start a real server
// on a server root made by this system: it serves the instance's document
// root on 127.0.0.1 at the port of its server.xml. See standin_server.h.
//
// With -s it serves nothing: it stops the server of the instance at
// INSTANCE_DIR, waiting up to SECONDS for its end, for the instance's
// `stop` script (see standin_stop.h).

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "product/daemon/standin_server.h"
#include "product/daemon/standin_stop.h"

// A descriptor number above the standard streams that is open, else -1.
static int openDescriptor(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fcntl(fd, F_GETFD) < 0) return -1;
  return fd;
}

// A positive decimal number.
static bool parseNumber(std::string_view text, int* number) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return ec == std::errc() && end == text.data() + text.size() && *number > 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "-s") {
    int seconds = 0;
    if (argc != 4 || argv[2][0] != '/' || !parseNumber(argv[3], &seconds)) {
      std::fprintf(stderr, "usage: lanternd-wdog -s INSTANCE_DIR SECONDS\n");
      return 2;
    }
    return stopServer(argv[2], seconds, stdout, stderr);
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
