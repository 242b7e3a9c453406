#include "product/daemon/standin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <list>
#include <optional>
#include <map>
#include <stop_token>
#include <thread>

#include "product/daemon/server_account.h"

static const char kProgram[] = "lanternd-wdog";
static const size_t kMaxPasswordInput = 64 * 1024;
static const size_t kMaxConfigBytes = 1024 * 1024;

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

static std::string errorText(int err) { return strerror(err); }

static std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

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
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return "cannot read " + path + ": " + errorText(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "cannot read " + path + ": " + errorText(errno);
  if (!S_ISREG(st.st_mode)) return "cannot read " + path + ": not a regular file";
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + path + ": " + errorText(errno);
    if (n == 0) return "";
    if (text->size() + static_cast<size_t>(n) > kMaxConfigBytes)
      return "cannot read " + path + ": larger than 1 MiB";
    text->append(buf, static_cast<size_t>(n));
  }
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

// The port number of a text of decimal digits from 1 to 65535, else 0.
static int portNumber(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text[0] < '0' || text[0] > '9' || ec != std::errc() || end != text.data() + text.size())
    return 0;
  return port >= 1 && port <= 65535 ? port : 0;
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
  int number = portNumber(port);
  if (number == 0) return path + ": port [" + port + "] of the LS element is not a number from 1 to 65535";
  if (docRoot.empty()) return path + ": no docroot property in the VS element";
  config->port = number;
  config->docRoot = docRoot;
  return "";
}

std::string parseTesselConf(std::string_view text, const std::string& path, StandinConfig* config) {
  int lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    size_t keyEnd = 0;
    while (keyEnd < line.size() && !isBlank(line[keyEnd])) ++keyEnd;
    std::string key = lowerCase(line.substr(0, keyEnd));
    std::string value(trimmed(line.substr(keyEnd)));
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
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
  Fd dir(::open(configDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return "cannot open the config directory " + configDir + ": " + errorText(errno);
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
  Fd dir(dirFd);
  return readStandinConfigAt(dir.get(), configDir, config);
}

std::string readTokenPasswords(int fd, std::vector<std::string>* passwords) {
  std::string input;
  std::string error;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the token passwords from standard input: " + errorText(errno);
      break;
    }
    if (n == 0) break;
    if (input.size() + static_cast<size_t>(n) > kMaxPasswordInput) {
      error = "more than 64 KiB on standard input; expected token passwords, one per line";
      break;
    }
    input.append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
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

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false for a bad escape or an encoded NUL.
static bool percentDecoded(std::string_view text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    *decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

static bool hasDotDotSegment(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

static bool isInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Resolves `path` and checks that it stays in `root`: 200 and the resolved
// path, else 403 or 404.
static MappedPath resolvedInside(const std::string& path, const std::string& root) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {errno == ENOENT || errno == ENOTDIR ? 404 : 403, ""};
  std::string real(resolved);
  ::free(resolved);
  if (!isInside(real, root)) return {403, ""};
  return {200, real};
}

MappedPath mapRequestPath(const std::string& docRoot, std::string_view target) {
  if (target.empty() || target[0] != '/') return {400, ""};
  target = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  if (!percentDecoded(target, &decoded)) return {400, ""};
  if (hasDotDotSegment(target) || hasDotDotSegment(decoded)) return {403, ""};
  MappedPath mapped = resolvedInside(docRoot + decoded, docRoot);
  if (mapped.status != 200) return mapped;
  struct stat st;
  if (::stat(mapped.file.c_str(), &st) != 0) return {404, ""};
  if (S_ISDIR(st.st_mode)) {
    mapped = resolvedInside(mapped.file + "/index.html", docRoot);
    if (mapped.status != 200) return mapped;
    if (::stat(mapped.file.c_str(), &st) != 0) return {404, ""};
  }
  if (!S_ISREG(st.st_mode)) return {403, ""};
  return mapped;
}

std::string contentTypeFor(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  size_t dot = fileName.rfind('.');
  std::string extension = dot == std::string_view::npos ? "" : lowerCase(fileName.substr(dot + 1));
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html"}, {"htm", "text/html"},  {"txt", "text/plain"},  {"css", "text/css"},
      {"js", "text/javascript"}, {"png", "image/png"}, {"gif", "image/gif"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}};
  auto found = kTypes.find(extension);
  return found != kTypes.end() ? found->second : "application/octet-stream";
}

static const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

static std::string responseText(int status, const std::string& contentType, const std::string& body,
                                bool withBody, const std::string& extraHeaders = "") {
  std::string response = "HTTP/1.0 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  response += "Server: lanternd-wdog (stand-in)\r\n";
  response += extraHeaders;
  response += "Content-Type: " + contentType + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  if (withBody) response += body;
  return response;
}

static std::string errorResponse(int status, bool withBody, const std::string& extraHeaders = "") {
  std::string title = std::to_string(status) + " " + reasonPhrase(status);
  return responseText(status, "text/html",
                      "<html><head><title>" + title + "</title></head><body><h1>" + title +
                          "</h1></body></html>\n",
                      withBody, extraHeaders);
}

static bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

static bool isHttpVersion(std::string_view version) {
  if (version.substr(0, 5) != "HTTP/") return false;
  version.remove_prefix(5);
  size_t dot = version.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == version.size()) return false;
  for (size_t i = 0; i < version.size(); ++i)
    if (i != dot && (version[i] < '0' || version[i] > '9')) return false;
  return true;
}

// Reads a regular file that mapRequestPath chose; a link put in its place
// since is not followed.
static int readServedFile(const std::string& path, std::string* content) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? 404 : 403;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 403;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 403;
    if (n == 0) return 200;
    content->append(buf, static_cast<size_t>(n));
  }
}

