// lanternd-wdog -d CONFIGDIR
//
// A stand-in for the product's server daemon, which is a separate product
// and not built here. It lets `start` and `startall` start a real server
// on a server root made by this system: it serves the instance's document
// root on 127.0.0.1 at the port of its server.xml. See standin_server.h.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "product/daemon/standin_server.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-d") {
    std::fprintf(stderr, "usage: lanternd-wdog -d CONFIGDIR\n");
    return 2;
  }
  return runStandin(argv[2], STDIN_FILENO);
}
