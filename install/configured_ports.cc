/*
 * Parses the port text, finds the instances of the root configured on that port and, when there
 * are any, gives one warning that names them all.
 */
#include "install/configured_ports.h"

#include "base/text.h"
#include "serverlib/serverlib.h"
#include "serverroot/instance_config.h"

bool warnAboutConfiguredPort(const std::string& root, const std::string& portText) {
  std::optional<int> port = parsePort(portText);
  if (!port) return false;
  std::vector<std::string> ids = instancesConfiguredOnPort(root, *port);
  if (ids.empty()) return false;
  std::string names;
  // Joins the ids with ", ", so two instances give a text such as "https-a, https-b".
  for (const std::string& id : ids) names += (names.empty() ? "" : ", ") + id;
  report_warning(kGeneralError, "Server Port",
                 "Port " + std::to_string(*port) + " is already configured for " + names +
                     "; only one of them can run at a time.");
  return true;
}
