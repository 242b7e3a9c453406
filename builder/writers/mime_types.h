#ifndef BUILDER_WRITERS_MIME_TYPES_H_
#define BUILDER_WRITERS_MIME_TYPES_H_

// An instance's mime.types, copied from the product's template directory
// (builder/product_dirs.h).
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Copies misc/mime.types to <instance>/config and to <instance>/conf_bk (mode
// 0600) and registers the conf_bk copy. Returns the copy's message or "Could
// not create backup for mime.types".
[[nodiscard]] std::string copyMimeTypes(Env& env, const InstanceParams& p,
                                        BackupCatalog& catalog);

#endif  // BUILDER_WRITERS_MIME_TYPES_H_
