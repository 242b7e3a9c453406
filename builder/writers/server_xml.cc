#include "builder/writers/server_xml.h"

#include <utility>

#include "base/text.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

std::string searchLibraryPath(Env& env, const InstanceParams& p) {
  std::string bundled = p.serverRoot + "/bin/https/jar/dizudere.jar";
  if (pathExists(env, bundled)) return bundled;
  return std::string(kFallbackSearchLibrary);
}

std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  appendMarkupEscaped(escaped, text, "&apos;");
  return escaped;
}

std::string writeServerXml(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string target = instanceDir(p) + "/config/server.xml";
  if (auto err = writeClusterFilter(env, target, kFilterObj); !err.empty()) return err;

  std::string templatePath =
      miscDir(p) + (p.isAdminServer ? "/server.xml.template.admin" : "/server.xml.template");
  // Server name, document root and the Java paths come from the operator or
  // a form; escaped, none of them can add markup to server.xml.
  TemplateTokens tokens = {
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
  if (auto err = expandTemplate(env, templatePath, target, tokens); !err.empty()) return err;

  // An empty failure message: an instance whose server.xml could not be
  // registered still runs, so only the copy itself can fail here.
  return putUnderBackup(env, p, catalog, "server.xml", "");
}
