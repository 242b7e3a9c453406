#include "install/configured_ports.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "serverlib/serverlib.h"
#include "serverroot/instance_config.h"
#include "serverroot/instance_list.h"
#include "serverroot/layout.h"
#include "tree/tree_dir.h"

namespace {

// The daemon's own bound on a configuration file.
constexpr size_t kMaxServerXmlBytes = 1024 * 1024;

int configuredPort(const std::string& instanceDir) {
  TreeDir dir;
  std::string text;
  InstanceConfig config;
  if (!TreeDir::open(instanceDir, &dir).ok() ||
      !dir.readFile(kServerXmlPath, kMaxServerXmlBytes, &text).ok() ||
      !parseServerXml(text, dir.pathOf(kServerXmlPath), &config).ok())
    return 0;
  return config.port;
}

}  // namespace

std::vector<std::string> instancesConfiguredOnPort(const std::string& root, int port) {
  std::vector<InstanceEntry> entries;
  if (!listInstanceDirs(root, &entries).ok()) return {};
  // The list leaves the administration server out, but its port is as taken
  // as any other.
  const std::string admin = root + "/" + std::string(kAdminServerId);
  struct stat st;
  if (::lstat(admin.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    entries.push_back({std::string(kAdminServerId), admin});
  std::vector<std::string> ids;
  for (const InstanceEntry& entry : entries) {
    if (configuredPort(entry.dir) == port) ids.push_back(entry.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool warnAboutConfiguredPort(const std::string& root, const std::string& portText) {
  std::optional<int> port = parsePort(portText);
  if (!port) return false;
  std::vector<std::string> ids = instancesConfiguredOnPort(root, *port);
  if (ids.empty()) return false;
  std::string names;
  for (const std::string& id : ids) names += (names.empty() ? "" : ", ") + id;
  report_warning(kGeneralError, "Server Port",
                 "Port " + std::to_string(*port) + " is already configured for " + names +
                     "; only one of them can run at a time.");
  return true;
}
