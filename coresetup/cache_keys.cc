/*
 * Checks install-cache sections against the fixed lists of keys coresetup reads. Each key in a
 * section that matches no known name, case ignored, gets a warning naming the known key with the
 * smallest case-insensitive edit distance. The two arrays here back the spans callers pass in.
 */
#include "coresetup/cache_keys.h"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "setuplib/cache_section.h"

namespace {

constexpr const char* kGeneralKeys[] = {SERVER_ROOT, MACHINE_NAME, HL_USER_ID};

constexpr const char* kWebServerKeys[] = {
    kComponentsKey,    kCompVersionsKey, kHttpDocRootKey,   kHttpPortKey,
    kHttpServerIdKey,  kAdminPortKey,    kAdminSysUserKey,  kAdminNameKey,
    kAdminPasswordKey, kDefLangKey,      kStartOnBootKey,   kJdkDirKey,
    kJdkLibPathKey,    kUgLdapUseKey,    kUgLdapUrlKey,     kUgLdapNameKey,
    kUgLdapPasswordKey,
};

// Casts through unsigned char because std::tolower is undefined for negative char values other
// than EOF.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A linear scan; each comparison gets a fresh null-terminated copy of key.
bool isKnown(std::string_view key, std::span<const char* const> known) {
  return std::any_of(known.begin(), known.end(),
                     [&](const char* name) { return namesEqual(std::string(key).c_str(), name); });
}

}  // namespace

std::span<const char* const> knownGeneralKeys() { return kGeneralKeys; }
std::span<const char* const> knownWebServerKeys() { return kWebServerKeys; }

int editDistance(std::string_view a, std::string_view b) {
  // One row of the classic table at a time: row[j] is the distance between
  // the first i characters of a and the first j of b.
  std::vector<int> row(b.size() + 1);
  // Row 0 is 0..|b|: turning an empty prefix of a into the first j characters of b takes j
  // insertions.
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous row's row[j-1], which the inner loop overwrites one step
    // ahead.
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int substitution = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      diagonal = row[j];
      // row[j]+1 deletes from a and row[j-1]+1 inserts into it; e.g. HttpServrID against
      // HttpServerID ends at 1, one inserted e.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row[b.size()];
}

std::string nearestKey(std::string_view key, std::span<const char* const> known) {
  // front() on an empty span is undefined, hence the non-empty requirement; the strict < below
  // keeps the earliest name on a tie.
  const char* best = known.front();
  int bestDistance = editDistance(key, best);
  for (const char* name : known.subspan(1)) {
    int distance = editDistance(key, name);
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<std::string> unknownKeyWarnings(const CacheSection* section,
                                            std::string_view sectionName,
                                            std::span<const char* const> known) {
  std::vector<std::string> warnings;
  if (section == nullptr) return warnings;
  auto check = [&](const std::string& key) {
    if (isKnown(key, known)) return;
    warnings.push_back("WARNING: unknown key " + key + " in [" + std::string(sectionName) +
                       "]; did you mean " + nearestKey(key, known) + "?\n");
  };
  for (const auto& entry : section->values) check(entry->key);
  for (const CacheFlag& flag : section->flags) check(flag.key);
  // Lists are checked by their list name, the only key they have here.
  for (const auto& list : section->lists) check(list->listName);
  return warnings;
}
