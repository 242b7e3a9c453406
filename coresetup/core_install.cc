#include "coresetup/core_install.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "builder/instance_creation.h"
#include "builder/instance_staging.h"
#include "builder/util.h"
#include "coresetup/cache_keys.h"
#include "coresetup/ldap_url.h"
#include "coresetup/report.h"
#include "serverroot/layout.h"
#include "setuplib/install_cache.h"
#include "setuplib/install_log.h"

namespace {

// The text of a required key, or null after its two messages.
const char* requiredKey(InstallCache& cache, const char* key, const char* shownAs,
                        const CoreInstallInputs& in) {
  const char* value = cache.getValue(key);
  if (value == nullptr) {
    reportError(in.log, "%s not specified in install cache [%s]", shownAs, in.cachePath.c_str());
  }
  return value;
}

// A port that is not a number from 1 to 65535 would configure a server that
// can never listen (and the free-port probe always succeeds on port 0).
bool isValidPortKey(const char* key, const char* value, const CoreInstallInputs& in) {
  if (parsePort(value)) return true;
  reportError(in.log, "%s [%s] is not a port number from 1 to 65535 in install cache [%s]", key,
              value, in.cachePath.c_str());
  return false;
}

// First bindable port from the key's value upwards, or the key's text when
// every port up to 65535 is taken. The text is a valid port.
std::string freeAdminPort(Env& env, const char* text) {
  int p = parsePort(text).value_or(65536);
  while (p <= 65535 && !findFreePort(env, p)) ++p;
  return p <= 65535 ? std::to_string(p) : std::string(text);
}

// Fills the user-directory fields from "UgLdapUrl" when "UgLdapUse" is
// exactly "Yes". Returns false after its messages when the URL does not
// parse: a half-filled record must never reach the writers.
bool readUserDirectory(InstanceParams& p, const CoreInstallInputs& in) {
  const char* use = in.component.getValue(kUgLdapUseKey);
  if (use == nullptr || std::strcmp(use, "Yes") != 0) return true;
  const char* url = in.component.getValue(kUgLdapUrlKey);
  if (url == nullptr) return true;
  LdapUrlParts parts;
  bool notAnUrl = false;
  std::string err = parseLdapUrl(url, parts, &notAnUrl);
  if (notAnUrl) {
    reportError(in.log, "UgLdapUrl [%s] is not a valid LDAP URL in install cache [%s]", url,
                in.cachePath.c_str());
    return false;
  }
  if (!err.empty()) {
    reportError(in.log, "Cannot check UgLdapUrl [%s]: %s", url, err.c_str());
    return false;
  }
  p.ldapUrl = "ldap://" + parts.host + ":" + std::to_string(parts.port);
  const char* bindDn = in.component.getValue(kUgLdapNameKey);
  const char* bindPassword = in.component.getValue(kUgLdapPasswordKey);
  p.ldapBindDn = bindDn ? std::optional<std::string>(bindDn) : std::nullopt;
  p.ldapBindPassword = bindPassword ? std::optional<std::string>(bindPassword) : std::nullopt;
  p.ldapBaseDn = parts.baseDn;
  return true;
}

// Tells the operator what the creation cleaned up or set aside.
void reportBuild(Env& env, const InstanceBuild& build, const InstanceParams& p, InstallLog& log) {
  for (const std::string& path : build.removedLeftovers) {
    reportNote(log, "%s", removedLeftoverNote(path).c_str());
  }
  if (build.failedTree.empty()) return;
  const std::string moved = moveAsideFailedTree(env, build.failedTree, p.instancesRoot, p.serverId);
  if (moved.empty()) return;
  reportNote(log, "%s", movedAsideNote(moved).c_str());
}

std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

bool findFreePort(Env& env, int port) { return env.canBindPort(port); }

int installServerCore(Env& env, InstanceParams& p, const CoreInstallInputs& in) {
  InstallCache& component = in.component;
  InstallLog& log = in.log;
  const bool coreInstalled = p.installedVersions[kWebcore] != 0;

  const char* docRoot = requiredKey(component, kHttpDocRootKey, kHttpDocRootKey, in);
  if (docRoot == nullptr) return 1;
  p.docRoot = docRoot;
  log.writeEntry(INFO, compName, "Content Root = %s", docRoot);

  const char* adminPortText = requiredKey(component, kAdminPortKey, kAdminPortKey, in);
  if (adminPortText == nullptr || !isValidPortKey(kAdminPortKey, adminPortText, in)) return 1;
  // Refused here, before the administration server exists, rather than
  // after it has been created.
  const char* httpPortText = coreInstalled ? nullptr : component.getValue(kHttpPortKey);
  if (httpPortText != nullptr && !isValidPortKey(kHttpPortKey, httpPortText, in)) return 1;
  const std::string adminPort = freeAdminPort(env, adminPortText);
  log.writeEntry(INFO, compName, "Admin Server Port = %s", adminPort.c_str());
  // Said where the operator sees it too: a moved administration server is
  // otherwise looked for on the port the cache asked for.
  if (parsePort(adminPort) != parsePort(adminPortText)) {
    std::fprintf(stderr, "WARNING: AdminPort %s is in use; the administration server gets port %s.\n",
                 adminPortText, adminPort.c_str());
  }

  const char* adminSysUser = requiredKey(component, kAdminSysUserKey, kAdminSysUserKey, in);
  if (adminSysUser == nullptr) return 1;
  p.serverUser = adminSysUser;
  const char* adminName = requiredKey(component, kAdminNameKey, kAdminNameKey, in);
  if (adminName == nullptr) return 1;
  p.adminUser = adminName;
  const char* adminPassword = requiredKey(component, kAdminPasswordKey, kAdminPasswordKey, in);
  if (adminPassword == nullptr) return 1;
  p.adminPassword = adminPassword;
  p.serverId = kAdminServerId;
  p.port = adminPort;

  if (!readUserDirectory(p, in)) return 1;

  p.defaultLanguage = optionalText(component.getValue(kDefLangKey));
  if (!p.defaultLanguage) {
    log.writeEntry(INFO, compName, "DefLang not specified in install cache [%s]",
                   in.cachePath.c_str());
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
  reportBuild(env, adminBuild, p, log);
  if (!coreErr.empty()) return 1;
  if (!bootNote.empty()) reportNote(log, "%s", bootNote.c_str());

  const char* serverId = component.getValue(kHttpServerIdKey);
  p.serverId = serverId ? std::string(serverId) : std::string(kInstancePrefix) + p.serverName;
  const std::string chosenId = p.serverId;
  if (hasShellUnsafeChar(p.serverId)) p.serverId = "server1";
  // A core registered without its first instance is what a run that ended
  // between the two leaves; the instance is made now.
  if (coreInstalled && pathExists(env, instanceDir(p))) return 0;
  // The replacement is kept as it always was, but said: the operator asked
  // for another name, and a directory not named https-* is one that no
  // program of the root lists or starts.
  if (p.serverId != chosenId) {
    reportWarning(log,
                  "%s [%s] holds a character that is unsafe in shell commands; the instance is "
                  "made as server1, which startall, larkinctl and the console do not list",
                  serverId ? kHttpServerIdKey : "Server id", chosenId.c_str());
  }

  const char* httpPort = requiredKey(component, kHttpPortKey, kHttpPortKey, in);
  if (httpPort == nullptr) return 1;
  if (coreInstalled && !isValidPortKey(kHttpPortKey, httpPort, in)) return 1;
  p.port = httpPort;
  log.writeEntry(INFO, compName, "HTTP Server Port = %s", httpPort);

  const char* user = requiredKey(in.general, HL_USER_ID, "User ID", in);
  if (user == nullptr) return 1;
  p.serverUser = user;

  InstanceBuild build;
  const std::string err = createInstance(env, p, &build);
  if (!err.empty()) {
    log.writeEntry(INFO, compName, "ERROR: create_server failed [%s]", err.c_str());
    std::fprintf(stderr, "ERROR: createInstance failed [%s]\n", err.c_str());
  }
  reportBuild(env, build, p, log);
  return err.empty() ? 0 : 1;
}
