/*
 * Stops an instance's server. It reads the pid in logs/pid through recordedPid, holds that process
 * by a pidfd, and confirms it with isInstanceProcess. It then sends SIGTERM through the pidfd and
 * polls the pidfd until the process ends or the given seconds pass. Each outcome prints one line
 * to out or err and returns the stop script's exit status.
 */
#include "product/daemon/standin_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "serverroot/running.h"

namespace {

// 60 gives "a minute" and 30 gives "30 seconds".
std::string within(int seconds) { return seconds == 60 ? "a minute" : std::to_string(seconds) + " seconds"; }

}  // namespace

int stopServer(const std::string& instanceDir, int seconds, std::FILE* out, std::FILE* err) {
  const std::string name = instanceDir.substr(instanceDir.rfind('/') + 1);
  const std::string pidFile = instanceDir + "/logs/pid";
  // logs/ is the server account's: no link is followed and a FIFO planted
  // there holds nothing up.
  FileDescriptor file(::open(pidFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // EACCES or EPERM is not taken as "not running": with no descriptor n is -1, pid becomes 0, and
  // the call fails with status 1.
  if (!file.isOpen() && errno != EACCES && errno != EPERM) {
    std::fprintf(out, "%s is not running\n", name.c_str());
    return 0;
  }
  if (file.isOpen() && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    std::fprintf(out, "%s is not running\n", name.c_str());
    return 0;
  }
  char text[kMaxPidFileBytes];
  ssize_t n = file.isOpen() ? ::read(file.get(), text, sizeof text) : -1;
  const pid_t pid = n > 0 ? recordedPid(std::string_view(text, static_cast<size_t>(n))) : 0;
  if (pid <= 0) {
    std::fprintf(err, "stop: %s does not hold a process id\n", pidFile.c_str());
    return 1;
  }
  FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.isOpen() || !isInstanceProcess(pid, instanceDir)) {
    std::fprintf(out, "%s is not running (stale %s ignored)\n", name.c_str(), pidFile.c_str());
    return 0;
  }
  // ESRCH means the process ended after the check, which counts as stopped.
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
    std::fprintf(err, "stop: cannot end %s (pid %d)\n", name.c_str(), static_cast<int>(pid));
    return 1;
  }
  pollfd ended{process.get(), POLLIN, 0};
  int ready;
  // A wait cut short by EINTR starts again with the full timeout.
  while ((ready = ::poll(&ended, 1, seconds * 1000)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    std::fprintf(err, "stop: %s (pid %d) did not end within %s\n", name.c_str(), static_cast<int>(pid),
                 within(seconds).c_str());
    return 1;
  }
  std::fprintf(out, "%s stopped\n", name.c_str());
  return 0;
}
