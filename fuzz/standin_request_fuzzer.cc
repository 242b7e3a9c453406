// Hands the input to the stand-in daemon as a request head (respondTo) and
// as a request target (mapRequestPath), over a small document root with a
// page, a subdirectory and a link leading out of it. Checks the response's
// shape rather than only its survival.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/work_dir.h"
#include "product/daemon/http_exchange.h"

namespace {

void writeFile(const std::string& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) std::abort();
  std::fclose(file);
}

// The document root (resolved, as the daemon gives it) and a file outside it.
const std::string& docRoot() {
  static const std::string root = [] {
    std::string work = makeFuzzWorkDir("standin_request_fuzzer");
    char* resolved = ::realpath(work.c_str(), nullptr);
    if (resolved == nullptr) std::abort();
    std::string dir(resolved);
    ::free(resolved);
    if (::mkdir((dir + "/root").c_str(), 0755) != 0 || ::mkdir((dir + "/root/sub").c_str(), 0755) != 0)
      std::abort();
    writeFile(dir + "/root/index.html", "<html>home</html>\n");
    writeFile(dir + "/root/sub/a.txt", "a");
    writeFile(dir + "/secret", "outside");
    if (::symlink("../secret", (dir + "/root/out").c_str()) != 0) std::abort();
    return dir + "/root";
  }();
  return root;
}

void checkResponse(const std::string& response) {
  if (!response.starts_with("HTTP/1.0 ")) std::abort();
  int status = 0;
  std::from_chars(response.data() + 9, response.data() + response.size(), status);
  if (status != 200 && status != 400 && status != 403 && status != 404 && status != 405) std::abort();
  size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) std::abort();
  std::string_view head(response.data(), headEnd + 2);
  if (head.find("Connection: close\r\n") == std::string_view::npos) std::abort();
  if (head.find("Content-Type: ") == std::string_view::npos) std::abort();
  size_t length = head.find("Content-Length: ");
  if (length == std::string_view::npos) std::abort();
  size_t declared = 0;
  std::from_chars(head.data() + length + 16, head.data() + head.size(), declared);
  size_t body = response.size() - headEnd - 4;
  // HEAD leaves the body out; otherwise the length is the body's.
  if (body != 0 && body != declared) std::abort();
  if (response.find("outside") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkResponse(respondTo(text, docRoot()));
  MappedPath mapped = mapRequestPath(docRoot(), text);
  if (mapped.status == 200) {
    if (!mapped.file.starts_with(docRoot() + "/")) std::abort();
  } else if (!mapped.file.empty() ||
             (mapped.status != 400 && mapped.status != 403 && mapped.status != 404)) {
    std::abort();
  }
  return 0;
}
