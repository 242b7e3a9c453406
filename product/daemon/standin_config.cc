#include "product/daemon/standin_config.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/directive_lines.h"
#include "base/error_text.h"
#include "base/file_io.h"
#include "base/text.h"

static const size_t kMaxPasswordInput = 64 * 1024;
static const size_t kMaxConfigBytes = 1024 * 1024;

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static int lineAt(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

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

// One start, end or empty-element tag of an XML text.
struct XmlTag {
  std::string name;
  std::map<std::string, std::string> attributes;
  bool isEnd = false;
  bool isEmpty = false;
};

static std::string decodeEntities(std::string_view value) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string decoded;
  for (size_t i = 0; i < value.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (value.substr(i, entity.size()) == entity) {
        decoded += c;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) decoded += value[i];
  }
  return decoded;
}

static bool isNameChar(char c) { return !isBlank(c) && c != '=' && c != '/' && c != '>' && c != '"' && c != '\''; }

// Parses the inside of a tag, `body` being the text between '<' and '>'.
static bool parseTagBody(std::string_view body, XmlTag* tag) {
  size_t i = 0;
  if (i < body.size() && body[i] == '/') {
    tag->isEnd = true;
    ++i;
  }
  size_t nameStart = i;
  while (i < body.size() && isNameChar(body[i])) ++i;
  tag->name = std::string(body.substr(nameStart, i - nameStart));
  if (tag->name.empty()) return false;
  for (;;) {
    while (i < body.size() && isBlank(body[i])) ++i;
    if (i == body.size()) return true;
    if (body[i] == '/' && i + 1 == body.size() && !tag->isEnd) {
      tag->isEmpty = true;
      return true;
    }
    size_t attrStart = i;
    while (i < body.size() && isNameChar(body[i])) ++i;
    std::string attr(body.substr(attrStart, i - attrStart));
    while (i < body.size() && isBlank(body[i])) ++i;
    if (attr.empty() || i == body.size() || body[i] != '=') return false;
    ++i;
    while (i < body.size() && isBlank(body[i])) ++i;
    if (i == body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    char quote = body[i++];
    size_t close = body.find(quote, i);
    if (close == std::string_view::npos) return false;
    tag->attributes[attr] = decodeEntities(body.substr(i, close - i));
    i = close + 1;
  }
}

// Finds the next tag at or after `*pos`, skipping comments, processing
// instructions, declarations and character data. Returns false at the end
// of the text or on an error, which then is set in `*error`.
static bool nextTag(std::string_view text, const std::string& path, size_t* pos, XmlTag* tag,
                    std::string* error) {
  for (;;) {
    size_t open = text.find('<', *pos);
    if (open == std::string_view::npos) return false;
    const std::pair<std::string_view, std::string_view> kSkipped[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    bool skipped = false;
    for (const auto& [start, end] : kSkipped) {
      if (text.substr(open, start.size()) != start) continue;
      size_t close = text.find(end, open + start.size());
      if (close == std::string_view::npos) {
        *error = path + ":" + std::to_string(lineAt(text, open)) + ": unterminated " + std::string(start);
        return false;
      }
      *pos = close + end.size();
      skipped = true;
      break;
    }
    if (skipped) continue;
    size_t close = open + 1;
    char quote = 0;
    while (close < text.size() && (quote != 0 || text[close] != '>')) {
      if (quote != 0 && text[close] == quote)
        quote = 0;
      else if (quote == 0 && (text[close] == '"' || text[close] == '\''))
        quote = text[close];
      ++close;
    }
    *tag = XmlTag();
    if (close == text.size() || !parseTagBody(text.substr(open + 1, close - open - 1), tag)) {
      *error = path + ":" + std::to_string(lineAt(text, open)) + ": malformed tag";
      return false;
    }
    *pos = close + 1;
    return true;
  }
}

std::string parseServerXml(std::string_view text, const std::string& path, StandinConfig* config) {
  bool hasLs = false;
  bool hasVs = false;
  std::string port;
  std::string docRoot;
  int depth = 0;
  int vsDepth = -1;  // depth of the first VS element while inside it
  size_t pos = 0;
  XmlTag tag;
  std::string error;
  while (nextTag(text, path, &pos, &tag, &error)) {
    if (tag.isEnd) {
      --depth;
      if (depth == vsDepth) vsDepth = -1;
      continue;
    }
    if (tag.name == "LS" && !hasLs) {
      hasLs = true;
      auto found = tag.attributes.find("port");
      if (found == tag.attributes.end()) return path + ": the LS element has no port attribute";
      port = found->second;
    } else if (tag.name == "VS" && !hasVs) {
      hasVs = true;
      if (!tag.isEmpty) vsDepth = depth;
    } else if (tag.name == "PROPERTY" && vsDepth >= 0 && depth == vsDepth + 1 && docRoot.empty()) {
      auto name = tag.attributes.find("name");
      auto value = tag.attributes.find("value");
      if (name != tag.attributes.end() && name->second == "docroot" && value != tag.attributes.end())
        docRoot = value->second;
    }
    if (!tag.isEmpty) ++depth;
  }
  if (!error.empty()) return error;
  if (!hasLs) return path + ": no LS element gives the port";
  int number = parsePort(port).value_or(0);
  if (number == 0) return path + ": port [" + port + "] of the LS element is not a number from 1 to 65535";
  if (docRoot.empty()) return path + ": no docroot property in the VS element";
  config->port = number;
  config->docRoot = docRoot;
  return "";
}

std::string parseTesselConf(std::string_view text, const std::string& path, StandinConfig* config) {
  for (const DirectiveLine& line : directiveLines(text)) {
    std::string key = lowerCase(line.key);
    std::string value(line.value);
    const std::string where = path + ":" + std::to_string(line.number) + ": ";
    if (key == "security") {
      std::string setting = lowerCase(value);
      if (setting != "on" && setting != "off") return where + "Security must be on or off, not [" + value + "]";
      config->isSecure = setting == "on";
    } else if (key == "pidlog") {
      if (value.empty()) return where + "PidLog names no file";
      config->pidLog = value;
    } else if (key == "user") {
      config->user = value;
    }
  }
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
  if (auto err = parseServerXml(text, xmlPath, config); !err.empty()) return err;
  if (auto err = readConfigFile(dirFd, "tessel.conf", confPath, &text); !err.empty()) return err;
  config->pidLog.clear();
  config->user.clear();
  if (auto err = parseTesselConf(text, confPath, config); !err.empty()) return err;
  if (config->pidLog.empty())
    config->pidLog = config->instanceDir + "/logs/pid";
  else if (config->pidLog[0] != '/')
    config->pidLog = config->instanceDir + "/" + config->pidLog;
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