std::string respondTo(std::string_view requestHead, const std::string& docRoot) {
  std::string_view line = requestHead.substr(0, requestHead.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t firstSpace = line.find(' ');
  size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos || line.find(' ', secondSpace + 1) != std::string_view::npos)
    return errorResponse(400, true);
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  bool isValidMethod = !method.empty();
  for (char c : method) isValidMethod = isValidMethod && isTokenChar(c);
  if (!isValidMethod || target.empty() || !isHttpVersion(version)) return errorResponse(400, true);
  if (method != "GET" && method != "HEAD") return errorResponse(405, true, "Allow: GET, HEAD\r\n");
  bool withBody = method == "GET";
  MappedPath mapped = mapRequestPath(docRoot, target);
  if (mapped.status != 200) return errorResponse(mapped.status, withBody);
  std::string content;
  if (int status = readServedFile(mapped.file, &content); status != 200) return errorResponse(status, withBody);
  return responseText(200, contentTypeFor(mapped.file), content, withBody);
}

std::string listenOnLoopback(int port, int* fd) {
  const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return where + errorText(errno);
  // A restart must not wait for connections of the previous run to time out.
  int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock.get(), 16) != 0)
    return where + errorText(errno);
  *fd = sock.release();
  return "";
}

std::string writePidFile(const std::string& path, pid_t pid) {
  std::string temporary = path + ".XXXXXX";
  Fd fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) return "cannot write the pid file " + path + ": " + errorText(errno);
  const std::string text = std::to_string(pid) + "\n";
  bool isWritten = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fchmod(fd.get(), 0644) == 0;
  int err = errno;
  if (::close(fd.release()) != 0 && isWritten) {
    isWritten = false;
    err = errno;
  }
  if (isWritten && ::rename(temporary.c_str(), path.c_str()) == 0) return "";
  if (isWritten) err = errno;
  ::unlink(temporary.c_str());
  return "cannot write the pid file " + path + ": " + errorText(err);
}

void removePidFileIfItHolds(const std::string& path, pid_t pid) {
  // A FIFO put in its place must not hold up the daemon's end.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == std::to_string(pid) + "\n")
    ::unlink(path.c_str());
}

static volatile sig_atomic_t stopRequested = 0;
static volatile sig_atomic_t reloadRequested = 0;
static volatile sig_atomic_t rotateRequested = 0;

static void onSignal(int signal) {
  if (signal == SIGHUP)
    reloadRequested = 1;
  else if (signal == SIGUSR1)
    rotateRequested = 1;
  else
    stopRequested = 1;
}

void blockServerSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaddset(&set, signal);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

