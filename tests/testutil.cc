/*
 * Helpers shared by the tests: a temporary directory removed with everything in it when its object
 * dies, file helpers that report trouble as gtest failures, and runners that fork a child and turn
 * its exit into a plain number. coreInstallCache and layOutTemplateRoot prepare an install answer
 * file and a bare server root. treeSnapshot prints a directory tree as sorted text in which long
 * digit runs are masked, so two trees can be compared as strings. ScopedEnv sets or clears one
 * environment variable for a scope, and the loopback helpers find a free port and make one-shot
 * TCP exchanges with a local server.
 */
#include "tests/testutil.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

TempDir::TempDir() {
  char pattern[] = "/tmp/setup-test.XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable array in place; without a directory no test can go
  // on, hence the abort.
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; anything left behind is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // On failure this records a non-fatal failure and the function returns an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string mkscriptTarget(const std::string& commandLine) {
  // Returns the last space-separated word of a mkscript command line, e.g. "/r/bin/mkscript -x
  // /r/start" gives "/r/start"; other lines give "".
  if (commandLine.find("/mkscript ") == std::string::npos) return "";
  return commandLine.substr(commandLine.rfind(' ') + 1);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A fatal assertion here only returns from writeFile; the caller goes on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << content;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  // Follows links; -1 when the target is missing, else all permission bits including setuid,
  // setgid and sticky.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string fileState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream state;
  // E.g. "644 0:0 [text]": octal mode, numeric owner and group, then the content.
  state << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid
        << " [" << readFile(path) << "]";
  return state.str();
}

int runAsUser(const std::string& user, const std::function<int()>& body) {
  const struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups are dropped and the group set before setuid, since after it the child could no longer
    // change them; 125 marks a failed drop.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  // A body that itself returns 125 is read as a failed drop, -1.
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

std::string coreInstallCache(const std::string& root, int httpPort) {
  // The example's answers, one KEY=VALUE a line without its alignment,
  // aimed at `root`; the tests' own port and administrator password, and no
  // default language.
  std::istringstream example(readFile(EXAMPLE_CACHE));
  std::string text;
  for (std::string line; std::getline(example, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      text += line + "\n";
      continue;
    }
    const std::string key = line.substr(0, eq);
    const size_t start = line.find_first_not_of(" \t", eq + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    // Searching again from at + root.size() skips the root just inserted, so a root that itself
    // contains "/opt/larkin" cannot loop; e.g. "/opt/larkin/bin" with root "/tmp/r" becomes
    // "/tmp/r/bin".
    for (size_t at = value.find("/opt/larkin"); at != std::string::npos;
         at = value.find("/opt/larkin", at + root.size())) {
      value.replace(at, std::string("/opt/larkin").size(), root);
    }
    if (key == "DefLang") continue;
    if (key == "HttpPort") value = std::to_string(httpPort);
    if (key == "AdminPassword") value = "pw";
    text += key + "=" + value + "\n";
  }
  return text;
}

void layOutTemplateRoot(const std::string& root, const std::string& productDir,
                        const std::string& systemRoot) {
  namespace fs = std::filesystem;
  for (const char* dir : {"bin/https/install", "setup", "plugins/java/samples/webapps",
                          "bin/https/httpadmin/bin", "bin/https/bin"}) {
    fs::create_directories(root + "/" + dir);
  }
  fs::create_directories(systemRoot + "/etc");
  fs::copy(productDir + "/misc", root + "/bin/https/install/misc", fs::copy_options::recursive);
}

int runInChild(const std::function<int()>& body) {
  // Flushes stdio before fork so output still buffered in the parent cannot be written a second
  // time by the child.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  // _exit keeps the child from running the parent's destructors and atexit handlers; a child
  // killed by a signal is reported as -1.
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string treeSnapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  if (!fs::exists(dir)) return "missing\n";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    // The mode is printed in decimal, so 0644 appears as 420; for a dangling link fileMode gives
    // -1.
    std::string line = path.substr(dir.size()) + " " + std::to_string(fileMode(path)) + " ";
    if (entry.is_symlink()) {
      line += "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "dir";
    } else {
      line += readFile(path);
    }
    lines.push_back(std::move(line));
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) {
    size_t i = 0;
    while (i < line.size()) {
      size_t j = i;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      // A run of nine or more digits becomes one 'T', e.g. "f.123456789" gives "f.T", while
      // shorter runs such as "420" stay.
      if (j - i >= 9) {
        text += 'T';
        i = j;
      } else if (j > i) {
        text.append(line, i, j - i);
        i = j;
      } else {
        text += line[i++];
      }
    }
    text += '\n';
  }
  return text;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is saved before any change so the destructor can restore it, or unset the
  // variable if it had none.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int freeLoopbackPort() {
  // Binding port 0 lets the kernel choose a free port, read back with getsockname; the socket is
  // closed again, so the port is free but not held, and -1 means no port was found.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(port);
  // A ten-second receive timeout keeps reads from a silent server from blocking forever.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string loopbackRoundTrip(int port, const std::string& request) {
  int fd = connectLoopback(port);
  // The text "refused" stands for a failed connection, so callers can test for it like any reply.
  if (fd < 0) return "refused";
  std::string response;
  // MSG_NOSIGNAL turns a peer that already closed into an error instead of SIGPIPE; a short send
  // leaves the response empty.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return response;
}
