/*
 * Copies the ACL template twice under the instances root, once as the generated file handed to the
 * server user and once as a working copy, then registers the working copy in the backup catalogue.
 * Each step runs only when the one before returned an empty message, so copies made before a
 * failure stay.
 */
#include "builder/writers/instance_acl.h"

#include <optional>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"

std::string writeInstanceAcl(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string source = miscDir(p) + "/httpacl.template";
  std::string generated = p.instancesRoot + "/httpacl/generated." + p.serverId + ".acl";
  std::string working = p.instancesRoot + "/httpacl/genwork." + p.serverId + ".acl";
  // The generated copy is made and handed over before the working copy is made.
  if (auto err = copyFileMode(env, source, generated, 0600); !err.empty()) return err;
  if (auto err = chownToUser(env, p.serverUser, generated); !err.empty()) return err;
  if (auto err = copyFileMode(env, source, working, 0600); !err.empty()) return err;

  // The working copy itself is the registered file; it has no copy in conf_bk.
  std::string name = p.serverId + ".acl";
  std::string file = "httpacl/genwork." + p.serverId + ".acl";
  // The restore path names the generated file relative to the same base as `file` and carries its
  // own trailing line feed.
  std::string restoreTo = "httpacl/generated." + p.serverId + ".acl\n";
  // std::nullopt gives no conf_bk copy; any nonzero result becomes the fixed message, and the
  // catalogue's own reason is dropped.
  if (addBackupFile(env, catalog, name, file, restoreTo, std::nullopt) != 0) {
    return "Could not create backup for acl file";
  }
  return "";
}
