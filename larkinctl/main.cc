#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "builder/env.h"
#include "larkinctl/larkinctl.h"

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  PosixEnv env;
  Ctl ctl;
  ctl.env = &env;
  ctl.root = n > 0 ? rootOfProgram(std::string(self, static_cast<size_t>(n))) : std::string();
  ctl.isInteractive = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  return runLarkinctl(ctl, std::vector<std::string>(argv + 1, argv + argc));
}
