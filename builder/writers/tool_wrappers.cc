#include "builder/writers/tool_wrappers.h"

#include <sys/stat.h>

#include <string_view>

#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

namespace {

struct ToolWrapper {
  const char* templateName;
  const char* target;  // relative to the server root
};

constexpr ToolWrapper kToolWrappers[] = {
    {"srvenv", "bin/https/bin/srvenv"},
    {"pagec", "bin/https/bin/pagec"},
    {"appdeploy", "bin/https/bin/appdeploy"},
    {"srvadmin", "bin/https/bin/srvadmin"},
    {"appdeploy", "bin/https/httpadmin/bin/appdeploy"},
    {"srvadmin", "bin/https/httpadmin/bin/srvadmin"},
    {"idxadmin", "bin/https/bin/idxadmin"},
};

TemplateTokens wrapperTokens(const InstanceParams& p) {
  return {
      {"SRVENV_PATH", p.serverRoot + "/bin/https/bin"},
      {"INSTALL_ROOT", p.serverRoot},
      {"INSTANCE_ROOT", p.instancesRoot},
      {"JAVA_HOME", p.jdkDir},
      {"PERL_HOME", p.serverRoot + "/bin/https/perl"},
  };
}

}  // namespace

std::string writeToolWrappers(Env& env, const InstanceParams& p) {
  auto tokens = wrapperTokens(p);
  // The templates read each value from a quoted here-document, which takes
  // every byte literally up to the end of its line: only a line break could
  // end it early and let the rest of the value run as commands.
  for (const auto& [name, value] : tokens) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return formatError(
          "Cannot create the tool wrappers: the value of %s holds a line break or a NUL byte",
          std::string(name).c_str());
    }
  }
  for (const ToolWrapper& wrapper : kToolWrappers) {
    std::string templatePath = miscDir(p) + "/" + wrapper.templateName + ".template";
    std::string target = p.serverRoot + "/" + wrapper.target;
    std::string err = expandTemplate(env, templatePath, target, tokens, " : ");
    // Also after a failure: a target left behind must not keep other modes.
    // A link there was refused by the replacer; its target is not ours to change.
    struct stat st;
    if (env.lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) env.chmod(target, 0755);
    if (!err.empty()) return err;
  }
  return "";
}
