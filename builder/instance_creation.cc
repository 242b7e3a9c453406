#include "builder/instance_creation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "builder/backup/backup_catalog.h"
#include "builder/control_scripts.h"
#include "builder/instance_staging.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "builder/writers/admin_files.h"
#include "builder/writers/doc_root.h"
#include "builder/writers/main_conf.h"
#include "builder/writers/obj_conf.h"
#include "builder/writers/server_xml.h"
#include "serverroot/instance_list.h"

namespace {

// The writers that register files in the open catalogue, in their order.
std::string runCatalogWriters(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  if (auto err = writeMainConf(env, p, catalog); !err.empty()) return err;
  if (auto err = writeServerXml(env, p, catalog); !err.empty()) return err;
  if (p.isAdminServer) {
    if (auto err = writeAdminObjConf(env, p, catalog); !err.empty()) return err;
    if (auto err = writeAdminAcl(env, p, catalog); !err.empty()) return err;
    if (auto err = writeUserclassObjConf(env, p, catalog); !err.empty()) return err;
  } else {
    if (auto err = writeObjConf(env, p, catalog); !err.empty()) return err;
    if (auto err = writeInstanceAcl(env, p, catalog); !err.empty()) return err;
    if (auto err = populateDocRoot(env, p); !err.empty()) return err;
    if (auto err = writeCommonProperties(env, p); !err.empty()) return err;
  }
  if (auto err = copyMimeTypes(env, p, catalog); !err.empty()) return err;
  if (auto err = createWebAppFiles(env, p, catalog); !err.empty()) return err;
  return writeFileCacheConf(env, p);
}

std::string perlCommand(const InstanceParams& p, const char* script, const char* option) {
  return shellQuote(p.serverRoot + "/bin/https/perl/perl") + " " +
         shellQuote(p.serverRoot + "/bin/https/bin/" + script) + " " + option + " " +
         shellQuote(p.serverRoot);
}

// Gives everything in the instance directory but the control scripts to the
// server user; the directory and the scripts stay root's (when running as
// root), since root runs the scripts.
std::string handOverInstance(Env& env, const InstanceParams& p) {
  if (env.effectiveUid() != 0) return {};
  if (auto err = secureControlScripts(env, p); !err.empty()) return err;
  const std::string inst = instanceDir(p);
  const std::vector<std::string> scripts = controlScriptNames(p);
  std::vector<std::string> entries;
  if (!listDirectory(env.physicalPath(inst), &entries)) {
    return formatError("Could not read directory %s (%s).", inst.c_str(), systemErrorText(errno).c_str());
  }
  for (const std::string& name : entries) {
    if (std::find(scripts.begin(), scripts.end(), name) != scripts.end()) continue;
    if (auto err = chownTreeToUser(env, p.serverUser, inst + "/" + name); !err.empty()) return err;
  }
  return {};
}

// Waits for the instances root's lock, which the steps that read and rewrite
// files shared by the whole server root hold.
std::string lockInstancesRoot(Env& env, const InstanceParams& p, DirectoryLock* lock) {
  if (lock->acquire(env, p.instancesRoot, true)) return {};
  return formatError("Could not lock %s (%s).", p.instancesRoot.c_str(),
                     systemErrorText(errno).c_str());
}

// Creates the private tree this run builds the instance in and locks it for
// the run's life, after removing what killed runs left of the same
// instance. Under the instances root's lock, so that no run removes a tree
// between its creation and its lock.
std::string startTree(Env& env, const InstanceParams& p, InstanceBuild* build, std::string* tree) {
  DirectoryLock rootLock;
  if (auto err = lockInstancesRoot(env, p, &rootLock); !err.empty()) return err;
  removeLeftoverTrees(env, p.instancesRoot, p.serverId, &build->removedLeftovers);
  *tree = p.instancesRoot + "/" + stagingDirName(p.serverId, env.processId());
  // Named by the instance's own path: that is the directory the operator
  // asked for and must make room for.
  if (env.mkdir(*tree, 0700) != 0 || !build->treeLock.acquire(env, *tree, false)) {
    return formatError("Could not create directory %s (%s).", instanceDir(p).c_str(),
                       systemErrorText(errno).c_str());
  }
  return {};
}

// Every step of the creation after the checks; `env` places the files in
// the private tree.
std::string buildInstance(Env& env, const InstanceParams& p) {
  if (auto err = createInstanceDirs(env, p); !err.empty()) return err;
  if (auto err = createControlScripts(env, p); !err.empty()) return err;

  const std::string catalogPath = backupCatalogPath(p);
  FileDescriptor empty(env.open(catalogPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!empty.isOpen() || empty.reset() != 0) {
    return cannotWriteError(catalogPath);
  }
  std::unique_ptr<BackupCatalog> catalog =
      openBackupCatalog(p.serverRoot, env.physicalPath(catalogPath), false);
  if (catalog == nullptr) return "Cannot create backup tree.";
  // A failing writer leaves the catalogue file empty: it is written only
  // when closed below.
  if (auto err = runCatalogWriters(env, p, *catalog); !err.empty()) return err;
  if (auto err = closeBackupCatalog(std::move(catalog)); !err.empty()) return err;

  const std::string inst = env.physicalPath(instanceDir(p));
  if (chmodConfigTree(inst + "/config") != 0) return "Could not chmod for config directory";
  if (chmodConfigTree(inst + "/conf_bk") != 0) return "Could not chmod for backup directory";
  return handOverInstance(env, p);
}

}  // namespace

std::string validateInstance(Env& env, const InstanceParams& p) {
  if (hasShellUnsafeChar(p.serverId)) return "Invalid character(s) in server id";
  if (auto err = checkServerUser(env, p.serverUser); !err.empty()) return err;
  const std::string inst = instanceDir(p);
  if (pathExists(env, inst)) return formatError("Server instance (%s) already exists.", inst.c_str());
  if (p.docRoot.empty() || p.docRoot[0] != '/') return "Document root must be an absolute path.";
  return {};
}

std::string createInstanceDirs(Env& env, const InstanceParams& p) {
  const std::string inst = instanceDir(p);
  const struct {
    std::string path;
    mode_t mode;
  } dirs[] = {
      {inst, 0755},
      {inst + "/config", 0700},
      {inst + "/conf_bk", 0700},
      {inst + "/logs", 0755},
  };
  for (const auto& d : dirs) {
    if (makeDirMode(env, d.path, d.mode) != 0) {
      return formatError("Could not create directory %s (%s).", d.path.c_str(),
                         systemErrorText(errno).c_str());
    }
  }
  return {};
}

std::string createInstance(Env& env, const InstanceParams& p) {
  InstanceBuild build;
  return createInstance(env, p, &build);
}

std::string createInstance(Env& env, const InstanceParams& p, InstanceBuild* build,
                           const std::function<std::string(Env&)>& completeTree) {
  if (p.installedVersions[kWebcore] == 0 && !p.isAdminServer) return "Server core not installed!";
  if (auto err = validateInstance(env, p); !err.empty()) return err;
  const std::string inst = instanceDir(p);
  std::string tree;
  if (auto err = startTree(env, p, build, &tree); !err.empty()) return err;

  StagingEnv staged(env, inst, tree);
  std::string err = buildInstance(staged, p);
  if (err.empty() && completeTree) err = completeTree(staged);
  if (!err.empty()) {
    build->failedTree = tree;
    return err;
  }
  if (renameWithoutReplacing(env, tree, inst) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      build->failedTree = tree;
      return formatError("Could not create directory %s (%s).", inst.c_str(),
                         systemErrorText(errno).c_str());
    }
    // Another run made the instance meanwhile: its tree is the one the user
    // was told of, ours goes.
    (void)removeTree(env, tree);
    return formatError("Server instance (%s) already exists.", inst.c_str());
  }
  return {};
}