static void reportRequests() {
  if (reloadRequested) {
    reloadRequested = 0;
    std::fprintf(stderr, "%s: the stand-in does not reload its configuration; restart it to apply changes\n",
                 kProgram);
  }
  if (rotateRequested) {
    rotateRequested = 0;
    std::fprintf(stderr, "%s: the stand-in keeps no logs of its own to rotate\n", kProgram);
  }
}

// Waits for `events` on `fd` until the deadline. True when the descriptor
// is ready; false on time-out, error or a stop request. Runs in a worker
// thread, where the server's signals stay blocked, so it looks at `stop`
// at least every tenth of a second.
static bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
                    const std::stop_token& stop) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stop.stop_requested()) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

static bool isHeadComplete(const std::string& received) {
  return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

static void serveConnection(int client, const std::string& docRoot, const ServeLimits& limits,
                            const std::stop_token& stop) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.connectionMillis);
  std::string received;
  bool isAtEnd = false;
  char buf[4096];
  while (!isHeadComplete(received) && received.size() <= limits.maxHeadBytes && !isAtEnd) {
    if (!waitFor(client, POLLIN, deadline, stop)) return;
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      isAtEnd = true;
      continue;
    }
    received.append(buf, static_cast<size_t>(n));
  }
  if (received.empty()) return;
  std::string response =
      received.size() > limits.maxHeadBytes && !isHeadComplete(received.substr(0, limits.maxHeadBytes))
          ? errorResponse(400, true)
          : respondTo(received, docRoot);
  size_t sent = 0;
  while (sent < response.size()) {
    if (!waitFor(client, POLLOUT, deadline, stop)) return;
    ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Closing with unread input would reset the connection and could discard
  // the answer at the client; read what it still sends, boundedly.
  ::shutdown(client, SHUT_WR);
  auto lingerEnd = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  while (waitFor(client, POLLIN, lingerEnd, stop)) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

// One client served on its own thread. The thread is declared last, so it
// is joined (after a stop request) before the rest goes away.
struct Worker {
  Fd client;
  std::atomic<bool> isDone{false};
  std::jthread thread;

  Worker(int fd, const std::string& docRoot, const ServeLimits& limits) : client(fd) {
    thread = std::jthread([this, &docRoot, &limits](std::stop_token stop) {
      serveConnection(client.get(), docRoot, limits, stop);
      isDone = true;
    });
  }
};

void serveUntilStopped(int listenFd, const std::string& docRoot, const ServeLimits& limits) {
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, nullptr, &waitMask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigdelset(&waitMask, signal);
  std::list<Worker> workers;
  while (!stopRequested) {
    std::erase_if(workers, [](const Worker& w) { return w.isDone.load(); });
    // With every slot taken the listener is not polled: new clients wait in
    // the listen backlog until a worker ends. The time-out lets us notice one.
    pollfd p{workers.size() < limits.maxConnections ? listenFd : -1, POLLIN, 0};
    const timespec tick{0, 100 * 1000 * 1000};
    int n = ::ppoll(&p, 1, workers.empty() ? nullptr : &tick, &waitMask);
    reportRequests();
    if (n <= 0 || stopRequested) continue;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) workers.emplace_back(client, docRoot, limits);
  }
}

static int failure(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

// Checks the token passwords the server needs; they are wiped from memory
// once counted, as the stand-in has no tokens to open with them.
[[nodiscard]] static std::string takeTokenPasswords(int passwordFd) {
  std::vector<std::string> passwords;
  std::string error = readTokenPasswords(passwordFd, &passwords);
  bool hasPassword = !passwords.empty();
  for (std::string& password : passwords) explicit_bzero(password.data(), password.size());
  if (!error.empty()) return error;
  if (!hasPassword) return "security is on but no token password was given on standard input";
  return "";
}

std::string openErrorLog(const std::string& path) {
  // O_NOFOLLOW and the type check: the logs directory is the account's, and
  // a FIFO must not hold the daemon up.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return "cannot open the error log " + path + ": " + errorText(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "cannot open the error log " + path + ": " + errorText(errno);
  if (!S_ISREG(st.st_mode)) return "cannot open the error log " + path + ": not a regular file";
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0)
    return "cannot open the error log " + path + ": " + errorText(errno);
  return "";
}

