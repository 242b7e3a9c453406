/*
 * Answers one HTTP/1.0 request head with a complete response text for a static file under a
 * document root. respondTo checks the request line, allows only GET and HEAD, maps the target
 * through mapRequestPath, reads the file with readServedFile and builds the reply with
 * responseText; each refusal on the way becomes an HTML errorResponse carrying its status.
 * mapRequestPath strips query and fragment, percent-decodes, refuses ".." segments, resolves with
 * realpath and requires the result to lie inside the document root, serving a directory's
 * index.html. A HEAD reply carries the same headers, Content-Length included, without the body.
 */
#include "product/daemon/http_exchange.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/file_io.h"
#include "base/text.h"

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
    // An escape needs two characters after '%': "%4" at the end of the text fails.
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    // "%00" is refused so a NUL never reaches the C string given to realpath.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    *decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

static bool hasDotDotSegment(std::string_view path) {
  size_t pos = 0;
  // Running to pos == size examines a trailing segment too: "/a/.." yields "", "a" and "..".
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
  // The character after the prefix must be '/', so "/srv/www2" is not inside "/srv/www"; the root
  // is compared as given, so it must be in realpath's form without a trailing slash for any file
  // to match.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Resolves `path` and checks that it stays in `root`: 200 and the resolved
// path, else 403 or 404.
static MappedPath resolvedInside(const std::string& path, const std::string& root) {
  // realpath follows every link, so a link inside the root pointing out of it is caught by the
  // isInside check below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A missing file or a non-directory on the way gives 404; other failures such as permissions or
  // link loops give 403.
  if (resolved == nullptr) return {errno == ENOENT || errno == ENOTDIR ? 404 : 403, ""};
  std::string real(resolved);
  ::free(resolved);
  if (!isInside(real, root)) return {403, ""};
  return {200, real};
}

MappedPath mapRequestPath(const std::string& docRoot, std::string_view target) {
  if (target.empty() || target[0] != '/') return {400, ""};
  // Query and fragment are cut off; with neither present find_first_of gives npos and the whole
  // target is kept.
  target = target.substr(0, target.find_first_of("?#"));
  std::string decoded;
  if (!percentDecoded(target, &decoded)) return {400, ""};
  // Checked before and after decoding, since "%2e%2e" and "%2F" only show their dots and slashes
  // once decoded.
  if (hasDotDotSegment(target) || hasDotDotSegment(decoded)) return {403, ""};
  // The target begins with '/', so "/a.html" becomes docRoot + "/a.html".
  MappedPath mapped = resolvedInside(docRoot + decoded, docRoot);
  if (mapped.status != 200) return mapped;
  struct stat st;
  if (::stat(mapped.file.c_str(), &st) != 0) return {404, ""};
  if (S_ISDIR(st.st_mode)) {
    // A directory serves its index.html, resolved again because index.html can itself be a link.
    mapped = resolvedInside(mapped.file + "/index.html", docRoot);
    if (mapped.status != 200) return mapped;
    if (::stat(mapped.file.c_str(), &st) != 0) return {404, ""};
  }
  // FIFOs, devices and the like are refused with 403.
  if (!S_ISREG(st.st_mode)) return {403, ""};
  return mapped;
}

std::string contentTypeFor(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  size_t dot = fileName.rfind('.');
  // Only the last path component counts and the extension is lowercased: "/x/Photo.JPG" gives
  // "jpg", "/a.d/readme" gives "", "pack.tar.gz" gives "gz".
  std::string extension = dot == std::string_view::npos ? "" : lowerCase(fileName.substr(dot + 1));
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html"}, {"htm", "text/html"},  {"txt", "text/plain"},  {"css", "text/css"},
      {"js", "text/javascript"}, {"png", "image/png"}, {"gif", "image/gif"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}};
  auto found = kTypes.find(extension);
  // Any unknown or missing extension is served as application/octet-stream.
  return found != kTypes.end() ? found->second : "application/octet-stream";
}

static const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    // A status not listed keeps its number but gets this phrase.
    default: return "Internal Server Error";
  }
}

static std::string responseText(int status, const std::string& contentType, const std::string& body,
                                bool withBody, const std::string& extraHeaders = "") {
  std::string response = "HTTP/1.0 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  response += "Server: lanternd-wdog (stand-in)\r\n";
  // extraHeaders must be whole header lines, each ending in "\r\n".
  response += extraHeaders;
  response += "Content-Type: " + contentType + "\r\n";
  // The length is the body's even when withBody is false, so HEAD reports what GET would send.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  if (withBody) response += body;
  return response;
}

std::string errorResponse(int status, bool withBody, const std::string& extraHeaders) {
  std::string title = std::to_string(status) + " " + reasonPhrase(status);
  return responseText(status, "text/html",
                      "<html><head><title>" + title + "</title></head><body><h1>" + title +
                          "</h1></body></html>\n",
                      withBody, extraHeaders);
}

static bool isTokenChar(char c) {
  // The token characters of HTTP's method grammar: letters, digits and these symbols.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

static bool isHttpVersion(std::string_view version) {
  if (version.substr(0, 5) != "HTTP/") return false;
  version.remove_prefix(5);
  size_t dot = version.find('.');
  // One dot with at least one digit on each side: "HTTP/1.1" passes, "HTTP/1.", "HTTP/.1" and
  // "HTTP/11" fail.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == version.size()) return false;
  for (size_t i = 0; i < version.size(); ++i)
    if (i != dot && (version[i] < '0' || version[i] > '9')) return false;
  return true;
}

// Reads a regular file that mapRequestPath chose; a link put in its place
// since is not followed.
static int readServedFile(const std::string& path, std::string* content) {
  // O_NOFOLLOW refuses a link swapped in since mapping, and O_NONBLOCK keeps a swapped-in FIFO
  // from blocking the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // A missing file gives 404; every other open failure, a refused link included, gives 403.
  if (fd.get() < 0) return errno == ENOENT ? 404 : 403;
  struct stat st;
  // Checked again on the open descriptor because the entry may have changed since mapRequestPath
  // looked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 403;
  return readToEnd(fd.get(), content) == 0 ? 200 : 403;
}

std::string respondTo(std::string_view requestHead, const std::string& docRoot) {
  // Only the request line is read; header lines after it are ignored.
  std::string_view line = requestHead.substr(0, requestHead.find('\n'));
  // Accepts both "\r\n" and a bare "\n" line end.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t firstSpace = line.find(' ');
  size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  // Exactly two spaces are required: "GET / HTTP/1.0" passes, while "GET /a b HTTP/1.0" and "GET
  // /" get 400.
  if (secondSpace == std::string_view::npos || line.find(' ', secondSpace + 1) != std::string_view::npos)
    return errorResponse(400, true);
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  bool isValidMethod = !method.empty();
  for (char c : method) isValidMethod = isValidMethod && isTokenChar(c);
  if (!isValidMethod || target.empty() || !isHttpVersion(version)) return errorResponse(400, true);
  // A well-formed method other than GET or HEAD gets 405 with the Allow header naming both.
  if (method != "GET" && method != "HEAD") return errorResponse(405, true, "Allow: GET, HEAD\r\n");
  bool withBody = method == "GET";
  MappedPath mapped = mapRequestPath(docRoot, target);
  // Error pages carry a body only for GET.
  if (mapped.status != 200) return errorResponse(mapped.status, withBody);
  std::string content;
  if (int status = readServedFile(mapped.file, &content); status != 200) return errorResponse(status, withBody);
  return responseText(200, contentTypeFor(mapped.file), content, withBody);
}
