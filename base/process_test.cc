/*
 * Tests the process layer by running /bin/sh, cat and env: exit statuses and signals come back,
 * children get exactly the streams named and no other descriptor, the parent can feed input before
 * waiting, environments pass as given, exec failures show both in the result and on the child's
 * error stream, and forked children are reported, and killed and reaped with their handle. Capture
 * collects a child's output in an unnamed temporary file that is read back from its start.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/file_io.h"
#include "tests/testutil.h"

namespace {

// A child's output collected in a file, read back whole.
class Capture {
 public:
  Capture() : fd_(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
  int fd() const { return fd_.get(); }
  std::string text() const {
    std::string text;
    // Rewinds first, because the child's writes through the shared descriptor left the offset at
    // the end.
    EXPECT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(readToEnd(fd_.get(), &text), 0);
    return text;
  }

 private:
  // Declared before fd_ and so initialised first, which the constructor needs as it opens fd_ in
  // dir_.path().
  TempDir dir_;
  FileDescriptor fd_;
};

ProgramLaunch program(std::vector<std::string> argv, bool searchPath = false) {
  ProgramLaunch launch;
  launch.argv = std::move(argv);
  launch.searchPath = searchPath;
  return launch;
}

ProgramLaunch shell(const std::string& script) { return program({"/bin/sh", "-c", script}); }

// Sets SIGPIPE to be ignored for the scope, as the programs that feed a
// child's input do.
class IgnoringSigpipe {
 public:
  // The old disposition comes back when the scope ends, so later tests run as before.
  IgnoringSigpipe() { old_ = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoringSigpipe() { ::signal(SIGPIPE, old_); }

 private:
  sighandler_t old_;
};

TEST(Process, ReportsExitStatusOrSignal) {
  struct Row {
    std::string script;
    int exitStatus;
    int signal;
  };
  const Row rows[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      // Ignored by us, SIGPIPE is back at its default in the child.
      {"kill -PIPE $$; exit 0", -1, SIGPIPE},
  };
  IgnoringSigpipe ignoring;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    ProcessResult result = runProcess(shell(row.script));
    EXPECT_EQ(result.failure, ProcessFailure::kNone) << result.error;
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    EXPECT_EQ(result.signal, row.signal);
  }
}

TEST(Process, ChildGetsItsStreamsAndNoOtherDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // not close-on-exec: only the spawner keeps it out
  FileDescriptor inherited(ends[0]);
  FileDescriptor other(ends[1]);
  Capture out;
  const std::string fd = std::to_string(inherited.get());
  const std::string otherFd = std::to_string(other.get());
  ProgramLaunch launch = shell("for fd in 0 1 2 " + fd + " " + otherFd + "; do "
                           "if [ -e /proc/self/fd/$fd ]; then echo open $fd; "
                           "else echo closed $fd; fi; done; "
                           "read line; echo \"in:$line\"; echo err >&2");
  launch.stdinFd = kNullStream;
  launch.stdoutFd = out.fd();
  // One descriptor serves both streams; as they share its offset, the child's output and error
  // land in order in one file.
  launch.stderrFd = out.fd();
  ProcessResult result = runProcess(launch);
  ASSERT_EQ(result.failure, ProcessFailure::kNone) << result.error;
  EXPECT_EQ(result.exitStatus, 0);
  // read gets end of file from /dev/null, so line is empty and nothing follows "in:".
  EXPECT_EQ(out.text(),
            "open 0\nopen 1\nopen 2\nclosed " + fd + "\nclosed " + otherFd + "\nin:\nerr\n");
}

TEST(Process, ParentFeedsInputBeforeTheWait) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  Capture out;
  ProgramLaunch launch = program({"cat"}, true);
  launch.stdinFd = readEnd.get();
  launch.stdoutFd = out.fd();
  Process child = spawnProcess(launch);
  ASSERT_TRUE(child.isStarted());
  EXPECT_GT(child.pid(), 0);
  readEnd.reset();
  ASSERT_TRUE(writeAll(writeEnd.get(), "secret\n"));
  // Closing the last write end gives cat end of file; without it cat would never exit and the wait
  // would block.
  writeEnd.reset();
  ProcessResult result = child.wait();
  EXPECT_EQ(result.failure, ProcessFailure::kNone) << result.error;
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(out.text(), "secret\n");
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.wait().exitStatus, 0) << "a second wait gives the same result";
}

TEST(Process, PassesTheGivenEnvironmentOrOurs) {
  ScopedEnv ours("PROCESS_TEST_VALUE", "ours");
  struct Row {
    std::optional<std::vector<std::string>> environment;
    std::string shown;
  };
  const Row rows[] = {
      {std::vector<std::string>{"A=1", "B=two words"}, "A=1\nB=two words\n"},
      {std::vector<std::string>{}, ""},
      {std::nullopt, "PROCESS_TEST_VALUE=ours\n"},
  };
  for (const Row& row : rows) {
    Capture out;
    ProgramLaunch launch = program({"env"}, true);
    launch.environment = row.environment;
    launch.stdoutFd = out.fd();
    ProcessResult result = runProcess(launch);
    ASSERT_EQ(result.exitStatus, 0) << result.error;
    std::string shown = out.text();
    if (!row.environment) {
      // With our environment env prints much more, so only the PROCESS_TEST_VALUE line is kept for
      // comparison.
      const size_t at = shown.find("PROCESS_TEST_VALUE=");
      shown = at == std::string::npos ? "" : shown.substr(at, shown.find('\n', at) - at + 1);
    }
    EXPECT_EQ(shown, row.shown);
  }
}

TEST(Process, ReportsAProgramThatCannotBeExecuted) {
  TempDir dir;
  // The EACCES row expects this file to lack execute permission.
  writeFile(dir / "not-executable", "#!/bin/sh\n");
  struct Row {
    std::vector<std::string> argv;
    std::string program;
    bool searchPath;
    int errorCode;
    std::string error;
  };
  // In the second row argv[0] is only a shown name: the error names the file executed.
  const Row rows[] = {
      {{dir / "missing"}, "", false, ENOENT,
       "cannot run " + dir / "missing" + ": exec: No such file or directory"},
      {{"shown-name"}, dir / "not-executable", false, EACCES,
       "cannot run " + dir / "not-executable" + ": exec: Permission denied"},
      {{"no-such-program-anywhere"}, "", true, ENOENT,
       "cannot run no-such-program-anywhere: exec: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Capture err;
    ProgramLaunch launch = program(row.argv, row.searchPath);
    launch.program = row.program;
    launch.stdoutFd = kNullStream;
    launch.stderrFd = err.fd();
    launch.execFailurePrefix = "test: cannot run it: ";
    ProcessResult result = runProcess(launch);
    EXPECT_EQ(result.failure, ProcessFailure::kNotExecuted);
    EXPECT_EQ(result.errorCode, row.errorCode);
    EXPECT_EQ(result.error, row.error);
    // The child still exited, with 127 after sending its errno, and the wait reaped it.
    EXPECT_EQ(result.exitStatus, 127);
    EXPECT_EQ(err.text(), "test: cannot run it: " + systemErrorText(row.errorCode) + "\n");
  }
}

TEST(Process, RefusesToStartWithoutAProgramOrWithABadDescriptor) {
  ProcessResult empty = runProcess({});
  EXPECT_EQ(empty.failure, ProcessFailure::kNotStarted);
  EXPECT_EQ(empty.errorCode, EINVAL);

  ProgramLaunch launch = shell("exit 0");
  // Descriptor 999 is taken to be closed here, so copying it fails with EBADF.
  launch.stdoutFd = 999;
  ProcessResult bad = runProcess(launch);
  EXPECT_EQ(bad.failure, ProcessFailure::kNotStarted);
  EXPECT_EQ(bad.error, "cannot run /bin/sh: fcntl: Bad file descriptor");
}

// A helper program's exit status comes back as it is; one that cannot be
// run or does not exit is -1 and a text. Its output goes where it is told.
TEST(RunWithoutShell, GivesTheExitStatusOrSaysWhyItDidNotRun) {
  struct Row {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
    std::string said;
  };
  // In the third row "x y" reaches sh as one argument, its $0, and ';' is printed as is, as no
  // shell splits the argv. A missing program exits 127 after its failed exec and a kill ends by
  // signal; both come back as -1 with a text.
  const Row rows[] = {
      {{"sh", "-c", "echo a; echo b >&2"}, 0, "a\n", "b\n", ""},
      {{"sh", "-c", "exit 1"}, 1, "", "", ""},
      {{"sh", "-c", "echo 'a;b' $0", "x y"}, 0, "a;b x y\n", "", ""},
      {{"no-such-program-anywhere"}, -1, "", "", "no-such-program-anywhere did not run to its end"},
      {{"sh", "-c", "kill -TERM $$"}, -1, "", "", "sh did not run to its end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argv.back());
    Capture out, err;
    std::string said;
    EXPECT_EQ(runWithoutShell(row.argv, out.fd(), &said, err.fd()), row.status);
    EXPECT_EQ(out.text(), row.out);
    EXPECT_EQ(err.text(), row.err);
    EXPECT_EQ(said, row.said);
  }
}

TEST(ForkProcess, RunsTheBodyInAChildAndReportsItsEnd) {
  pid_t parent = ::getpid();
  ProcessResult result = forkProcess("counter", [parent] { return ::getpid() != parent ? 7 : 0; }).wait();
  EXPECT_EQ(result.failure, ProcessFailure::kNone);
  EXPECT_EQ(result.exitStatus, 7);

  // A body that ends by signal shows it in signal, not in the exit status.
  result = forkProcess("aborter", [] {
             ::raise(SIGKILL);
             return 0;
           }).wait();
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ForkProcess, AChildNeverWaitedForIsEndedWithItsHandle) {
  pid_t pid = -1;
  {
    Process sleeper = forkProcess("sleeper", [] {
      ::pause();
      return 0;
    });
    pid = sleeper.pid();
    ASSERT_GT(pid, 0);
  }
  // Only a reaped child gives ESRCH, since a zombie still answers kill(pid, 0); so this checks the
  // wait in the destructor as well as the SIGKILL.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ReplaceProcess, RunsTheProgramInTheForkedChildOrSaysWhyNot) {
  ProcessResult ran = forkProcess("tar", [] { return replaceProcess(shell("exit 5")); }).wait();
  EXPECT_EQ(ran.exitStatus, 5);

  Capture err;
  ProgramLaunch missing = program({"/nonexistent/tar"});
  missing.stderrFd = err.fd();
  missing.execFailurePrefix = "cannot run tar: ";
  ProcessResult failed =
      forkProcess("tar", [&] { return replaceProcess(missing) == ENOENT ? 42 : 1; }).wait();
  EXPECT_EQ(failed.exitStatus, 42);
  // The prefix reached err because replaceProcess had already made it the child's standard error
  // before the exec failed.
  EXPECT_EQ(err.text(), "cannot run tar: No such file or directory\n");
}

}  // namespace
