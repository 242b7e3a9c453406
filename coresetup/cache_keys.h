#ifndef CORESETUP_CACHE_KEYS_H_
#define CORESETUP_CACHE_KEYS_H_

// The keys coresetup reads from the install cache, in one place: the readers
// use these names, and a key of a checked section that is not among them is
// reported as probably misspelt (a typo such as HttpServrID would otherwise
// silently give the instance another name).

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct CacheSection;

// Name of this component's section, and the component word of every log
// entry.
inline constexpr const char* compName = "WebServer";
// Keys of the general section.
inline constexpr const char* SERVER_ROOT = "ServerRoot";
inline constexpr const char* MACHINE_NAME = "FullMachineName";
inline constexpr const char* HL_USER_ID = "HollisUserID";

// Keys of the [WebServer] section.
inline constexpr const char* kComponentsKey = "Components";
inline constexpr const char* kCompVersionsKey = "CompVersions";
inline constexpr const char* kHttpDocRootKey = "HttpDocRoot";
inline constexpr const char* kHttpPortKey = "HttpPort";
inline constexpr const char* kHttpServerIdKey = "HttpServerID";
inline constexpr const char* kAdminPortKey = "AdminPort";
inline constexpr const char* kAdminSysUserKey = "AdminSysUser";
inline constexpr const char* kAdminNameKey = "AdminName";
inline constexpr const char* kAdminPasswordKey = "AdminPassword";
inline constexpr const char* kDefLangKey = "DefLang";
inline constexpr const char* kStartOnBootKey = "StartOnBoot";
inline constexpr const char* kJdkDirKey = "JDK_DIR";
inline constexpr const char* kJdkLibPathKey = "JDK_LIBPATH";
inline constexpr const char* kUgLdapUseKey = "UgLdapUse";
inline constexpr const char* kUgLdapUrlKey = "UgLdapUrl";
inline constexpr const char* kUgLdapNameKey = "UgLdapName";
inline constexpr const char* kUgLdapPasswordKey = "UgLdapPassword";

// Every key coresetup reads in the general section and in [WebServer].
std::span<const char* const> knownGeneralKeys();
std::span<const char* const> knownWebServerKeys();

// The number of single-character insertions, deletions and substitutions
// that turn one name into the other, letter case ignored (cache keys match
// in any case).
int editDistance(std::string_view a, std::string_view b);

// The known key nearest to `key` by edit distance; the first in `known` on a
// tie. Requires a non-empty `known`.
std::string nearestKey(std::string_view key, std::span<const char* const> known);

// One line per key of the section's own string entries, then flags, then
// lists, each in the order of the file, that is not in `known` (case
// ignored), e.g.
// "WARNING: unknown key HttpServrID in [WebServer]; did you mean HttpServerID?\n".
// A key that occurs twice is reported twice. A null section gives none.
std::vector<std::string> unknownKeyWarnings(const CacheSection* section,
                                            std::string_view sectionName,
                                            std::span<const char* const> known);

#endif  // CORESETUP_CACHE_KEYS_H_
