#include "serverroot/running.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/file_io.h"

namespace {

// Enough for /proc/PID/stat and /proc/PID/cmdline.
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

bool hasArgument(pid_t pid, std::string_view argument) {
  std::string cmdline;
  if (!readProcFile(pid, "cmdline", &cmdline)) return false;
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    if (rest.substr(0, end) == argument) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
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
  return pid > 0 && isLiveProcess(pid) && hasArgument(pid, instanceDir + "/config");
}
