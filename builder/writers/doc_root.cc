#include "builder/writers/doc_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/token_replacer.h"
#include "builder/util.h"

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

constexpr const char* kStartPages[] = {"index.jsp", "home.html", "index.html"};

std::string sourceDir(Env& env, const InstanceParams& p) {
  const std::optional<std::string>& language = p.defaultLanguage;
  if (!language || language->empty() || *language == "en") return miscDir(p);
  std::string own = miscDir(p) + "/" + *language;
  return pathExists(env, own) ? own : miscDir(p);
}

// Reads the whole list; empty on success.
std::string readDocList(Env& env, const std::string& path, std::string* text) {
  FileDescriptor file(env.open(path, O_RDONLY));
  if (!file.isOpen()) {
    return formatError("Cannot open %s for reading (%s)", path.c_str(),
                       systemErrorText(errno).c_str());
  }
  if (int err = readToEnd(file.get(), text); err != 0) {
    return formatError("Cannot read from file %s (%s)", path.c_str(), systemErrorText(err).c_str());
  }
  return "";
}

std::vector<std::pair<const char*, std::string>> wrapperTokens(const InstanceParams& p) {
  return {
      {"SRVENV_PATH", p.serverRoot + "/bin/https/bin"},
      {"INSTALL_ROOT", p.serverRoot},
      {"INSTANCE_ROOT", p.instancesRoot},
      {"JAVA_HOME", p.jdkDir},
      {"PERL_HOME", p.serverRoot + "/bin/https/perl"},
  };
}

// Expands one wrapper; empty on success.
std::string expandWrapper(const std::string& templatePath, const std::string& target,
                          const std::vector<std::pair<const char*, std::string>>& tokens) {
  try {
    TokenReplacer replacer(templatePath, target);
    for (const auto& [name, value] : tokens) replacer.addToken(name, value);
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    return formatError("Problem creating %s : %s", target.c_str(), e.what());
  }
  return "";
}

}  // namespace

std::vector<std::string> docListEntries(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

std::string populateDocRoot(Env& env, const InstanceParams& p) {
  bool isCreatedHere = false;
  if (!pathExists(env, p.docRoot)) {
    if (auto err = makeDirTree(env, p.docRoot, 0755); !err.empty()) return err;
    isCreatedHere = true;
  }
  for (const char* page : kStartPages) {
    if (pathExists(env, p.docRoot + "/" + page)) return "";
  }
  std::string source = sourceDir(env, p);
  std::string list;
  if (auto err = readDocList(env, source + "/docs.lst", &list); !err.empty()) return err;
  // An existing document root belongs to whoever made it, often the server
  // account: no link it holds, as a document or as a directory on the way to
  // one, may lead this writer's files out of the tree.
  for (const std::string& entry : docListEntries(list)) {
    if (auto err = copyFileBelow(env, source + "/" + entry, p.docRoot, entry, 0644);
        !err.empty()) {
      return err;
    }
  }
  // A document root that existed belongs to whoever made it; only one made
  // here is handed over. Its owner change is best effort.
  if (isCreatedHere) (void)chownTreeToUser(env, p.serverUser, p.docRoot);
  return "";
}

std::string writeToolWrappers(Env& env, const InstanceParams& p) {
  auto tokens = wrapperTokens(p);
  // The templates read each value from a quoted here-document, which takes
  // every byte literally up to the end of its line: only a line break could
  // end it early and let the rest of the value run as commands.
  for (const auto& [name, value] : tokens) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return formatError(
          "Cannot create the tool wrappers: the value of %s holds a line break or a NUL byte",
          name);
    }
  }
  for (const ToolWrapper& wrapper : kToolWrappers) {
    std::string templatePath = miscDir(p) + "/" + wrapper.templateName + ".template";
    std::string target = p.serverRoot + "/" + wrapper.target;
    std::string err = expandWrapper(templatePath, target, tokens);
    // Also after a failure: a target left behind must not keep other modes.
    // A link there was refused by the replacer; its target is not ours to change.
    struct stat st;
    if (env.lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) env.chmod(target, 0755);
    if (!err.empty()) return err;
  }
  return "";
}
