/*
 * Runs a control script from an instance directory after checking that the directory and the
 * script belong to the effective user and are not writable by group or others. The script gets the
 * current environment minus QUERY_STRING and HTTP_* variables. It reads the given passwords, one
 * per line, from a pipe on its standard input, and sends standard output and error to one
 * descriptor the caller supplies. runControlScriptCollected supplies an unnamed temporary file as
 * that descriptor and returns its contents along with the status.
 */
#include "serverroot/control_script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/process.h"

extern char** environ;

namespace {

// Drops QUERY_STRING and every HTTP_-prefixed variable, which carry request data under CGI, and
// copies the rest.
std::vector<std::string> scriptEnvironment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable = *entry;
    if (variable.starts_with("QUERY_STRING=") || variable.starts_with("HTTP_")) continue;
    variables.emplace_back(variable);
  }
  return variables;
}

// Ignores SIGPIPE for its lifetime: a script that exits without reading its
// input must cost us a failed write, not the process.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction old_ = {};
};

}  // namespace

// Returns an empty string when both paths pass, else the reason for the first failure. lstat is
// used so a symbolic link at either path fails the type check instead of being followed.
std::string unsafeScriptReason(const std::string& instanceDir, const std::string& script) {
  const uid_t self = ::geteuid();
  for (const std::string& path : {instanceDir, script}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + systemErrorText(errno);
    if (path == script && !S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (path == instanceDir && !S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != self) {
      return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(self);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  }
  return "";
}

Status runControlScript(const std::string& instanceDir, std::string_view name, const ControlScriptRun& run) {
  const std::string script = instanceDir + "/" + std::string(name);
  // The check runs before any pipe or process is made, and a refusal is reported as EPERM.
  if (auto reason = unsafeScriptReason(instanceDir, script); !reason.empty())
    return Status::failure(EPERM, "not running " + script + ": " + reason);
  int ends[2];
  // O_CLOEXEC keeps the raw ends from being inherited; a leaked write end would keep the script's
  // input from ever reaching end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    int err = errno;
    return Status::failure(err, "cannot run " + script + ": pipe: " + systemErrorText(err));
  }
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  ProgramLaunch launch;
  launch.argv = {script};
  launch.environment = scriptEnvironment();
  launch.stdinFd = readEnd.get();
  launch.stdoutFd = run.output;
  launch.stderrFd = run.output;
  launch.execFailurePrefix = run.execFailurePrefix;
  Process child = spawnProcess(launch);
  // The parent drops its read end right after spawning, so once the script exits, further writes
  // fail instead of filling a pipe only the parent still reads.
  readEnd.reset();
  if (child.isStarted()) {
    IgnoredSigpipe ignored;
    // Each password is followed by a newline; the first failed write, such as after the script has
    // exited, stops the loop.
    for (const char* password : run.passwords) {
      if (!writeAll(writeEnd.get(), password) || !writeAll(writeEnd.get(), "\n")) break;
    }
  }
  // Closing the write end before waiting gives the script end of file, so a script that reads to
  // the end cannot wait forever.
  writeEnd.reset();
  ProcessResult result = child.wait();
  // Launch and wait failures keep the process layer's error code; a signal or a non-zero exit is
  // reported as EIO with the signal number or status.
  if (result.failure == ProcessFailure::kNotStarted || result.failure == ProcessFailure::kNotWaited)
    return Status::failure(result.errorCode, result.error);
  if (result.signal != 0)
    return Status::failure(EIO, script + " was ended by signal " + std::to_string(result.signal));
  if (result.exitStatus != 0)
    return Status::failure(EIO, script + " exited with status " + std::to_string(result.exitStatus));
  return {};
}

Status runControlScriptCollected(const std::string& instanceDir, std::string_view name,
                                 std::span<const char* const> passwords, std::string* output) {
  const std::string script = instanceDir + "/" + std::string(name);
  // O_TMPFILE creates an unnamed file in /tmp that vanishes when the descriptor closes.
  FileDescriptor file(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.isOpen()) {
    int err = errno;
    return Status::failure(err, "cannot run " + script + ": no file for its output: " + systemErrorText(err));
  }
  ControlScriptRun run;
  run.passwords = passwords;
  run.output = file.get();
  run.execFailurePrefix = "cannot run " + script + ": ";
  Status status = runControlScript(instanceDir, name, run);
  // output is filled even when the script failed, so the caller can show what it printed. If
  // rewinding the file fails, output stays empty.
  output->clear();
  if (::lseek(file.get(), 0, SEEK_SET) == 0) (void)readToEnd(file.get(), output);
  return status;
}
