#include "product/daemon/standin_config.h"

#include <string.h>

#include <cerrno>
#include <filesystem>

#include "base/error_text.h"
#include "base/file_io.h"
#include "tree/tree_dir.h"

// The messages below spell out 64 KiB and 1 MiB; a change here needs them changed too.
static const size_t kMaxPasswordInput = 64 * 1024;
static const size_t kMaxConfigBytes = 1024 * 1024;

// Reads a configuration file of `dir`, in this daemon's words. A link, FIFO
// or device planted there must not lead the daemon elsewhere or hold it up,
// nor a huge file fill memory.
[[nodiscard]] static std::string readConfigFile(const TreeDir& dir, const std::string& name, std::string* text) {
  Status status = dir.readFile(name, kMaxConfigBytes, text);
  if (status.ok()) return "";
  const std::string where = "cannot read " + dir.pathOf(name) + ": ";
  if (status.code == EFBIG) return where + "larger than 1 MiB";
  if (status.code == kNotRegular || status.code == ELOOP) return where + "not a regular file";
  return where + systemErrorText(status.code);
}

std::string openConfigDir(const std::string& configDir, TreeDir* dir) {
  // Never through a link: the directory's owner decides the account, so a
  // link must not lend it the owner of another directory.
  if (Status status = TreeDir::open(configDir, dir); !status.ok())
    return "cannot open the config directory " + configDir + ": " + systemErrorText(status.code);
  return "";
}

std::string readStandinConfigAt(const TreeDir& dir, StandinConfig* config) {
  const std::string& configDir = dir.path();
  std::filesystem::path path(configDir);
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  config->instanceDir = path.parent_path().string();
  // A relative "config" has an empty parent, so the instance is the current directory.
  if (config->instanceDir.empty()) config->instanceDir = ".";
  std::string text;
  if (auto err = readConfigFile(dir, "server.xml", &text); !err.empty()) return err;
  if (auto status = parseServerXml(text, dir.pathOf("server.xml"), config); !status.ok()) return status.message;
  if (auto err = readConfigFile(dir, "tessel.conf", &text); !err.empty()) return err;
  // Cleared so that a PidLog or User missing from tessel.conf does not carry over a value `config`
  // already held.
  config->pidLog.clear();
  config->user.clear();
  if (auto status = parseTesselConf(text, dir.pathOf("tessel.conf"), config); !status.ok()) return status.message;
  // Only after tessel.conf is parsed, as pidLog comes from it.
  config->pidFile = pidFilePath(config->instanceDir, config->pidLog);
  return "";
}

std::string readStandinConfig(const std::string& configDir, StandinConfig* config) {
  TreeDir dir;
  if (auto err = openConfigDir(configDir, &dir); !err.empty()) return err;
  return readStandinConfigAt(dir, config);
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
    // "abc\r\n" yields "abc"; a line of only "\r" has length 0 and is skipped.
    if (length > 0 && input[end - 1] == '\r') --length;
    if (length > 0) passwords->push_back(input.substr(pos, length));
    // A last line without a newline ends at the input's size, so pos passes it and the loop stops.
    pos = end + 1;
  }
  // The raw input is wiped on every path, including a read failure, when no password has been
  // taken from it.
  explicit_bzero(input.data(), input.size());
  return error;
}
