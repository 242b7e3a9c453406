#ifndef BUILDER_WRITERS_ADMIN_FILES_H_
#define BUILDER_WRITERS_ADMIN_FILES_H_

// The administration server's access control and password file, root's
// copy of that password for the console host, and the files every instance
// of a server root shares: the user-database switch, the directory-gateway
// files, the certificate mapping and the scheduler configuration. Templates
// are read from <serverRoot>/bin/https/install/misc.
//
// Every writer overwrites what exists, stops at its first failure and
// returns its text (empty on success), leaving what it has already written.

#include <optional>
#include <string>
#include <string_view>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Makes <instancesRoot>/httpacl (mode 0755) and writes the ACL
// "admin-defaults" to httpacl/generated.<serverId>.acl, which lets
// `adminUser` in absolutely and every other user of the database "default"
// in, and sends refused users httpacl/admin-denymsg.html. The ACL is given
// to `serverUser` (only when running as root), copied to
// httpacl/genwork.<serverId>.acl (mode 0600) and that copy is registered in
// `catalog` as "<serverId>.acl". Last, admin-denymsg.html is copied from the
// templates into httpacl (mode 0600).
//
// Requires an administrator name that is not empty and holds no double
// quote, colon or line break: such a name would change what the ACL says.
[[nodiscard]] std::string writeAdminAcl(Env& env, const InstanceParams& p,
                                        BackupCatalog& catalog);

// The admpw line, the administrator's name and password digest as the
// administration server and the console host both read them:
//
//   admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=
//
// one line without a final line feed, the digest being https_sha1_pw_enc's.
//
// Sets `*line` to the line for `adminUser` and `password`. Returns why there
// is none, empty when there is: an absent or empty password has no digest
// entry ("the administrator password is empty"), and a name that is empty or
// holds a colon, a double quote or a line break would change what the line
// (or the ACL naming the same administrator) says.
[[nodiscard]] std::string makeAdminPasswordLine(const std::optional<std::string>& adminUser,
                                                const std::optional<std::string>& password,
                                                std::string* line);

// The administrator's name in an admpw line: what precedes its first colon.
// nullopt when there is no colon, or when makeAdminPasswordLine would refuse
// the name.
std::optional<std::string> adminNameOfPasswordLine(std::string_view line);

// Writes <instance>/config/admpw: the admpw line of adminUser and
// adminPassword. Nothing is written when there is no line. Any failure reads
// "Problem creating admpw file", followed by the reason where there is one.
[[nodiscard]] std::string writeAdminPasswordFile(Env& env, const InstanceParams& p);

// Writes `line` as root's copy of the admpw line, consolePasswordPath(), the
// file the console host authenticates against: mode 0600, owned by the
// running account, replacing an old copy through a temporary file renamed
// over it (no link is followed). Makes consolePasswordDir() (mode 0700) when
// missing.
//
// Requires <serverRoot>/setup to be a directory of the running account or of
// root, and the console directory one of the running account, neither a link
// nor writable by group or others: an account that could swap either could
// choose the administrator's password. Otherwise nothing is written. Failures
// read "Cannot write to <path> (<reason>)".
[[nodiscard]] std::string writeConsolePasswordLine(Env& env, const std::string& serverRoot,
                                                   std::string_view line);

// writeConsolePasswordLine for the server root and the admpw line of
// adminUser and adminPassword; a line that cannot be made is refused as
// there, with its reason.
[[nodiscard]] std::string writeConsolePasswordFile(Env& env, const InstanceParams& p);

// Writes <instancesRoot>/userdb/dbswitch.conf, which defines the user
// directory "default": the LDAP directory of `ldapUrl` and `ldapBaseDn`
// with its bind DN and base64-encoded bind password where given, or the null
// directory "null:///none" when either the URL (absent or empty) or the base
// DN (absent) is missing. The userdb directory must exist.
//
// The file can hold the bind password, so it is made mode 0600 before
// anything is written into it (also when it existed) and, when running as
// root, given to `serverUser`, whose server reads it. The URL and bind DN
// must hold no line break.
[[nodiscard]] std::string writeDbSwitchConf(Env& env, const InstanceParams& p);

// Makes <instancesRoot>/userdb (mode 0755), writes dbswitch.conf there and
// copies the five directory-gateway files pbook.conf, pbook-language.conf,
// pbook-orgperson.conf, pbookfilter.conf and pbooksearchprefs.conf from the
// templates into <instance>/config (mode 0600), in that order.
[[nodiscard]] std::string createUserDbFiles(Env& env, const InstanceParams& p);

// Makes <instancesRoot>/alias (mode 0755) and copies certmap.conf from the
// templates to <instancesRoot>/userdb/certmap.conf (mode 0644).
[[nodiscard]] std::string createAliasAndCertmap(Env& env, const InstanceParams& p);

// Writes <instance>/config/schedulerd.conf, which points the scheduler at
// <instance>/config/scheduler.conf, then that file holding one empty line.
// A file that cannot be opened or written gives
// "Cannot write to <path> (<reason>)." (with a full stop).
[[nodiscard]] std::string writeSchedulerConf(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_ADMIN_FILES_H_
