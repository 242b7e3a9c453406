#ifndef BASE_PROCESS_H_
#define BASE_PROCESS_H_

// The one way our programs start another process (ninja's Subprocess). A
// program runs without a shell, from an argument vector; its standard
// streams are the descriptors the caller names, and it inherits no other
// descriptor of ours; SIGPIPE is back at its default. Everything the child
// needs is made before fork(): between fork and exec the child makes system
// calls only, so that it cannot deadlock on a lock another thread held, and
// allocates nothing. A child that runs a function of ours instead of a
// program (forkProcess) is the exception its contract states.
//
// Error convention: a failure is a ProcessResult whose `failure` says how
// far the child got, with the failing call's errno and a text for people;
// nothing here prints, but for the text a caller asks for on the child's
// standard error when its program cannot be executed.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a standard stream of the child is, where a descriptor is not given.
inline constexpr int kInheritStream = -1;  // the same as the parent's
inline constexpr int kNullStream = -2;     // /dev/null

// A program to run.
struct ProgramLaunch {
  // argv[0] is the program; it must not be empty.
  std::vector<std::string> argv;
  // The file executed; empty: argv[0].
  std::string program;
  // Looks a program without a '/' up in PATH, as execvp(3) does.
  bool searchPath = false;
  // "NAME=value" entries; none: the parent's environment as it is.
  std::optional<std::vector<std::string>> environment;
  // Descriptors of the parent, kInheritStream or kNullStream. The same
  // descriptor may serve several streams.
  int stdinFd = kNullStream;
  int stdoutFd = kInheritStream;
  int stderrFd = kInheritStream;
  // When the program cannot be executed, this text, the system's text for
  // the cause and a line feed go to the child's standard error
  // ("startup_http: cannot run /srv/https-a/start: Permission denied\n"),
  // written there by the parent, so that the child allocates nothing.
  // Nothing is written when it is empty.
  std::string execFailurePrefix;
};

// How far a child got.
enum class ProcessFailure {
  kNone,         // it ran and was waited for: see exitStatus and signal
  kNotStarted,   // no child was made (pipe, /dev/null, fcntl, fork)
  kNotExecuted,  // the child could not execute its program; it exited with 127
  kNotWaited,    // waitpid failed: the child's end is unknown
};

// What became of a child.
struct ProcessResult {
  ProcessFailure failure = ProcessFailure::kNone;
  // The failing call's errno value, with any failure.
  int errorCode = 0;
  // With any failure: "cannot run NAME: CALL: REASON", NAME the program (or
  // the name given to forkProcess), CALL the step that failed ("pipe",
  // "/dev/null", "fcntl", "fork", "exec", "waitpid").
  std::string error;
  // Once the child was waited for (kNone, kNotExecuted): its status as
  // waitpid(2) gives it, and from that its exit status (0 to 255, -1 when a
  // signal ended it) or the signal that ended it (0 when it exited).
  int waitStatus = 0;
  int exitStatus = -1;
  int signal = 0;
};

// A child process, started by spawnProcess() or forkProcess(). One that is
// still running when its handle goes, never waited for, is killed (SIGKILL)
// and reaped: no child outlives the handle unnoticed.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // True when a child was made; when not, wait() tells why at once.
  bool isStarted() const { return pid_ > 0; }
  // The child's process id while it is not waited for; -1 otherwise.
  pid_t pid() const { return isWaited_ ? -1 : pid_; }

  // Waits for the child to end, retrying when a signal interrupts the
  // wait. Later calls give the same result.
  [[nodiscard]] ProcessResult wait();

 private:
  friend Process spawnProcess(const ProgramLaunch& launch);
  friend Process forkProcess(std::string_view name, const std::function<int()>& body);

  pid_t pid_ = -1;
  bool isWaited_ = false;
  std::string name_;
  // A failure known before the wait (not started, not executed), then the
  // whole result once waited for.
  ProcessResult result_;
};

// Starts the program of `launch`. Returns once the child has executed it or
// failed to (the handle's wait() then reports kNotExecuted), so that the
// caller may feed its standard input and wait for it.
[[nodiscard]] Process spawnProcess(const ProgramLaunch& launch);

// spawnProcess(), then wait().
[[nodiscard]] ProcessResult runProcess(const ProgramLaunch& launch);

// Runs a helper program (diff, xmllint) as runProcess() does: argv[0]
// (searched in PATH) with its standard output on `outFd`, standard input on
// /dev/null and its standard error on `errFd` (ours when -1). Returns the
// exit status, or -1 with `*err` set when it could not be run (127: not
// found or not executable) or did not exit.
int runWithoutShell(const std::vector<std::string>& argv, int outFd, std::string* err,
                    int errFd = -1);

// Runs `body` in a forked child, which ends with _exit(body's result): for
// work done in a copy of this process under other rights. The child keeps
// our descriptors and signal dispositions. Our buffered output is flushed
// before the fork, so that nothing is written twice; _exit flushes nothing,
// so the body flushes what it writes through stdio. The body may use the
// whole library only in a single-threaded program, as the child holds no
// thread but the one that forked; an exception that leaves it ends the
// child (std::terminate). `name` names the child in the result's text.
[[nodiscard]] Process forkProcess(std::string_view name, const std::function<int()>& body);

// Replaces this process by the program of `launch`, as spawnProcess() sets up
// its child: for a child made by forkProcess() that ends in a program.
// Returns only when that fails, with the errno value, after writing
// launch.execFailurePrefix and the cause to standard error when that is set;
// by then the standard streams may have been changed and every other
// descriptor closed.
int replaceProcess(const ProgramLaunch& launch);

#endif  // BASE_PROCESS_H_
