#include "product/daemon/standin_config.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/error_text.h"
#include "base/file_io.h"

static const size_t kMaxPasswordInput = 64 * 1024;
static const size_t kMaxConfigBytes = 1024 * 1024;

// Reads a configuration file of the directory `dirFd`. A FIFO or device
// planted there must not hold the daemon up, nor a huge file fill memory.
[[nodiscard]] static std::string readConfigFile(int dirFd, const std::string& name, const std::string& path,
                                                std::string* text) {
  FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return "cannot read " + path + ": " + systemErrorText(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "cannot read " + path + ": " + systemErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "cannot read " + path + ": not a regular file";
  text->clear();
  int err = readToEnd(fd.get(), text, kMaxConfigBytes);
  if (err == EFBIG) return "cannot read " + path + ": larger than 1 MiB";
  if (err != 0) return "cannot read " + path + ": " + systemErrorText(err);
  return "";
}

std::string openConfigDir(const std::string& configDir, int* fd) {
  // O_NOFOLLOW: the directory's owner decides the account, so a link must
  // not lend it the owner of another directory.
  FileDescriptor dir(::open(configDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return "cannot open the config directory " + configDir + ": " + systemErrorText(errno);
  *fd = dir.release();
  return "";
}

std::string readStandinConfigAt(int dirFd, const std::string& configDir, StandinConfig* config) {
  std::filesystem::path dir(configDir);
  while (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
  config->instanceDir = dir.parent_path().string();
  if (config->instanceDir.empty()) config->instanceDir = ".";
  const std::string xmlPath = configDir + "/server.xml";
  const std::string confPath = configDir + "/tessel.conf";
  std::string text;
  if (auto err = readConfigFile(dirFd, "server.xml", xmlPath, &text); !err.empty()) return err;
  if (auto status = parseServerXml(text, xmlPath, config); !status.ok()) return status.message;
  if (auto err = readConfigFile(dirFd, "tessel.conf", confPath, &text); !err.empty()) return err;
  config->pidLog.clear();
  config->user.clear();
  if (auto status = parseTesselConf(text, confPath, config); !status.ok()) return status.message;
  config->pidFile = pidFilePath(config->instanceDir, config->pidLog);
  return "";
}

std::string readStandinConfig(const std::string& configDir, StandinConfig* config) {
  int dirFd = -1;
  if (auto err = openConfigDir(configDir, &dirFd); !err.empty()) return err;
  FileDescriptor dir(dirFd);
  return readStandinConfigAt(dir.get(), configDir, config);
}

std::string readTokenPasswords(int fd, std::vector<std::string>* passwords) {
  std::string input;
  std::string error;
  int err = readToEnd(fd, &input, kMaxPasswordInput);
  if (err == EFBIG)
    error = "more than 64 KiB on standard input; expected token passwords, one per line";
  else if (err != 0)
    error = "cannot read the token passwords from standard input: " + systemErrorText(err);
  size_t pos = 0;
  while (error.empty() && pos < input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    size_t length = end - pos;
    if (length > 0 && input[end - 1] == '\r') --length;
    if (length > 0) passwords->push_back(input.substr(pos, length));
    pos = end + 1;
  }
  explicit_bzero(input.data(), input.size());
  return error;
}
