#ifndef BUILDER_WRITERS_SERVER_XML_H_
#define BUILDER_WRITERS_SERVER_XML_H_

// server.xml and the other instance files that come from the installation
// templates in <serverRoot>/bin/https/install/misc: common.properties of the
// sample web applications, the instance ACL, mime.types, the web container's
// directories and files, and the file-cache settings ovfc.conf.
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>
#include <string_view>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Where server.xml looks for the search library when the server root does
// not hold bin/https/jar/dizudere.jar.
inline constexpr std::string_view kFallbackSearchLibrary =
    "/opt/calder/private/share/lib/dizudere.jar";

// <serverRoot>/bin/https/jar/dizudere.jar when it exists, otherwise
// kFallbackSearchLibrary (which is not checked).
std::string searchLibraryPath(Env& env, const InstanceParams& p);

// `text` with &, <, >, " and ' written as XML character references, so that
// a value stays one attribute value or one run of text in server.xml.
std::string xmlEscaped(std::string_view text);

// Writes <instance>/config/server.xml from misc/server.xml.template (or
// server.xml.template.admin for the administration server) with the tokens
// FILE_PREFIX, SERVER_ROOT, HTTP_PORT, SERVER_NAME, SERVER_ID, INSTANCE_ROOT,
// DEFAULT_DOC_ROOT, JAVA_HOME, JAVA_SEP, EXTRA_CLASSPATH (":" and
// searchLibraryPath()) and NATIVE_LIB_PREFIX, each value XML-escaped. Leaves
// the cluster filter file (filterobj) beside it, copies it to
// <instance>/conf_bk/server.xml and registers the copy in `catalog`.
//
// Returns "Cannot write to <filter> (<reason>)" when the filter file cannot be
// written (server.xml is then untouched); "Problem creating <server.xml> --
// <replacer's text>" when the expansion fails (the filter file stays, no copy
// is made); the copy's message when the backup copy fails. A failed
// registration is not an error: the instance works without its backup entry.
[[nodiscard]] std::string writeServerXml(Env& env, const InstanceParams& p,
                                         BackupCatalog& catalog);

// Writes <serverRoot>/plugins/java/samples/webapps/common.properties from
// misc/common.properties.template (tokens SERVER_ROOT and SERVER_ID) only
// while that file does not exist: the first HTTP instance names itself there
// and later ones leave it alone. Requires the webapps directory to exist.
// Returns "Problem creating <target> -- <replacer's text>" on failure.
[[nodiscard]] std::string writeCommonProperties(Env& env, const InstanceParams& p);

// Copies misc/httpacl.template to <instancesRoot>/httpacl/generated.<id>.acl
// (handed to serverUser when running as root) and to the working copy
// <instancesRoot>/httpacl/genwork.<id>.acl, both created with mode 0600, and
// registers the working copy in `catalog` under the name "<id>.acl". The
// httpacl directory must exist. Returns the copy's or the owner change's
// message, or "Could not create backup for acl file".
[[nodiscard]] std::string writeInstanceAcl(Env& env, const InstanceParams& p,
                                           BackupCatalog& catalog);

// Copies misc/mime.types to <instance>/config and to <instance>/conf_bk (mode
// 0600) and registers the conf_bk copy. Returns the copy's message or "Could
// not create backup for mime.types".
[[nodiscard]] std::string copyMimeTypes(Env& env, const InstanceParams& p,
                                        BackupCatalog& catalog);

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

// Writes the fixed thirteen lines of <instance>/config/ovfc.conf; no filter
// file, no backup. Returns "Cannot write to <path> (<reason>)" on failure.
[[nodiscard]] std::string writeFileCacheConf(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_SERVER_XML_H_