// Reads the configuration; as root with the effective ids of the config
// directory's owner, so that a link planted there opens nothing the owner
// could not open itself. Then decides the account to serve as.
[[nodiscard]] static std::string readConfigAs(const std::string& configDir, bool isRoot, StandinConfig* config,
                                              ServerAccount* account) {
  int dirFd = -1;
  if (auto err = openConfigDir(configDir, &dirFd); !err.empty()) return err;
  Fd dir(dirFd);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return "cannot open the config directory " + configDir + ": " + errorText(errno);
  {
    std::optional<EffectiveIds> ids;
    if (isRoot && st.st_uid != 0) {
      ids.emplace(st.st_uid, st.st_gid);
      if (!ids->isActive()) return ids->error();
    }
    if (auto err = readStandinConfigAt(dir.get(), configDir, config); !err.empty()) return err;
  }
  if (!isRoot) return "";
  return chooseServerAccount(st.st_uid, config->user, systemAccountByName, systemAccountByUid, account);
}

// The pid files: the PidLog file, and logs/pid, where the control scripts
// look, when PidLog names another file.
static std::vector<std::string> pidFilesOf(const StandinConfig& config) {
  std::vector<std::string> files{config.pidLog};
  const std::string standard = config.instanceDir + "/logs/pid";
  if (config.pidLog != standard) files.push_back(standard);
  return files;
}

// Tells whoever waits on `readyFd` that the server is up, and lets go of it.
static void reportReady(int readyFd) {
  if (readyFd < 0) return;
  static const char kReady[] = "ready\n";
  (void)!::write(readyFd, kReady, sizeof kReady - 1);
  ::close(readyFd);
}

int runStandin(const StandinOptions& options) {
  // A start script that gave up waiting has closed the readiness pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const bool isRoot = ::geteuid() == 0;
  StandinConfig config;
  ServerAccount account;
  if (auto err = readConfigAs(options.configDir, isRoot, &config, &account); !err.empty()) return failure(err);
  // Blocked from here on, a stop request that arrives while the pid file is
  // written waits for the loop instead of leaving the file behind.
  blockServerSignals();
  // The port is bound while still root, so ports below 1024 work; nothing
  // else is done with root's rights.
  int listenFd = -1;
  if (auto err = listenOnLoopback(config.port, &listenFd); !err.empty()) return failure(err);
  Fd listener(listenFd);
  if (isRoot) {
    if (auto err = becomeAccount(account); !err.empty()) return failure(err);
  }
  if (!options.errorLog.empty()) {
    if (auto err = openErrorLog(options.errorLog); !err.empty()) return failure(err);
  }
  if (config.isSecure) {
    if (auto err = takeTokenPasswords(options.passwordFd); !err.empty()) return failure(err);
  }
  // Standard input may be a pipe or terminal its writer waits on; the
  // server holds it no longer than needed.
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() >= 0) ::dup2(devNull.get(), STDIN_FILENO);

  char* resolved = ::realpath(config.docRoot.c_str(), nullptr);
  if (resolved == nullptr) return failure("cannot use the document root " + config.docRoot + ": " + errorText(errno));
  std::string docRoot(resolved);
  ::free(resolved);
  struct stat st;
  if (::stat(docRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure("cannot use the document root " + config.docRoot + ": " + errorText(ENOTDIR));

  const pid_t pid = ::getpid();
  const std::vector<std::string> pidFiles = pidFilesOf(config);
  for (const std::string& file : pidFiles) {
    if (auto err = writePidFile(file, pid); !err.empty()) {
      for (const std::string& written : pidFiles) removePidFileIfItHolds(written, pid);
      return failure(err);
    }
  }
  std::fprintf(stderr, "%s: stand-in server (pid %d) serving %s on http://127.0.0.1:%d/\n", kProgram,
               static_cast<int>(pid), docRoot.c_str(), config.port);
  std::fflush(stderr);
  reportReady(options.readyFd);
  serveUntilStopped(listener.get(), docRoot, ServeLimits());
  for (const std::string& file : pidFiles) removePidFileIfItHolds(file, pid);
  std::fprintf(stderr, "%s: stopped\n", kProgram);
  return 0;
}
