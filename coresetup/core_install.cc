#include "coresetup/core_install.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builder/instance_creation.h"
#include "builder/instance_staging.h"
#include "builder/util.h"
#include "coresetup/cache_keys.h"
#include "coresetup/driver.h"
#include "coresetup/ldap_url.h"
#include "setuplib/install_cache.h"
#include "setuplib/install_log.h"

namespace {

// The text of a required key, or null after its two messages.
const char* requiredKey(InstallCache& cache, const char* key, const char* shownAs,
                        const std::string& cachePath) {
  const char* value = cache.getValue(key);
  if (value == nullptr) {
    logFile->writeEntry(FATAL, compName, "%s not specified in install cache [%s]", shownAs,
                        cachePath.c_str());
    std::fprintf(stderr, "ERROR: %s not specified in install cache [%s]\n", shownAs,
                 cachePath.c_str());
  }
  return value;
}

// A port that is not a number from 1 to 65535 would configure a server that
// can never listen (and the free-port probe always succeeds on port 0).
bool isValidPortKey(const char* key, const char* value, const std::string& cachePath) {
  if (parsePortNumber(value) > 0) return true;
  logFile->writeEntry(FATAL, compName, "%s [%s] is not a port number from 1 to 65535 in install cache [%s]",
                      key, value, cachePath.c_str());
  std::fprintf(stderr, "ERROR: %s [%s] is not a port number from 1 to 65535 in install cache [%s]\n",
               key, value, cachePath.c_str());
  return false;
}

// First bindable port from the key's value upwards, or the key's text when
// every port up to 65535 is taken.
std::string freeAdminPort(Env& env, const char* text) {
  int p = parsePortNumber(text);
  while (p <= 65535 && !findFreePort(env, p)) ++p;
  return p <= 65535 ? std::to_string(p) : std::string(text);
}

// Fills the user-directory fields from "UgLdapUrl" when "UgLdapUse" is
// exactly "Yes". Returns false after its messages when the URL does not
// parse: a half-filled record must never reach the writers.
bool readUserDirectory(InstanceParams& p, const std::string& cachePath) {
  const char* use = componentInfo->getValue(kUgLdapUseKey);
  if (use == nullptr || std::strcmp(use, "Yes") != 0) return true;
  const char* url = componentInfo->getValue(kUgLdapUrlKey);
  if (url == nullptr) return true;
  LdapUrlParts parts;
  std::string err = parseLdapUrl(url, parts);
  if (err == kNotAnLdapUrl) {
    logFile->writeEntry(FATAL, compName, "UgLdapUrl [%s] is not a valid LDAP URL in install cache [%s]",
                        url, cachePath.c_str());
    std::fprintf(stderr, "ERROR: UgLdapUrl [%s] is not a valid LDAP URL in install cache [%s]\n",
                 url, cachePath.c_str());
    return false;
  }
  if (!err.empty()) {
    logFile->writeEntry(FATAL, compName, "Cannot check UgLdapUrl [%s]: %s", url, err.c_str());
    std::fprintf(stderr, "ERROR: Cannot check UgLdapUrl [%s]: %s\n", url, err.c_str());
    return false;
  }
  p.ldapUrl = "ldap://" + parts.host + ":" + std::to_string(parts.port);
  const char* bindDn = componentInfo->getValue(kUgLdapNameKey);
  const char* bindPassword = componentInfo->getValue(kUgLdapPasswordKey);
  p.ldapBindDn = bindDn ? std::optional<std::string>(bindDn) : std::nullopt;
  p.ldapBindPassword = bindPassword ? std::optional<std::string>(bindPassword) : std::nullopt;
  p.ldapBaseDn = parts.baseDn;
  return true;
}

// Tells the operator what the creation cleaned up or set aside.
void reportBuild(Env& env, const InstanceBuild& build, const InstanceParams& p) {
  for (const std::string& path : build.removedLeftovers) {
    logFile->writeEntry(INFO, compName, "%s", removedLeftoverNote(path).c_str());
    std::fprintf(stderr, "%s\n", removedLeftoverNote(path).c_str());
  }
  if (build.failedTree.empty()) return;
  const std::string moved = moveAsideFailedTree(env, build.failedTree, p.instancesRoot, p.serverId);
  if (moved.empty()) return;
  logFile->writeEntry(INFO, compName, "%s", movedAsideNote(moved).c_str());
  std::fprintf(stderr, "%s\n", movedAsideNote(moved).c_str());
}

std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

bool findFreePort(Env& env, int port) { return env.canBindPort(port); }

int parsePortNumber(const char* text) {
  if (text == nullptr) return -1;
  const char* end = text + std::strlen(text);
  int port = 0;
  auto [ptr, ec] = std::from_chars(text, end, port);
  if (ec != std::errc() || ptr != end || port < 1 || port > 65535) return -1;
  return port;
}

int installServerCore(Env& env, InstanceParams& p, const std::string& cachePath) {
  InstallCache& component = *componentInfo;
  const bool coreInstalled = p.installedVersions[kWebcore] != 0;

  const char* docRoot = requiredKey(component, kHttpDocRootKey, kHttpDocRootKey, cachePath);
  if (docRoot == nullptr) return 1;
  p.docRoot = docRoot;
  logFile->writeEntry(INFO, compName, "Content Root = %s", docRoot);

  const char* adminPortText = requiredKey(component, kAdminPortKey, kAdminPortKey, cachePath);
  if (adminPortText == nullptr || !isValidPortKey(kAdminPortKey, adminPortText, cachePath)) return 1;
  // Refused here, before the administration server exists, rather than
  // after it has been created.
  const char* httpPortText = coreInstalled ? nullptr : component.getValue(kHttpPortKey);
  if (httpPortText != nullptr && !isValidPortKey(kHttpPortKey, httpPortText, cachePath)) return 1;
  const std::string adminPort = freeAdminPort(env, adminPortText);
  logFile->writeEntry(INFO, compName, "Admin Server Port = %s", adminPort.c_str());
  // Said where the operator sees it too: a moved administration server is
  // otherwise looked for on the port the cache asked for.
  if (parsePortNumber(adminPort.c_str()) != parsePortNumber(adminPortText)) {
    std::fprintf(stderr, "WARNING: AdminPort %s is in use; the administration server gets port %s.\n",
                 adminPortText, adminPort.c_str());
  }

  const char* adminSysUser = requiredKey(component, kAdminSysUserKey, kAdminSysUserKey, cachePath);
  if (adminSysUser == nullptr) return 1;
  p.serverUser = adminSysUser;
  const char* adminName = requiredKey(component, kAdminNameKey, kAdminNameKey, cachePath);
  if (adminName == nullptr) return 1;
  p.adminUser = adminName;
  const char* adminPassword = requiredKey(component, kAdminPasswordKey, kAdminPasswordKey, cachePath);
  if (adminPassword == nullptr) return 1;
  p.adminPassword = adminPassword;
  p.serverId = "https-admserv";
  p.port = adminPort;

  if (!readUserDirectory(p, cachePath)) return 1;

  p.defaultLanguage = optionalText(component.getValue(kDefLangKey));
  if (!p.defaultLanguage) {
    logFile->writeEntry(INFO, compName, "DefLang not specified in install cache [%s]",
                        cachePath.c_str());
  }
  p.bootScript = optionalText(component.getValue(kStartOnBootKey));
  const char* jdkDir = component.getValue(kJdkDirKey);
  p.jdkDir = jdkDir ? jdkDir : "";
  const char* jdkLibPath = component.getValue(kJdkLibPathKey);
  p.jdkLibPath = jdkLibPath ? jdkLibPath : "";

  std::string bootNote;
  InstanceBuild adminBuild;
  const std::string coreErr = installCore(env, p, &bootNote, &adminBuild);
  if (!coreErr.empty()) std::fprintf(stderr, "ERROR: installCore failed [%s]\n", coreErr.c_str());
  reportBuild(env, adminBuild, p);
  if (!coreErr.empty()) return 1;
  if (!bootNote.empty()) {
    logFile->writeEntry(INFO, compName, "%s", bootNote.c_str());
    std::fprintf(stderr, "%s\n", bootNote.c_str());
  }

  const char* serverId = component.getValue(kHttpServerIdKey);
  p.serverId = serverId ? std::string(serverId) : "https-" + p.serverName;
  if (hasShellUnsafeChar(p.serverId)) p.serverId = "server1";
  // A core registered without its first instance is what a run that ended
  // between the two leaves; the instance is made now.
  if (coreInstalled && pathExists(env, instanceDir(p))) return 0;

  const char* httpPort = requiredKey(component, kHttpPortKey, kHttpPortKey, cachePath);
  if (httpPort == nullptr) return 1;
  if (coreInstalled && !isValidPortKey(kHttpPortKey, httpPort, cachePath)) return 1;
  p.port = httpPort;
  logFile->writeEntry(INFO, compName, "HTTP Server Port = %s", httpPort);

  const char* user = requiredKey(*installInfo, HL_USER_ID, "User ID", cachePath);
  if (user == nullptr) return 1;
  p.serverUser = user;

  InstanceBuild build;
  const std::string err = createInstance(env, p, &build);
  if (!err.empty()) {
    logFile->writeEntry(INFO, compName, "ERROR: create_server failed [%s]", err.c_str());
    std::fprintf(stderr, "ERROR: createInstance failed [%s]\n", err.c_str());
  }
  reportBuild(env, build, p);
  return err.empty() ? 0 : 1;
}
