/*
 * Turns names into instance ids, judges which names are instances, lists the files each instance
 * needs and checks that a directory is a server root. instanceFiles hands out two static lists
 * built once, and serverRootFromEnvironment normalises the one root read from the environment.
 */
#include "serverroot/layout.h"

#include <sys/stat.h>

#include <cstdlib>

std::string instanceId(std::string_view name) {
  // "www" becomes "https-www", while "https-www" is returned as it is.
  return name.starts_with(kInstancePrefix) ? std::string(name) : std::string(kInstancePrefix) + std::string(name);
}

bool isInstanceName(std::string_view id) {
  // The size check rejects the bare prefix, the '/' check keeps the name to one path component,
  // and the two dot names are refused outright.
  return id.starts_with(kInstancePrefix) && id.size() > kInstancePrefix.size() &&
         id.find('/') == std::string_view::npos && id != "https-.." && id != "https-.";
}

const std::vector<std::string>& instanceFiles(std::string_view id) {
  static const std::vector<std::string> files = {
      "config/tessel.conf",  "config/server.xml",       "conf_bk/backups.conf",
      "config/obj.conf",     "config/mime.types",        "config/default-web.xml",
      "config/login.conf",   "config/server.policy",     "config/keyfile",
      "config/ovfc.conf",    "start",                    "stop",
      "restart",             "rotate",                   "reconfig",
  };
  // adminFiles is files without its last entry, reconfig; both are returned by reference and live
  // for the whole program.
  static const std::vector<std::string> adminFiles(files.begin(), files.end() - 1);
  return id == kAdminServerId ? adminFiles : files;
}

bool mustBeNonEmpty(std::string_view file) {
  return file == kTesselConfPath || file == kServerXmlPath || file == "conf_bk/backups.conf";
}

std::string serverRootProblem(const std::string& root) {
  std::string problem;
  for (std::string_view dir : {kProductBinDir, kSetupDir}) {
    struct stat st;
    const std::string path = root + "/" + std::string(dir);
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The first missing directory starts "no ", a second adds " and no ", giving "no bin/https
    // directory and no setup directory".
    problem += (problem.empty() ? "no " : " and no ") + std::string(dir) + " directory";
  }
  return problem;
}

std::optional<std::string> serverRootFromEnvironment() {
  const char* value = std::getenv("TARNIC_ROOT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view root = value;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}
