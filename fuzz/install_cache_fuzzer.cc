// Reads an install cache in each of the three syntaxes, writes the tree and
// reads the written text again: the second tree must be the first, up to the
// losses the format admits for values (a syntax-0 value that begins with '=',
// ':' or '?' loses that character, and with '?' the entry comes back as a
// flag). Trees the plain text cannot carry at all are only read and written:
// a key that begins with '#' or '[' would be written as a comment or a
// header, and a header without its ']' leaves a line feed in a section name
// or stamp.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/work_dir.h"
#include "setuplib/cache_section.h"

namespace {

std::string workDir;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void writeText(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

bool isCarriedByText(const CacheSection& section) {
  if (section.stamp && section.stamp->find('\n') != std::string::npos) return false;
  for (const auto& entry : section.values) {
    if (entry->key[0] == '#' || entry->key[0] == '[') return false;
  }
  for (const auto& flag : section.flags) {
    if (flag.key[0] == '#' || flag.key[0] == '[') return false;
  }
  for (const auto& sub : section.sections) {
    if (sub.name.find('\n') != std::string::npos || !isCarriedByText(*sub.section)) return false;
  }
  return true;
}

bool isTrue(std::string_view text) {
  return text.size() == 4 && (text[0] | 0x20) == 't' && (text[1] | 0x20) == 'r' &&
         (text[2] | 0x20) == 'u' && (text[3] | 0x20) == 'e';
}

// The tree a syntax-0 write and read turns `section` into.
void applySyntax0Losses(CacheSection& section) {
  std::vector<CacheFlag> flagsFromValues;
  for (auto it = section.values.begin(); it != section.values.end();) {
    std::string& value = (*it)->value;
    char first = value.empty() ? '\0' : value[0];
    if (first != '=' && first != ':' && first != '?') {
      ++it;
      continue;
    }
    size_t rest = 1;
    while (rest < value.size() && isBlank(value[rest])) ++rest;
    value.erase(0, rest);
    if (first == '?') {
      flagsFromValues.push_back(CacheFlag{(*it)->key, isTrue(value)});
      it = section.values.erase(it);
    } else {
      ++it;
    }
  }
  section.flags.insert(section.flags.begin(), flagsFromValues.begin(), flagsFromValues.end());
  for (auto& sub : section.sections) applySyntax0Losses(*sub.section);
}

void checkRoundTrip(const std::string& input, int syntax) {
  auto first = parseInstallCache(input.c_str(), syntax);
  std::string written = workDir + "/written";
  if (std::string err = writeInstallCache(first.get(), written.c_str()); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::abort();
  }
  auto second = parseInstallCache(written.c_str(), syntax);
  if (!isCarriedByText(*first)) return;
  if (syntax == SYNTAX_FREE) applySyntax0Losses(*first);
  std::string expected = describeCacheSection(*first);
  std::string got = describeCacheSection(*second);
  if (expected != got) {
    std::fprintf(stderr, "syntax %d round trip differs\nexpected: %s\ngot:      %s\n", syntax,
                 expected.c_str(), got.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = makeFuzzWorkDir("install_cache_fuzzer");
  std::atexit([] {
    std::remove((workDir + "/input").c_str());
    std::remove((workDir + "/written").c_str());
    rmdir(workDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = workDir + "/input";
  writeText(input, data, size);
  for (int syntax : {SYNTAX_FREE, SYNTAX_EQUALS, SYNTAX_COLON}) checkRoundTrip(input, syntax);
  return 0;
}
