/*
 * Copies the product's mime.types into the instance and registers the conf_bk copy, stopping at
 * the first failure.
 */
#include "builder/writers/mime_types.h"

#include <optional>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"

std::string copyMimeTypes(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string source = miscDir(p) + "/mime.types";
  std::string inst = instanceDir(p);
  for (const char* dir : {"/config/mime.types", "/conf_bk/mime.types"}) {
    if (auto err = copyFileMode(env, source, inst + dir, 0600); !err.empty()) return err;
  }
  // Paths are relative to the catalogue root: serverId https-www registers
  // https-www/conf_bk/mime.types, to restore to https-www/config/mime.types plus a newline. Any
  // nonzero result counts as failure.
  if (addBackupFile(env, catalog, std::nullopt, p.serverId + "/conf_bk/mime.types",
                    p.serverId + "/config/mime.types\n", std::nullopt) != 0) {
    return "Could not create backup for mime.types";
  }
  return "";
}
