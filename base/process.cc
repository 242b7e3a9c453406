/*
 * Starts child processes in two stages: prepare() turns a ProgramLaunch into null-terminated
 * argument and environment arrays and close-on-exec copies of the stream descriptors, all before
 * fork, and execPrepared() only installs those, closes the rest, restores SIGPIPE and executes.
 * spawnProcess() adds a pipe on which a failed exec sends back its errno, so it returns knowing
 * whether the program started. Process owns the child's id and caches its result; wait() fills it
 * once, and a handle dropped unwaited kills and reaps its child.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/error_text.h"
#include "base/file_io.h"

extern char** environ;

namespace {

// What the child needs from fork to exec, made before the fork. The
// pointers lead into the ProgramLaunch, which outlives the exec.
struct PreparedExec {
  const char* program = nullptr;
  bool searchPath = false;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** environment = nullptr;
  // The descriptors that become standard input, output and error, each above
  // them and close-on-exec; one that is not open leaves the stream as it is.
  FileDescriptor streams[3];
};

std::string nameOf(const ProgramLaunch& launch) {
  if (!launch.program.empty()) return launch.program;
  return launch.argv.empty() ? std::string() : launch.argv[0];
}

ProcessResult failed(ProcessFailure failure, std::string_view name, std::string_view call,
                     int err) {
  ProcessResult result;
  result.failure = failure;
  result.errorCode = err;
  result.error = "cannot run " + std::string(name) + ": " + std::string(call) + ": " +
                 systemErrorText(err);
  return result;
}

// A copy of `fd` above the standard streams, so that setting those up in the
// child cannot overwrite it.
FileDescriptor aboveStandardStreams(int fd) {
  // fcntl picks the lowest free descriptor at 3 or above; on failure it gives -1, which leaves the
  // result not open with errno set for the caller.
  return FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Fills `exec` for `launch`; false, with `*result` saying why, when it cannot.
bool prepare(const ProgramLaunch& launch, PreparedExec* exec, ProcessResult* result) {
  const std::string name = nameOf(launch);
  if (launch.argv.empty()) {
    *result = failed(ProcessFailure::kNotStarted, name, "argv", EINVAL);
    return false;
  }
  exec->program = launch.program.empty() ? launch.argv[0].c_str() : launch.program.c_str();
  exec->searchPath = launch.searchPath;
  for (const std::string& arg : launch.argv) exec->argv.push_back(const_cast<char*>(arg.c_str()));
  exec->argv.push_back(nullptr);
  exec->environment = environ;
  // An empty list still yields a lone null pointer, so the child gets an empty environment rather
  // than ours.
  if (launch.environment) {
    for (const std::string& entry : *launch.environment)
      exec->envp.push_back(const_cast<char*>(entry.c_str()));
    exec->envp.push_back(nullptr);
    exec->environment = exec->envp.data();
  }
  const int given[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
  for (int stream = 0; stream < 3; ++stream) {
    if (given[stream] == kInheritStream) continue;
    if (given[stream] == kNullStream) {
      // devNull closes at the end of this block; only its copy above the standard streams stays in
      // exec.
      FileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (devNull.isOpen()) exec->streams[stream] = aboveStandardStreams(devNull.get());
      if (!exec->streams[stream].isOpen()) {
        *result = failed(ProcessFailure::kNotStarted, name, "/dev/null", errno);
        return false;
      }
      continue;
    }
    // A descriptor that is not open fails here with EBADF, reported as the fcntl step.
    exec->streams[stream] = aboveStandardStreams(given[stream]);
    if (!exec->streams[stream].isOpen()) {
      *result = failed(ProcessFailure::kNotStarted, name, "fcntl", errno);
      return false;
    }
  }
  return true;
}

// Closes every descriptor above the standard streams but `keptFd` (-1:
// none).
int closeInheritedDescriptors(int keptFd) {
  // ~0U reaches the highest descriptor. With keptFd 5 the calls close 3 to 4, then 6 upward; with
  // keptFd 3 only the second call runs.
  if (keptFd < 0) return ::close_range(3, ~0U, 0);
  if (keptFd > 3 && ::close_range(3, static_cast<unsigned>(keptFd) - 1, 0) != 0) return -1;
  return ::close_range(static_cast<unsigned>(keptFd) + 1, ~0U, 0);
}

// Sets up the standard streams, descriptors and SIGPIPE and executes the
// program. Runs between fork and exec: system calls only (glibc's execvpe
// searches PATH in a buffer on the stack). Returns the errno of the step that
// failed.
int execPrepared(const PreparedExec& exec, int keptFd) {
  for (int stream = 0; stream < 3; ++stream) {
    // Every source is 3 or above, so copying one onto 0, 1 or 2 cannot overwrite a source still
    // needed, even when one descriptor serves several streams; the copy dup2 makes is not
    // close-on-exec and survives the exec.
    if (exec.streams[stream].isOpen() && ::dup2(exec.streams[stream].get(), stream) < 0)
      return errno;
  }
  // This also closes prepare()'s copies, now that the standard streams hold them.
  if (closeInheritedDescriptors(keptFd) != 0) return errno;
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  // An ignored SIGPIPE would stay ignored across exec, so the default is put back.
  if (::sigaction(SIGPIPE, &byDefault, nullptr) != 0) return errno;
  if (exec.searchPath) {
    ::execvpe(exec.program, exec.argv.data(), exec.environment);
  } else {
    ::execve(exec.program, exec.argv.data(), exec.environment);
  }
  return errno;
}

void writeExecFailure(int fd, const std::string& prefix, int err) {
  if (prefix.empty()) return;
  (void)writeAll(fd, prefix + systemErrorText(err) + "\n");
}

// noexcept turns an exception leaving body into std::terminate, so the child never unwinds into
// its caller's code.
[[noreturn]] void runChildBody(const std::function<int()>& body) noexcept { ::_exit(body()); }

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      isWaited_(other.isWaited_),
      name_(std::move(other.name_)),
      result_(std::move(other.result_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // old takes over this handle's child and, going at the end of the block, kills and reaps it
    // unless it was waited for.
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    isWaited_ = other.isWaited_;
    name_ = std::move(other.name_);
    result_ = std::move(other.result_);
  }
  return *this;
}

Process::~Process() {
  if (pid_ <= 0 || isWaited_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ProcessResult Process::wait() {
  // A handle never started returns its stored failure at once; one already waited for returns the
  // same result again.
  if (pid_ <= 0 || isWaited_) return result_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      isWaited_ = true;
      result_ = failed(ProcessFailure::kNotWaited, name_, "waitpid", errno);
      return result_;
    }
  }
  // For kNotExecuted, result_ keeps the failure and text from the spawn; the wait adds the status,
  // with exit status 127.
  isWaited_ = true;
  result_.waitStatus = status;
  if (WIFEXITED(status)) result_.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

Process spawnProcess(const ProgramLaunch& launch) {
  Process process;
  process.name_ = nameOf(launch);
  PreparedExec exec;
  if (!prepare(launch, &exec, &process.result_)) return process;
  // The child reports a failed exec on this pipe; a successful one closes it.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    process.result_ = failed(ProcessFailure::kNotStarted, process.name_, "pipe", errno);
    return process;
  }
  FileDescriptor reportRead(ends[0]);
  // Copied above the standard streams so the child's dup2 onto 0 to 2 cannot overwrite it; the
  // original is closed at once.
  FileDescriptor reportWrite = aboveStandardStreams(ends[1]);
  ::close(ends[1]);
  if (!reportWrite.isOpen()) {
    process.result_ = failed(ProcessFailure::kNotStarted, process.name_, "fcntl", errno);
    return process;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    process.result_ = failed(ProcessFailure::kNotStarted, process.name_, "fork", errno);
    return process;
  }
  if (pid == 0) {
    // The report pipe is the one descriptor kept; when the exec fails the child sends its errno
    // and exits with 127.
    int err = execPrepared(exec, reportWrite.get());
    (void)!::write(reportWrite.get(), &err, sizeof err);
    ::_exit(127);
  }
  process.pid_ = pid;
  // The parent drops its write end, or the read below would never see end of file after a
  // successful exec.
  reportWrite.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  // A whole errno value means the exec failed; zero bytes, end of file, mean the program is
  // running.
  if (got == static_cast<ssize_t>(sizeof err)) {
    process.result_ = failed(ProcessFailure::kNotExecuted, process.name_, "exec", err);
    const int errorStream = exec.streams[2].isOpen() ? exec.streams[2].get() : STDERR_FILENO;
    writeExecFailure(errorStream, launch.execFailurePrefix, err);
  }
  return process;
}

ProcessResult runProcess(const ProgramLaunch& launch) { return spawnProcess(launch).wait(); }

Process forkProcess(std::string_view name, const std::function<int()>& body) {
  Process process;
  process.name_ = std::string(name);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    process.result_ = failed(ProcessFailure::kNotStarted, process.name_, "fork", errno);
    return process;
  }
  if (pid == 0) runChildBody(body);
  process.pid_ = pid;
  return process;
}

int replaceProcess(const ProgramLaunch& launch) {
  PreparedExec exec;
  ProcessResult result;
  if (!prepare(launch, &exec, &result)) return result.errorCode;
  const int err = execPrepared(exec, -1);
  writeExecFailure(STDERR_FILENO, launch.execFailurePrefix, err);
  errno = err;
  return err;
}

int runWithoutShell(const std::vector<std::string>& argv, int outFd, std::string* err, int errFd) {
  ProgramLaunch launch;
  launch.argv = argv;
  launch.searchPath = true;
  launch.stdoutFd = outFd;
  launch.stderrFd = errFd >= 0 ? errFd : kInheritStream;
  const ProcessResult result = runProcess(launch);
  switch (result.failure) {
    case ProcessFailure::kNotStarted:
      *err = "cannot run " + argv[0] + ": " + systemErrorText(result.errorCode);
      return -1;
    case ProcessFailure::kNotWaited:
      *err = "cannot wait for " + argv[0] + ": " + systemErrorText(result.errorCode);
      return -1;
    case ProcessFailure::kNotExecuted:
    case ProcessFailure::kNone:
      break;
  }
  // kNotExecuted, an end by signal (exitStatus -1) and exit status 127 all become -1 with this
  // text; sh -c 'kill -TERM $$' gives -1.
  if (result.failure == ProcessFailure::kNone && result.exitStatus >= 0 && result.exitStatus != 127)
    return result.exitStatus;
  *err = argv[0] + " did not run to its end";
  return -1;
}
