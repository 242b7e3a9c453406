#include "builder/writers/doc_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"

namespace {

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
