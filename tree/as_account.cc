/*
 * Runs a piece of work in a forked child that first takes another account's identity, and relays
 * what it produces back to the parent over three pipes. streamAsAccount makes the pipes and forks.
 * In the child, runChild points standard output and error at two of the pipes and calls dropTo
 * before the work runs. The parent keeps only the read ends and drains all three in a single poll
 * loop: report text goes escaped to the caller's streams, and data goes to the sink or into the
 * result. runAsAccount wraps buffered work so that its data string is written to the data pipe
 * once the work returns.
 */
#include "tree/as_account.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <vector>

#include "base/error_text.h"
#include "base/process.h"

namespace {

// Both ends are owned descriptors, so reset() or assigning an empty Pipe closes them.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// O_CLOEXEC keeps both ends out of programs the work execs; the dup2 copies made in runChild do
// not carry the flag, so the standard streams do pass on.
bool makePipe(Pipe* pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe->read = FileDescriptor(fds[0]);
  pipe->write = FileDescriptor(fds[1]);
  return true;
}

// Drops every privilege to `account` and checks that none is left: a
// setuid that silently kept root would defeat the whole point.
bool dropTo(const TreeAccount& account) {
  // Without root no switch is possible, and a root-owned tree needs none; in both cases the child
  // keeps the running account and this counts as success.
  if (::geteuid() != 0 || account.uid == 0) return true;
  // Groups, then group id, then user id: once setuid has run, the process may no longer change its
  // groups.
  gid_t groups[] = {account.gid};
  if (::setgroups(1, groups) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
    return false;
  // Every real and effective id is checked, and a setuid(0) that succeeds means root could be
  // regained, which also counts as failure.
  if (::getuid() != account.uid || ::geteuid() != account.uid || ::getgid() != account.gid ||
      ::getegid() != account.gid || ::setuid(0) == 0) {
    return false;
  }
  // Left dumpable, the account could attach to this process and use the
  // descriptors it inherited from root.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// Runs in the child: its standard streams become the pipes, it drops to
// the account and does the work. Returns the child's exit status.
int runChild(const TreeAccount& account, Pipe& out, Pipe& err, Pipe& data,
             const AccountStreamWork& work) {
  // Root's own standard streams (a terminal, the console's page) must not
  // reach the account, nor any program the work starts.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 ||
      ::dup2(out.write.get(), STDOUT_FILENO) < 0 || ::dup2(err.write.get(), STDERR_FILENO) < 0) {
    // 125 is the status the parent takes to mean "could not be finished", whatever the work itself
    // would have returned.
    return 125;
  }
  ::close(devNull);
  // Assigning empty Pipes closes the original ends; the standard stream copies stay open.
  out = Pipe();
  err = Pipe();
  // The child keeps only the write end of the data pipe, so the parent alone holds its reader.
  data.read.reset();
  if (!dropTo(account)) {
    std::fprintf(stderr, "cannot change to the account %u\n", static_cast<unsigned>(account.uid));
    std::fflush(stderr);
    return 125;
  }
  int status = work(data.write.get());
  if (std::fflush(stdout) != 0 || std::fflush(stderr) != 0) return 125;
  // Only the low byte survives as an exit status, so a return of 256 would arrive as 0.
  return status & 0xff;
}

}  // namespace

std::string escapeControlChars(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // DEL is escaped as well; bytes 0x80 and above pass unchanged. For example, ESC (0x1b) becomes
    // the four characters \x1b.
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// For example, "ab" appends "2:ab" and an empty field appends "0:".
void appendDataField(std::string* data, std::string_view field) {
  *data += std::to_string(field.size());
  *data += ':';
  *data += field;
}

bool takeDataField(std::string_view* data, std::string* field) {
  size_t size = 0;
  auto [end, ec] = std::from_chars(data->data(), data->data() + data->size(), size);
  size_t used = static_cast<size_t>(end - data->data());
  // Fails on a missing or non-numeric length, on a length with no ':' after it, or on fewer bytes
  // left than the length claims. For example, "3:abcrest" gives field "abc" and leaves "rest".
  if (ec != std::errc() || used >= data->size() || *end != ':' || data->size() - used - 1 < size)
    return false;
  *field = std::string(data->substr(used + 1, size));
  data->remove_prefix(used + 1 + size);
  return true;
}

std::FILE* openEscapingStream(std::FILE* target) {
  cookie_io_functions_t functions = {};
  // The whole escaped text is written and flushed before the original size is reported as
  // consumed; -1 reports a write error to stdio.
  functions.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    auto* stream = static_cast<std::FILE*>(cookie);
    std::string text = escapeControlChars(std::string_view(data, size));
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
      return -1;
    return static_cast<ssize_t>(size);
  };
  // No close function is given, so fclose() on this stream leaves `target` open.
  return ::fopencookie(target, "w", functions);
}

TreeStatus treeOwner(const TreeDir& dir, TreeAccount* account) {
  struct stat st;
  // An empty relative path stats the open directory itself.
  if (auto status = dir.stat("", &st); !status.ok()) return status;
  account->uid = st.st_uid;
  account->gid = st.st_gid;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // When the lookup fails or finds no entry, the directory's own group is kept.
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    account->gid = found->pw_gid;
  return {};
}

AccountRunResult runAsAccount(const TreeAccount& account, std::FILE* out, std::FILE* err,
                              const AccountWork& work, const AccountDataSink& onData) {
  // This runs in the child, where stdout and stderr are already the pipes; the data is written
  // only after the work returns, and a failed write turns the status into 125.
  auto handBack = [&work](int dataFd) {
    std::string data;
    int status = work(stdout, stderr, &data);
    return writeAll(dataFd, data) ? status : 125;
  };
  return streamAsAccount(account, out, err, handBack, onData);
}

AccountRunResult streamAsAccount(const TreeAccount& account, std::FILE* out, std::FILE* err,
                                 const AccountStreamWork& work, const AccountDataSink& onData) {
  AccountRunResult result;
  Pipe outPipe, errPipe, dataPipe;
  if (!makePipe(&outPipe) || !makePipe(&errPipe) || !makePipe(&dataPipe)) {
    result.error = "cannot make a pipe: " + systemErrorText(errno);
    return result;
  }
  Process child = forkProcess("the work done as the account", [&] {
    return runChild(account, outPipe, errPipe, dataPipe, work);
  });
  if (!child.isStarted()) {
    result.error = "cannot start a process: " + systemErrorText(child.wait().errorCode);
    return result;
  }
  // The parent drops its write ends, so each read end reports end-of-file once the child and
  // everything it started have closed theirs.
  outPipe.write.reset();
  errPipe.write.reset();
  dataPipe.write.reset();

  // All three are drained together: a child that fills one pipe while the
  // parent waits on another would never end.
  std::array<FileDescriptor*, 3> sources = {&outPipe.read, &errPipe.read, &dataPipe.read};
  // A null sink marks the data pipe.
  std::array<std::FILE*, 3> sinks = {out, err, nullptr};
  bool isRefused = false;
  for (;;) {
    std::vector<pollfd> polled;
    for (FileDescriptor* source : sources)
      if (source->isOpen()) polled.push_back({source->get(), POLLIN, 0});
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll error ends relaying; the child is still waited for below.
      break;
    }
    for (size_t k = 0; k < sources.size(); ++k) {
      if (!sources[k]->isOpen()) continue;
      char buffer[8192];
      bool isReady = false;
      // Any nonzero revents counts, POLLHUP included, so a closed pipe is read until read()
      // returns 0 and is then dropped.
      for (const pollfd& p : polled) isReady |= p.fd == sources[k]->get() && p.revents != 0;
      if (!isReady) continue;
      ssize_t n = ::read(sources[k]->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sources[k]->reset();
        continue;
      }
      std::string_view chunk(buffer, static_cast<size_t>(n));
      if (sinks[k] == nullptr) {
        if (!onData) {
          result.data.append(chunk);
        } else if (!onData(chunk)) {
          isRefused = true;
          ::kill(child.pid(), SIGKILL);
          // With every source closed, the next pass finds nothing to poll and leaves the loop.
          for (FileDescriptor* source : sources) source->reset();
          break;
        }
      } else {
        std::string text = escapeControlChars(chunk);
        std::fwrite(text.data(), 1, text.size(), sinks[k]);
      }
    }
  }
  const ProcessResult ended = child.wait();
  if (ended.failure == ProcessFailure::kNotWaited) {
    result.error = "cannot wait for a process: " + systemErrorText(ended.errorCode);
    return result;
  }
  std::fflush(out);
  if (isRefused) {
    result.error = "the data handed back was refused";
    return result;
  }
  // 125 is read as the child's own failure, so work that itself returns 125 is reported as
  // unfinished as well.
  if (ended.exitStatus < 0 || ended.exitStatus == 125) {
    result.error = ended.signal != 0 ? "the work done as the account ended by signal " +
                                           std::to_string(ended.signal)
                                     : "the work done as the account could not be finished";
    return result;
  }
  result.status = ended.exitStatus;
  return result;
}
