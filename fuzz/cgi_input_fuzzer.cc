// Decodes the input as a GET query string and, when its length is one a
// request may announce, as a POST body read from a stream; both must give
// every variable the value a plain decoding gives its first occurrence.
// post_begin() ends the program on a malformed CONTENT_LENGTH, so it only
// ever sees the exact length of the body it reads.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serverlib/serverlib.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The variables in order of first appearance, each with its first value.
std::vector<std::pair<std::string, std::string>> expectedVariables(std::string_view form) {
  std::vector<std::pair<std::string, std::string>> variables;
  std::map<std::string, bool> seen;
  size_t start = 0;
  while (start <= form.size()) {
    size_t end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    std::string_view pair = form.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = decoded(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decoded(pair.substr(eq + 1));
    if (seen.emplace(name, true).second) variables.emplace_back(name, value);
  }
  return variables;
}

void checkVariables(std::string_view form, const char* how) {
  auto variables = expectedVariables(form);
  std::string absent = "absent";
  for (const auto& [name, value] : variables) {
    std::optional<std::string> got = get_cgi_var(name);
    if (!got || *got != value) {
      std::fprintf(stderr, "%s: variable \"%s\" is \"%s\", expected \"%s\"\n", how, name.c_str(),
                   got ? got->c_str() : "(none)", value.c_str());
      std::abort();
    }
    absent += name;
  }
  if (get_cgi_var(absent)) {
    std::fprintf(stderr, "%s: a variable that is not in the form has a value\n", how);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("REQUEST_METHOD");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view form(reinterpret_cast<const char*>(data), size);
  get_begin(form);
  checkVariables(form, "GET");

  if (size > kMaxPostBody) return 0;
  // One byte more than announced, so that an empty body still has a stream.
  std::string body(form);
  body += '\n';
  std::FILE* in = fmemopen(body.data(), body.size(), "r");
  if (in == nullptr) std::abort();
  setenv("CONTENT_LENGTH", std::to_string(size).c_str(), 1);
  post_begin(in);
  std::fclose(in);
  checkVariables(form, "POST");
  return 0;
}
