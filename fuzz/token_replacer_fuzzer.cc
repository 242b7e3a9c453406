// Runs the token replacer over a template with the tokens the input names
// and compares the target with a straightforward expansion of each line.
//
// Input: definition lines up to the first empty line, then the template.
// A definition is "NAME=VALUE" (NAME may be empty), or "@DELIMITER" to change
// the delimiter from "%%%" (an empty delimiter must be refused).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/token_replacer.h"
#include "fuzz/work_dir.h"

namespace {

// The template and target files live here and are rewritten by every run; LLVMFuzzerInitialize
// sets this directory and its atexit handler removes it.
std::string workDir;

// Tokens keep their input order and any duplicates; templateText points into the fuzzer's input,
// so it lasts only for one run.
struct Definitions {
  std::string delimiter = TokenReplacer::DEFAULT_TOKEN_DELIMITER;
  std::vector<std::pair<std::string, std::string>> tokens;
  std::string_view templateText;
};

// For example, "A=1\n@##\n\nx##A##y" gives token A with value 1, the delimiter "##" and the
// template "x##A##y". A line without '=' is a name with an empty value. Input with no empty line
// leaves the template empty.
Definitions readDefinitions(std::string_view input) {
  Definitions defs;
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    // A last line without a line feed consumes the rest of the input, so the loop ends.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) break;
    if (line[0] == '@') {
      defs.delimiter = line.substr(1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) eq = line.size();
    defs.tokens.emplace_back(std::string(line.substr(0, eq)),
                             std::string(line.substr(std::min(eq + 1, line.size()))));
  }
  defs.templateText = input;
  return defs;
}

// The first definition of a name wins, so later duplicates change nothing in the expected text.
const std::string* lookup(const Definitions& defs, std::string_view name) {
  for (const auto& [tokenName, value] : defs.tokens) {
    if (tokenName == name) return &value;
  }
  return nullptr;
}

// A token is the delimiter, a non-empty name and the delimiter, within one
// line; scanning goes on after the closing delimiter.
std::string expandLine(const Definitions& defs, std::string_view line) {
  // With "%%%" and X=1, "a%%%X%%%b%%%" gives "a1b%%%", the unpaired delimiter staying. In
  // "%%%%%%X%%%" the first pair encloses an empty name and is kept, and the rest has no pair, so
  // the line comes out unchanged.
  const std::string& d = defs.delimiter;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = line.find(d, pos);
    // The closing delimiter is sought after the opening one, so the two never share bytes.
    size_t close = open == std::string_view::npos ? open : line.find(d, open + d.size());
    if (close == std::string_view::npos) break;
    std::string_view name = line.substr(open + d.size(), close - open - d.size());
    const std::string* value = name.empty() ? nullptr : lookup(defs, name);
    out += line.substr(pos, open - pos);
    out += value != nullptr ? std::string_view(*value) : line.substr(open, close + d.size() - open);
    pos = close + d.size();
  }
  out += line.substr(pos);
  return out;
}

std::string expandTemplate(const Definitions& defs) {
  std::string out;
  std::string_view text = defs.templateText;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Lines keep their line feed, so a token never spans two lines and the output keeps the file's
    // line ends.
    std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    out += expandLine(defs, line);
    text.remove_prefix(line.size());
  }
  return out;
}

std::string readBack(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void writeText(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = makeFuzzWorkDir("token_replacer_fuzzer");
  std::atexit([] {
    std::remove((workDir + "/template").c_str());
    std::remove((workDir + "/target").c_str());
    rmdir(workDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Definitions defs = readDefinitions(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string templatePath = workDir + "/template";
  std::string targetPath = workDir + "/target";
  writeText(templatePath, defs.templateText);

  TokenReplacer replacer(templatePath, targetPath);
  try {
    // Only an empty delimiter may be refused, and it must be; both directions are checked.
    replacer.setDelimiter(defs.delimiter);
  } catch (const TokenError&) {
    if (!defs.delimiter.empty()) std::abort();
    return 0;
  }
  if (defs.delimiter.empty()) std::abort();
  size_t added = 0;
  // Refusal is allowed only once kMaxTokens are in. A later acceptance would push added past the
  // limit and abort, so the accepted tokens are always the first ones and resize keeps exactly
  // those.
  for (const auto& [name, value] : defs.tokens) {
    try {
      replacer.addToken(name, value);
      ++added;
    } catch (const TokenError&) {
      if (added < TokenReplacer::kMaxTokens) std::abort();
    }
  }
  if (added > TokenReplacer::kMaxTokens) std::abort();
  defs.tokens.resize(added);

  replacer.replaceTokens();
  std::string got = readBack(targetPath);
  std::string expected = expandTemplate(defs);
  if (got != expected) {
    std::fprintf(stderr, "expansion differs\nexpected: %s\ngot:      %s\n", expected.c_str(),
                 got.c_str());
    std::abort();
  }
  return 0;
}
