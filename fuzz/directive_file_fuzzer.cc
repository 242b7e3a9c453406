// Reads the input as tessel.conf and as obj.conf (larkinctl's directive
// reader) and quotes it as a JSON string, checking the readers' promises
// rather than only their survival.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serverroot/directive_file.h"
#include "larkinctl/json_writer.h"

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void checkDirectives(std::string_view text) {
  std::vector<Directive> directives;
  std::string err = parseTesselDirectives(text, "t", &directives);
  if (!err.empty()) {
    if (!err.starts_with("t:")) std::abort();
    return;
  }
  int lastLine = 0;
  for (const Directive& d : directives) {
    if (d.key.empty() || d.line <= lastLine) std::abort();
    for (char c : d.key)
      if (!isKeyChar(c)) std::abort();
    if (d.value.find('\n') != std::string::npos) std::abort();
    if (!d.value.empty() && (isBlank(d.value.front()) || isBlank(d.value.back()))) std::abort();
    // The last directive of a key is the one that counts.
    if (&d == &directives.back() && directiveValue(directives, d.key) != d.value) std::abort();
    lastLine = d.line;
  }
}

void checkJson(std::string_view text) {
  std::string quoted = jsonQuoted(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (char c : quoted)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  bool isPlain = true;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') isPlain = false;
  }
  if (isPlain && quoted != "\"" + std::string(text) + "\"") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDirectives(text);
  std::string err = checkObjConf(text, "o");
  if (!err.empty() && !err.starts_with("o:")) std::abort();
  checkJson(text);
  return 0;
}
