#ifndef BUILDER_WRITERS_OBJ_CONF_H_
#define BUILDER_WRITERS_OBJ_CONF_H_

// The object configuration files of an instance: obj.conf of an HTTP server
// instance, obj.conf and userclass.obj.conf of the administration server.
//
// Each writer overwrites its file in <instance>/config, copies it into
// <instance>/conf_bk and registers the copy in `catalog` (the instance's open,
// writable catalogue whose root is the server root). Each returns empty on
// success; otherwise "Cannot write to <path> (<reason>)" for the first file
// that cannot be written, the copy's own message, or "Could not add <file> to
// backups" when the registration fails. Files written before a failure stay.

#include <string>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// obj.conf of an HTTP server instance, after its cluster filter file (when
// that fails, obj.conf is not touched). Icons come from <serverRoot>/ov-icons;
// the access log records addresses only when p.dnsMode is "nolog".
[[nodiscard]] std::string writeObjConf(Env& env, const InstanceParams& p, BackupCatalog& catalog);

// obj.conf of the administration server, after its cluster filter file. It
// checks administrators against <instance>/config/admpw and serves the manual
// from <instancesRoot>/manual/https.
[[nodiscard]] std::string writeAdminObjConf(Env& env, const InstanceParams& p,
                                            BackupCatalog& catalog);

// userclass.obj.conf of the administration server; it has no cluster filter
// file. Icons come from <instancesRoot>/bin/https/admin/icons.
[[nodiscard]] std::string writeUserclassObjConf(Env& env, const InstanceParams& p,
                                                BackupCatalog& catalog);

#endif  // BUILDER_WRITERS_OBJ_CONF_H_