std::string installCore(Env& env, InstanceParams& p, std::string* bootNote, InstanceBuild* build) {
  if (p.installedVersions[kWebcore] != 0) return {};
  p.isAdminServer = true;
  const std::string admin = instanceDir(p);
  InstanceParams shared = p;
  shared.isAdminServer = false;
  // serverId still names the administration server, so these files belong
  // to it or to the server root.
  auto writeSharedFiles = [&](Env& staged) -> std::string {
    DirectoryLock rootLock;
    if (auto err = lockInstancesRoot(env, p, &rootLock); !err.empty()) return err;
    if (auto err = writeAdminPasswordFile(staged, shared); !err.empty()) return err;
    if (auto err = writeConsolePasswordFile(staged, shared); !err.empty()) return err;
    if (auto err = createUserDbFiles(staged, shared); !err.empty()) return err;
    if (auto err = createAliasAndCertmap(staged, shared); !err.empty()) return err;
    if (auto err = writeSchedulerConf(staged, shared); !err.empty()) return err;
    return writeToolWrappers(staged, shared);
  };
  // A whole administration server with an unregistered core was moved into
  // place, shared files and all, by a run that ended before registering.
  if (!pathExists(env, admin) || !missingInstancePart(p.serverId, [&env, &admin](const std::string& file) {
        struct stat st;
        if (env.lstat(admin + "/" + file, &st) != 0) return PartStatus{};
        return PartStatus{st.st_mode & S_IFMT, st.st_size};
      }).empty()) {
    InstanceBuild own;
    if (auto err = createInstance(env, p, build ? build : &own, writeSharedFiles); !err.empty()) {
      return err;
    }
  }
  p.isAdminServer = false;
  DirectoryLock rootLock;
  if (auto err = lockInstancesRoot(env, p, &rootLock); !err.empty()) return err;
  if (auto err = registerPackage(env, p, kSnmp); !err.empty()) return err;
  if (auto err = installBootScript(env, p, bootNote); !err.empty()) return err;
  return registerPackage(env, p, kWebcore);
}

int runPostInstallScripts(Env& env, InstanceParams& p) {
  runShellCommand(env, perlCommand(p, "mkindex", "-a"));
  runShellCommand(env, perlCommand(p, "mkindex", "-s"));
  if (p.runUpgrade) {
    runShellCommand(env, perlCommand(p, "confupgrade", "-r"));
    for (int slot = 0; slot < kPackageCount; ++slot) {
      if (p.selectedVersions[slot] != 0) (void)registerPackage(env, p, slot);
    }
  }
  (void)writeInstalledVersion(env, p);
  return 0;
}

int runLanguageInstall(Env& env, const InstanceParams& p) {
  runShellCommand(env, perlCommand(p, "langinstall", "-r") + " -d " +
                           shellQuote(p.defaultLanguage.value_or("")));
  return 0;
}
