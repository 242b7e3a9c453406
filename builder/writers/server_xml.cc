#include "builder/writers/server_xml.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/token_replacer.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

namespace {

using TokenList = std::vector<std::pair<std::string_view, std::string>>;

// Expands one template; the replacer's text is turned into our own message
// here because it must not outlive the replacer.
std::string expandTemplate(const std::string& templatePath, const std::string& targetPath,
                           const TokenList& tokens) {
  try {
    TokenReplacer replacer(templatePath, targetPath);
    for (const auto& [name, value] : tokens) replacer.addToken(name, value);
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    return formatError("Problem creating %s -- %s", targetPath.c_str(), e.what());
  }
  return "";
}

std::string makeWebAppDirs(Env& env, const std::string& inst) {
  for (const char* name : {"/ClassCache", "/SessionData"}) {
    std::string dir = inst + name;
    if (makeDirMode(env, dir, 0700) != 0) {
      return formatError("Could not create directory %s (%s)", dir.c_str(),
                         systemErrorText(errno).c_str());
    }
  }
  std::string webapps = inst + "/webapps";
  // makeDirTree keeps errno from the failing mkdir; its own text is not shown.
  if (!makeDirTree(env, webapps, 0700).empty()) {
    return formatError("Could not create directory %s (%s).", webapps.c_str(),
                       systemErrorText(errno).c_str());
  }
  return "";
}

}  // namespace

std::string searchLibraryPath(Env& env, const InstanceParams& p) {
  std::string bundled = p.serverRoot + "/bin/https/jar/dizudere.jar";
  if (pathExists(env, bundled)) return bundled;
  return std::string(kFallbackSearchLibrary);
}

std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string writeServerXml(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string target = instanceDir(p) + "/config/server.xml";
  if (auto err = writeClusterFilter(env, target, kFilterObj); !err.empty()) return err;

  std::string templatePath =
      miscDir(p) + (p.isAdminServer ? "/server.xml.template.admin" : "/server.xml.template");
  // Server name, document root and the Java paths come from the operator or
  // a form; escaped, none of them can add markup to server.xml.
  TokenList tokens = {
      {"FILE_PREFIX", "file:"},
      {"SERVER_ROOT", xmlEscaped(p.serverRoot)},
      {"HTTP_PORT", xmlEscaped(p.port)},
      {"SERVER_NAME", xmlEscaped(p.serverName)},
      {"SERVER_ID", xmlEscaped(p.serverId)},
      {"INSTANCE_ROOT", xmlEscaped(p.instancesRoot)},
      {"DEFAULT_DOC_ROOT", xmlEscaped(p.docRoot)},
      {"JAVA_HOME", xmlEscaped(p.jdkDir)},
      {"JAVA_SEP", ":"},
      {"EXTRA_CLASSPATH", xmlEscaped(":" + searchLibraryPath(env, p))},
      {"NATIVE_LIB_PREFIX", xmlEscaped(p.jdkLibPath)},
  };
  if (auto err = expandTemplate(templatePath, target, tokens); !err.empty()) return err;

  // An empty failure message: an instance whose server.xml could not be
  // registered still runs, so only the copy itself can fail here.
  return putUnderBackup(env, p, catalog, "server.xml", "");
}

std::string writeCommonProperties(Env& env, const InstanceParams& p) {
  std::string target = p.serverRoot + "/plugins/java/samples/webapps/common.properties";
  if (pathExists(env, target)) return "";
  return expandTemplate(miscDir(p) + "/common.properties.template", target,
                        {{"SERVER_ROOT", p.serverRoot}, {"SERVER_ID", p.serverId}});
}

std::string writeInstanceAcl(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string source = miscDir(p) + "/httpacl.template";
  std::string generated = p.instancesRoot + "/httpacl/generated." + p.serverId + ".acl";
  std::string working = p.instancesRoot + "/httpacl/genwork." + p.serverId + ".acl";
  if (auto err = copyFileMode(env, source, generated, 0600); !err.empty()) return err;
  if (auto err = chownToUser(env, p.serverUser, generated); !err.empty()) return err;
  if (auto err = copyFileMode(env, source, working, 0600); !err.empty()) return err;

  // The working copy itself is the registered file; it has no copy in conf_bk.
  std::string name = p.serverId + ".acl";
  std::string file = "httpacl/genwork." + p.serverId + ".acl";
  std::string restoreTo = "httpacl/generated." + p.serverId + ".acl\n";
  if (addBackupFile(env, catalog, name, file, restoreTo, std::nullopt) != 0) {
    return "Could not create backup for acl file";
  }
  return "";
}

std::string copyMimeTypes(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string source = miscDir(p) + "/mime.types";
  std::string inst = instanceDir(p);
  for (const char* dir : {"/config/mime.types", "/conf_bk/mime.types"}) {
    if (auto err = copyFileMode(env, source, inst + dir, 0600); !err.empty()) return err;
  }
  if (addBackupFile(env, catalog, std::nullopt, p.serverId + "/conf_bk/mime.types",
                    p.serverId + "/config/mime.types\n", std::nullopt) != 0) {
    return "Could not create backup for mime.types";
  }
  return "";
}

std::string createWebAppFiles(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string inst = instanceDir(p);
  if (auto err = makeWebAppDirs(env, inst); !err.empty()) return err;

  std::string misc = miscDir(p);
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
  if (addBackupFile(env, catalog, std::nullopt, p.serverId + "/conf_bk/keyfile",
                    p.serverId + "/config/keyfile\n", std::nullopt) != 0) {
    return "Could not create backup for keyfile";
  }
  return "";
}

std::string writeFileCacheConf(Env& env, const InstanceParams& p) {
  return writeConfigText(env, instanceDir(p) + "/config/ovfc.conf",
                         "#\n"
                         "# Cache configuration\n"
                         "#\n"
                         "FileCacheEnable=on\n"
                         "CacheFileContent=on\n"
                         "MaxAge=30\n"
                         "MediumFileSizeLimit=537600\n"
                         "MediumFileSpace=10485760\n"
                         "SmallFileSizeLimit=2048\n"
                         "SmallFileSpace=1048576\n"
                         "TransmitFile=off\n"
                         "MaxFiles=1024\n"
                         "HashInitSize=0\n");
}
