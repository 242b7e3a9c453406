#ifndef BUILDER_INSTANCE_PARAMS_H_
#define BUILDER_INSTANCE_PARAMS_H_

#include <array>
#include <optional>
#include <string>

// Package slots: indexes of installedVersions and selectedVersions.
enum PackageSlot { kWebcore = 0, kJre = 1, kJdk = 2, kSnmp = 3, kSearch = 4 };
inline constexpr int kPackageCount = 5;

// Describes the server instance being created. A front end fills it, starting
// from initInstanceParams(), and passes it to the creation sequences and every
// writer. Optional fields are the ones where "absent" differs from "empty".
struct InstanceParams {
  std::string serverRoot;     // holds bin/https/... and setup/
  std::string instancesRoot;  // holds the instance directories; same text as serverRoot
  std::string serverName;     // host name the instance answers under
  std::string serverId;       // instance directory name, e.g. "https-admserv"
  std::string port;           // listen port as decimal text
  std::optional<std::string> bootScript;  // "yes" in any case asks for a boot script
  std::string serverUser;     // Unix account that runs and owns the instance
  std::optional<std::string> adminUser;
  std::optional<std::string> adminPassword;  // clear text; only its digest is stored
  std::array<int, kPackageCount> installedVersions{};
  std::array<int, kPackageCount> selectedVersions{};
  bool isAdminServer = false;
  bool runUpgrade = false;
  std::string jdkDir;
  std::string jdkLibPath;
  std::optional<std::string> defaultLanguage;
  std::string dnsMode;
  std::string security;
  std::string docRoot;
  std::optional<std::string> ldapBaseDn;
  std::optional<std::string> ldapUrl;   // "ldap://host:port"
  std::optional<std::string> ldapBindDn;
  std::optional<std::string> ldapBindPassword;  // clear text; stored encoded
};

// "<instancesRoot>/<serverId>".
inline std::string instanceDir(const InstanceParams& p) {
  return p.instancesRoot + "/" + p.serverId;
}

// "<instance directory>/conf_bk/backups.conf".
inline std::string backupCatalogPath(const InstanceParams& p) {
  return instanceDir(p) + "/conf_bk/backups.conf";
}

#endif  // BUILDER_INSTANCE_PARAMS_H_
