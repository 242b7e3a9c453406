#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "builder/env.h"
#include "larkinctl/larkinctl.h"
#include "tree/as_account.h"

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  PosixEnv env;
  Ctl ctl;
  ctl.env = &env;
  ctl.root = n > 0 ? rootOfProgram(std::string(self, static_cast<size_t>(n))) : std::string();
  ctl.isInteractive = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  // Names, comments and file texts come from files server accounts own:
  // nothing they hold may reach root's terminal as a control sequence.
  std::FILE* out = openEscapingStream(stdout);
  std::FILE* err = openEscapingStream(stderr);
  if (out != nullptr && err != nullptr) {
    ctl.out = out;
    ctl.err = err;
  }
  int status = runLarkinctl(ctl, std::vector<std::string>(argv + 1, argv + argc));
  if (out != nullptr && std::fclose(out) != 0 && status == 0) status = 1;
  if (err != nullptr) std::fclose(err);
  return status;
}
