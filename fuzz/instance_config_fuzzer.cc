// Reads the input as an instance's server.xml and tessel.conf
// (parseServerXml, parseTesselConf, the one judgement every program uses) and
// as directive lines (the shared line reader), checking what each promises.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/directive_lines.h"
#include "base/text.h"
#include "serverroot/instance_config.h"

namespace {

void checkServerXml(std::string_view text) {
  InstanceConfig config;
  config.port = -1;
  std::string err = parseServerXml(text, "x", &config).message;
  if (!err.empty()) {
    if (!err.starts_with("x")) std::abort();
    // Nothing is taken from a file that does not read.
    if (config.port != -1 || !config.docRoot.empty()) std::abort();
    return;
  }
  if (config.port < 1 || config.port > 65535 || config.docRoot.empty()) std::abort();
}

void checkTesselConf(std::string_view text) {
  InstanceConfig config;
  std::string err = parseTesselConf(text, "t", &config).message;
  if (!err.empty()) {
    if (!err.starts_with("t:")) std::abort();
    return;
  }
  // Every Security line of a file that reads says on or off; the last counts.
  bool isSecure = false;
  for (const DirectiveLine& line : directiveLines(text)) {
    if (!equalsIgnoringCase(line.key, "security")) continue;
    if (!equalsIgnoringCase(line.value, "on") && !equalsIgnoringCase(line.value, "off")) std::abort();
    isSecure = equalsIgnoringCase(line.value, "on");
  }
  if (config.isSecure != isSecure) std::abort();
}

void checkLines(std::string_view text) {
  int last = 0;
  for (const DirectiveLine& line : directiveLines(text)) {
    if (line.number <= last || line.text.empty() || line.text[0] == '#') std::abort();
    if (line.key.empty() || line.text.substr(0, line.key.size()) != line.key) std::abort();
    for (char c : line.key)
      if (isDirectiveBlank(c) || c == '\n') std::abort();
    if (line.text.find('\n') != std::string_view::npos) std::abort();
    if (!line.value.empty() && (isDirectiveBlank(line.value.front()) || isDirectiveBlank(line.value.back())))
      std::abort();
    last = line.number;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkServerXml(text);
  checkTesselConf(text);
  checkLines(text);
  return 0;
}
