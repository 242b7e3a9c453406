#ifndef BUILDER_WRITERS_WEB_APPS_H_
#define BUILDER_WRITERS_WEB_APPS_H_

// The web container's files of an instance, and the common.properties of
// the sample web applications, from the templates in the product's
// template directory (builder/product_dirs.h).
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Writes <serverRoot>/plugins/java/samples/webapps/common.properties from
// misc/common.properties.template (tokens SERVER_ROOT and SERVER_ID) only
// while that file does not exist: the first HTTP instance names itself there
// and later ones leave it alone. Requires the webapps directory to exist.
// Returns "Problem creating <target> -- <replacer's text>" on failure.
[[nodiscard]] std::string writeCommonProperties(Env& env, const InstanceParams& p);

// Makes <instance>/ClassCache and <instance>/SessionData (mode exactly 0700,
// also when they exist) and <instance>/webapps with any missing parents
// (0700); copies misc/default-web.xml, login.conf, server.policy (from
// server.policy.admin for the administration server) and keyfile into
// <instance>/config and keyfile again into <instance>/conf_bk (mode 0600),
// and registers the conf_bk keyfile. Stops at the first failure with "Could
// not create directory <path> (<reason>)" (the webapps text ends in a full
// stop), the copy's message, or "Could not create backup for keyfile".
[[nodiscard]] std::string createWebAppFiles(Env& env, const InstanceParams& p,
                                            BackupCatalog& catalog);

#endif  // BUILDER_WRITERS_WEB_APPS_H_
