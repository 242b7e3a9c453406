// Reads the input as a default-document list (docListEntries) and checks the
// entries against a plain reading of the lines.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "builder/writers/doc_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries = docListEntries(text);
  // Every kept line, in order, byte for byte; nothing else.
  std::vector<std::string> expected;
  std::string line;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (!line.empty() && line[0] != '#') expected.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (entries != expected) std::abort();
  return 0;
}
