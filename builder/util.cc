#include "builder/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "base/replace_file.h"
#include "builder/instance_params.h"

namespace {

constexpr std::string_view kShellUnsafeChars = "/ &;`'\"|*!?~<>^()[]{}$\\";

// Entry names longer than this are skipped by chownTree.
constexpr size_t kMaxEntryName = 128;

constexpr size_t kCopyChunk = 4096;

// Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Decimal value of the leading digits of a field (optionally signed), as
// atoi() gives it; 0 when there are none or the value does not fit an int.
int leadingInt(std::string_view field) {
  size_t start = field.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return 0;
  field.remove_prefix(start);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

// Reads "java version \"%d.%d.%d_%d\"" the way sscanf() does: blanks in the
// pattern match any run of white space, numbers may be preceded by white space.
// Returns how many numbers were read.
int scanJavaBanner(std::string_view line, int numbers[4]) {
  auto skipSpace = [&line] {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
  };
  auto literal = [&line](std::string_view word) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skipSpace();
  if (!literal("java")) return 0;
  skipSpace();
  if (!literal("version")) return 0;
  skipSpace();
  if (!literal("\"")) return 0;
  const char separators[] = {'.', '.', '_'};
  for (int i = 0; i < 4; ++i) {
    skipSpace();
    const char* first = line.data();
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) ++first;
    auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), numbers[i]);
    if (ec != std::errc()) return i;
    if (first != line.data() && line.front() == '-') numbers[i] = -numbers[i];
    line.remove_prefix(static_cast<size_t>(ptr - line.data()));
    if (i == 3) return 4;
    if (!literal(std::string_view(&separators[i], 1))) return i + 1;
  }
  return 4;
}

// Lexicographic comparison against 1.4.1 update 03, the oldest runtime the
// server works with.
bool isSupportedJava(const int v[4]) {
  const int minimum[4] = {1, 4, 1, 3};
  for (int i = 0; i < 4; ++i) {
    if (v[i] != minimum[i]) return v[i] > minimum[i];
  }
  return true;
}

}  // namespace

