// Reads the input as the package registry's version line
// (parseVersionLine) and checks that what it reads writes back and reads
// again unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builder/package_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::array<int, kPackageCount> versions = parseVersionLine(text);
  std::string line = formatVersionLine(versions);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (parseVersionLine(line) != versions) std::abort();
  // The descriptive lines after the version line never change the versions.
  if (parseVersionLine(line + descriptiveLines() + std::string(text)) != versions) std::abort();
  return 0;
}
