/*
 * Creates an instance's web-container directories and copied files, and the sample applications'
 * shared common.properties. createWebAppFiles makes the directories first, then copies files in a
 * fixed order and registers the conf_bk keyfile last; it returns at the first error, so nothing is
 * registered unless every step succeeded. writeCommonProperties stands alone and writes only while
 * its target is missing.
 */
#include "builder/writers/web_apps.h"

#include <cerrno>
#include <utility>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

namespace {

std::string makeWebAppDirs(Env& env, const std::string& inst) {
  for (const char* name : {"/ClassCache", "/SessionData"}) {
    std::string dir = inst + name;
    // makeDirMode sets 0700 also on an existing directory.
    if (makeDirMode(env, dir, 0700) != 0) {
      return formatError("Could not create directory %s (%s)", dir.c_str(),
                         systemErrorText(errno).c_str());
    }
  }
  std::string webapps = inst + "/webapps";
  // makeDirTree creates missing parents; its own text is replaced by this message built from
  // errno.
  if (auto err = makeDirTree(env, webapps, 0700); !err.empty()) {
    return formatError("Could not create directory %s (%s).", webapps.c_str(),
                       systemErrorText(errno).c_str());
  }
  return "";
}

}  // namespace

std::string writeCommonProperties(Env& env, const InstanceParams& p) {
  std::string target = p.serverRoot + "/plugins/java/samples/webapps/common.properties";
  // The existing file is never touched, so the first instance's id stays.
  if (pathExists(env, target)) return "";
  return expandTemplate(env, miscDir(p) + "/common.properties.template", target,
                        {{"SERVER_ROOT", p.serverRoot}, {"SERVER_ID", p.serverId}});
}

std::string createWebAppFiles(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string inst = instanceDir(p);
  if (auto err = makeWebAppDirs(env, inst); !err.empty()) return err;

  std::string misc = miscDir(p);
  // Order matters: a failed copy leaves every later target unwritten, and the conf_bk keyfile
  // comes last.
  const std::pair<std::string, std::string> copies[] = {
      {"/default-web.xml", "/config/default-web.xml"},
      {"/login.conf", "/config/login.conf"},
      {p.isAdminServer ? "/server.policy.admin" : "/server.policy", "/config/server.policy"},
      {"/keyfile", "/config/keyfile"},
      {"/keyfile", "/conf_bk/keyfile"},
  };
  for (const auto& [source, target] : copies) {
    if (auto err = copyFileMode(env, misc + source, inst + target, 0600); !err.empty()) {
      return err;
    }
  }
  // restoreTo carries the trailing line feed that catalogue entries end with.
  if (addBackupFile(env, catalog, std::nullopt, p.serverId + "/conf_bk/keyfile",
                    p.serverId + "/config/keyfile\n", std::nullopt) != 0) {
    return "Could not create backup for keyfile";
  }
  return "";
}