std::string shellQuote(std::string_view value) {
  // Words made only of characters the shell never interprets stay as they
  // are, so ordinary command lines read exactly as they always did.
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=@%+,-";
  if (!value.empty() && value.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(value);
  }
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

int runShellCommand(Env& env, const std::string& commandLine) {
  return env.runShell(commandLine);
}

bool pathExists(Env& env, const std::string& path) {
  struct stat st;
  return env.stat(path, &st) == 0;
}

int makeDirMode(Env& env, const std::string& path, mode_t mode) {
  if (!pathExists(env, path) && env.mkdir(path, mode) != 0) return -1;
  // mkdir() honours the umask; the explicit chmod gives exactly `mode`.
  env.chmod(path, mode);
  return 0;
}

std::string cannotWriteError(const std::string& path) {
  return formatError("Cannot write to %s (%s)", path.c_str(), systemErrorText(errno).c_str());
}

std::string makeDirTree(Env& env, const std::string& path, mode_t mode) {
  for (size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    std::string prefix = path.substr(0, cut);
    if (!pathExists(env, prefix) && makeDirMode(env, prefix, mode) != 0) {
      const int err = errno;
      // A parallel run may make the same directory between the test and
      // mkdir; what is wanted is there.
      struct stat st;
      bool isMadeMeanwhile = err == EEXIST && env.stat(prefix, &st) == 0 && S_ISDIR(st.st_mode);
      if (!isMadeMeanwhile) {
        std::string text =
            formatError("mkdir %s failed (%s)", prefix.c_str(), systemErrorText(err).c_str());
        errno = err;
        return text;
      }
    }
    if (cut == std::string::npos) return "";
  }
}

namespace {

// The first steps of every copy: the source open, examined and a regular file.
std::string openCopySource(Env& env, const std::string& fromPath, FileDescriptor* from,
                           struct stat* st) {
  umask(022);
  // O_NONBLOCK keeps a FIFO from hanging the open; it has no effect on the
  // regular files that are actually copied.
  *from = FileDescriptor(env.open(fromPath, O_RDONLY | O_NONBLOCK));
  if (!from->isOpen()) {
    return formatError("Cannot open %s for reading (%s)", fromPath.c_str(),
                       systemErrorText(errno).c_str());
  }
  if (fstat(from->get(), st) != 0 || !S_ISREG(st->st_mode)) {
    return formatError("%s is not a regular file", fromPath.c_str());
  }
  return "";
}

std::string cannotOpenCopyTarget(const std::string& toPath) {
  return formatError("Cannot open file %s for writing (%s)", toPath.c_str(),
                     systemErrorText(errno).c_str());
}

// Copies `size` bytes of the open source into the open destination and
// closes the destination.
std::string copyOpenFile(int from, off_t size, FileDescriptor& to, const std::string& fromPath,
                         const std::string& toPath) {
  auto writeError = [&](int err) {
    return formatError("Error writing to file %s from copy of %s (%s)", toPath.c_str(),
                       fromPath.c_str(), systemErrorText(err).c_str());
  };
  char chunk[kCopyChunk];
  for (off_t left = size; left > 0;) {
    size_t want = left < static_cast<off_t>(sizeof chunk) ? static_cast<size_t>(left)
                                                           : sizeof chunk;
    ssize_t got = ::read(from, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return formatError("Cannot read from file %s (%s)", fromPath.c_str(),
                         systemErrorText(errno).c_str());
    }
    // The source shrank while being copied: what was there is copied.
    if (got == 0) break;
    if (!writeAll(to.get(), std::string_view(chunk, static_cast<size_t>(got)))) {
      return writeError(errno);
    }
    left -= got;
  }
  // A failed close can be the first sign that the data never reached the disk.
  if (to.reset() != 0) return writeError(errno);
  return "";
}

}  // namespace

std::string copyFileMode(Env& env, const std::string& fromPath, const std::string& toPath,
                         mode_t mode) {
  FileDescriptor from;
  struct stat st;
  if (auto err = openCopySource(env, fromPath, &from, &st); !err.empty()) return err;
  // Running as root, a link planted at the destination would have any file
  // on the system overwritten or created.
  FileDescriptor to(env.open(toPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  if (!to.isOpen()) return cannotOpenCopyTarget(toPath);
  return copyOpenFile(from.get(), st.st_size, to, fromPath, toPath);
}

namespace {

// The builder replaces through its seam, so that staging, a full disk and
// the crash sweeps reach every step.
class EnvReplaceDir : public ReplaceDir {
 public:
  explicit EnvReplaceDir(Env& env) : env_(env) {}
  int lstat(const std::string& path, struct stat* st) override { return env_.lstat(path, st); }
  int createNew(const std::string& path, mode_t mode) override {
    return env_.open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  }
  int rename(const std::string& from, const std::string& to) override { return env_.rename(from, to); }
  int remove(const std::string& path) override { return env_.remove(path); }
  int fsync(int fd) override { return env_.fsync(fd); }
  bool isRoot() override { return env_.effectiveUid() == 0; }
  pid_t processId() override { return env_.processId(); }

 private:
  Env& env_;
};

}  // namespace

bool replaceFileContents(Env& env, const std::string& path, std::string_view content,
                         mode_t mode, FileDescriptor* keptOpen) {
  return replaceFileWith(env, path, [content](int fd) { return writeAll(fd, content); }, mode, keptOpen);
}

bool replaceFileWith(Env& env, const std::string& path, const std::function<bool(int fd)>& write,
                     mode_t mode, FileDescriptor* keptOpen) {
  EnvReplaceDir dir(env);
  if (int err = replaceFileIn(dir, path, write, mode, keptOpen); err != 0) {
    errno = err;
    return false;
  }
  return true;
}

std::string checkServerUser(Env& env, const std::string& userName) {
  std::optional<Account> account = env.findAccount(userName);
  if (!account) {
    return formatError("The server can't find user %s, please create it.", userName.c_str());
  }
  // Only root can hand files to another account, so nothing more can be tested.
  if (env.effectiveUid() != 0) return "";
  // A fresh private name: a fixed one under /tmp could be planted by anyone.
  std::string pattern = env.systemPath("/tmp") + "/trychown.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  // The probe is our own fresh directory; lchown keeps it so even if it were
  // swapped for a link.
  int rc = env.lchown(pattern, account->uid, account->gid);
  env.remove(pattern);
  if (rc != 0) {
    return "The system will not allow you to use that user. Please select or create another.";
  }
  return "";
}

int chownTree(Env& env, const std::string& path, uid_t uid, gid_t gid) {
  if (path.empty() || path.front() != '/') return -1;
  struct stat st;
  if (env.lstat(path, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW: a directory swapped for a link after the lstat is not entered.
    FileDescriptor fd(env.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    DirHandle dir(fd.isOpen() ? fdopendir(fd.get()) : nullptr);
    if (dir) {
      fd.release();
      while (const struct dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (entry->d_ino == 0 || name == "." || name == ".." || name.size() > kMaxEntryName) {
          continue;
        }
        chownTree(env, path + "/" + std::string(name), uid, gid);
      }
    }
  }
  // lchown, not chown: a link planted in the tree must not hand its target
  // (which may be any file on the system) to the account.
  return env.lchown(path, uid, gid);
}

std::string chownTreeToUser(Env& env, const std::string& userName, const std::string& path) {
  if (env.effectiveUid() != 0) return "";
  std::optional<Account> account = env.findAccount(userName);
  if (!account) return formatError("Could not get system info about user %s", userName.c_str());
  chownTree(env, path, account->uid, account->gid);
  return "";
}

std::string chownToUser(Env& env, const std::string& userName, const std::string& path) {
  if (env.effectiveUid() != 0) return "";
  std::optional<Account> account = env.findAccount(userName);
  if (!account) return formatError("Could not get system info about user %s", userName.c_str());
  if (env.lchown(path, account->uid, account->gid) != 0) {
    return formatError("Could not change ownership of %s (%s)...", path.c_str(),
                       systemErrorText(errno).c_str());
  }
  return "";
}

int chmodConfigItem(const char* path, const struct stat*, int type) {
  // AT_SYMLINK_NOFOLLOW: an item swapped for a link after the walk examined
  // it must not pass the mode on to the link's target.
  if (type == FTW_F) return fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW);
  if (type == FTW_D) return fchmodat(AT_FDCWD, path, 0700, AT_SYMLINK_NOFOLLOW);
  return -1;
}

namespace {

int chmodConfigEntry(const char* path, const struct stat* status, int type, struct FTW*) {
  return chmodConfigItem(path, status, type);
}

}  // namespace

// FTW_PHYS: a link is reported as one (FTW_SL), which stops the walk, rather
// than followed to a target anywhere on the system.
int chmodConfigTree(const std::string& path) {
  return nftw(path.c_str(), chmodConfigEntry, 1, FTW_PHYS);
}

bool isDirectoryEmpty(const std::string& path) {
  DirHandle dir(opendir(path.c_str()));
  if (!dir) return false;
  while (const struct dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

bool listDirectory(const std::string& path, std::vector<std::string>* names) {
  DirHandle dir(opendir(path.c_str()));
  if (!dir) return false;
  names->clear();
  while (const struct dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  return true;
}

bool hasShellUnsafeChar(std::string_view text) {
  return text.find_first_of(kShellUnsafeChars) != std::string_view::npos;
}

std::string shortHostName(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos) return name;
  size_t unsafe = name.find_first_of(kShellUnsafeChars);
  if (unsafe == std::string::npos || unsafe < dot) return name;
  return name.substr(0, dot);
}

bool checkJavaVersion(Env& env, const std::string& javaHome) {
  if (javaHome.empty()) return false;
  // A private file: a fixed name under /tmp could be a link planted by anyone.
  std::string banner = env.systemPath("/tmp") + "/jdkver.XXXXXX";
  int fd = mkstemp(banner.data());
  if (fd < 0) return false;
  ::close(fd);
  runShellCommand(env, shellQuote(javaHome + "/jre/bin/java") + " -version 2> " +
                           shellQuote(banner));
  bool accepted = false;
  {
    std::ifstream in(banner);
    std::string line;
    while (std::getline(in, line)) {
      int version[4] = {0, 0, 0, 0};
      if (scanJavaBanner(line, version) < 3) continue;
      accepted = isSupportedJava(version);
      break;
    }
  }
  env.remove(banner);
  return accepted;
}

void parseComponentVersions(InstanceParams& params, const char* versionList) {
  if (versionList == nullptr) return;
  std::string_view rest = versionList;
  int field = 0;
  while (field < kPackageCount) {
    size_t start = rest.find_first_not_of(':');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(':');
    std::string_view text = rest.substr(0, end);
    if (params.selectedVersions[field] != 0) params.selectedVersions[field] = leadingInt(text);
    ++field;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
}

int readWholeFile(Env& env, const std::string& path, std::string* text) {
  text->clear();
  struct stat st;
  if (env.stat(path, &st) != 0 || st.st_size == 0) return 0;
  FileDescriptor fd(env.open(path, O_RDONLY));
  if (!fd.isOpen()) return -1;
  // The length is returned as an int; anything larger is not a file this
  // builder reads whole.
  if (st.st_size > std::numeric_limits<int>::max() - 1) return -2;
  // What was read before a failure, or up to the size stat gave, counts.
  std::string buffer;
  (void)readToEnd(fd.get(), &buffer, static_cast<size_t>(st.st_size));
  if (buffer.empty()) return -2;
  *text = std::move(buffer);
  return static_cast<int>(text->size());
}
