/*
 * Tests the key checker through real cache files. Each case is written to a temporary install.inf
 * and read with InstallCache. Its top-level and WebServer sections are checked against the two
 * known lists. The warnings are joined in that order, so one expected string covers both sections.
 */
#include "coresetup/cache_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuplib/install_cache.h"
#include "tests/testutil.h"

namespace {

// The warnings for a cache file, general section then [WebServer], joined.
std::string warningsFor(const std::string& text) {
  TempDir dir;
  std::string path = dir.path() + "/install.inf";
  writeFile(path, text);
  InstallCache cache(path.c_str());
  // A cache without a [WebServer] section gives null here, which yields no warnings for it.
  std::unique_ptr<InstallCache> web = cache.getSection("WebServer");
  std::string joined;
  // The cache's own top-level section is checked as General.
  for (const std::string& line : unknownKeyWarnings(cache.section(), "General", knownGeneralKeys()))
    joined += line;
  for (const std::string& line :
       unknownKeyWarnings(web ? web->section() : nullptr, "WebServer", knownWebServerKeys()))
    joined += line;
  return joined;
}

}  // namespace

TEST(CacheKeys, EditDistanceCountsSingleCharacterChangesIgnoringCase) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // Each row is also checked with its arguments swapped. kitten/sitting is 3: two substitutions
  // and one insertion. DefLnag/DefLang is 2, because swapping two letters counts as two
  // substitutions.
  const Row rows[] = {
      {"", "", 0},          {"HttpPort", "HttpPort", 0}, {"httpport", "HTTPPORT", 0},
      {"", "abc", 3},       {"abc", "", 3},              {"HttpServrID", "HttpServerID", 1},
      {"AdminPrt", "AdminPort", 1}, {"kitten", "sitting", 3}, {"DefLnag", "DefLang", 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(editDistance(row.a, row.b), row.expected) << row.a << " / " << row.b;
    EXPECT_EQ(editDistance(row.b, row.a), row.expected) << row.b << " / " << row.a;
  }
}

TEST(CacheKeys, AMisspeltKeyNamesTheNearestKnownKey) {
  struct Row {
    const char* cache;
    const char* expected;
  };
  // Keys before any section header are reported under [General], as the FullMachinName row shows.
  // UgLdapURI is one substitution from UgLdapUrl once case is ignored. The StartOnBot?true line,
  // which has no equals sign, still draws a warning for StartOnBot.
  const Row rows[] = {
      {"[WebServer]\nHttpServrID=www\n",
       "WARNING: unknown key HttpServrID in [WebServer]; did you mean HttpServerID?\n"},
      {"[WebServer]\nAdminPrt=8888\n",
       "WARNING: unknown key AdminPrt in [WebServer]; did you mean AdminPort?\n"},
      {"[WebServer]\nHttpDocRot=/d\n",
       "WARNING: unknown key HttpDocRot in [WebServer]; did you mean HttpDocRoot?\n"},
      {"[WebServer]\nUgLdapURI=ldap://h\n",
       "WARNING: unknown key UgLdapURI in [WebServer]; did you mean UgLdapUrl?\n"},
      {"[General]\nServerRot=/r\n",
       "WARNING: unknown key ServerRot in [General]; did you mean ServerRoot?\n"},
      {"FullMachinName=h\n[WebServer]\n",
       "WARNING: unknown key FullMachinName in [General]; did you mean FullMachineName?\n"},
      {"[General]\nHollisUser=nobody\n[WebServer]\nStartOnBot?true\n",
       "WARNING: unknown key HollisUser in [General]; did you mean HollisUserID?\n"
       "WARNING: unknown key StartOnBot in [WebServer]; did you mean StartOnBoot?\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(warningsFor(row.cache), row.expected) << row.cache;
}

TEST(CacheKeys, KnownKeysInAnyCaseAndOtherSectionsDrawNoWarning) {
  // Known keys pass in lower and upper case. Only the General and WebServer sections are checked,
  // so keys in [cleanup] and [Other] draw nothing.
  std::string cache =
      "[General]\nServerRoot=/r\nfullmachinename=h\nHOLLISUSERID=nobody\n"
      "[WebServer]\nComponents=webcore, snmp\nCompVersions=6:0:0:1:0\nHttpDocRoot=/d\n"
      "HttpPort=80\nhttpserverid=www\nAdminPort=8888\nAdminSysUser=nobody\nAdminName=a\n"
      "AdminPassword=p\nDefLang=en\nStartOnBoot=no\nJDK_DIR=/j\nJDK_LIBPATH=/l\n"
      "UgLdapUse=Yes\nUgLdapUrl=ldap://h/o=x\nUgLdapName=cn=a\nUgLdapPassword=p\n"
      "[cleanup]\nReinstallList=webcore\n[Other]\nAnything=1\n";
  EXPECT_EQ(warningsFor(cache), "");
}
