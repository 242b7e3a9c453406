#include "larkinctl/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.h"

int runWithoutShell(const std::vector<std::string>& argv, int outFd, std::string* err, int errFd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    *err = "cannot run " + argv[0] + ": " + systemErrorText(errno);
    return -1;
  }
  if (child == 0) {
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0)) {
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *err = "cannot wait for " + argv[0] + ": " + systemErrorText(errno);
      return -1;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 127) return WEXITSTATUS(status);
  *err = argv[0] + " did not run to its end";
  return -1;
}
