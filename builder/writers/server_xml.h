#ifndef BUILDER_WRITERS_SERVER_XML_H_
#define BUILDER_WRITERS_SERVER_XML_H_

// An instance's server.xml, expanded from its template in the product's
// template directory (builder/product_dirs.h). The other instance files
// from templates have writers of their own, included here for the creation
// sequence: web_apps.h, instance_acl.h, mime_types.h, file_cache_conf.h.
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>
#include <string_view>

#include "builder/env.h"
#include "builder/writers/file_cache_conf.h"
#include "builder/writers/instance_acl.h"
#include "builder/writers/mime_types.h"
#include "builder/writers/web_apps.h"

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

#endif  // BUILDER_WRITERS_SERVER_XML_H_
