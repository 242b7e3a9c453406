#ifndef BUILDER_WRITERS_INSTANCE_ACL_H_
#define BUILDER_WRITERS_INSTANCE_ACL_H_

// The access-control list of an HTTP instance, copied from the template in
// the product's template directory (builder/product_dirs.h).
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Copies misc/httpacl.template to <instancesRoot>/httpacl/generated.<id>.acl
// (handed to serverUser when running as root) and to the working copy
// <instancesRoot>/httpacl/genwork.<id>.acl, both created with mode 0600, and
// registers the working copy in `catalog` under the name "<id>.acl". The
// httpacl directory must exist. Returns the copy's or the owner change's
// message, or "Could not create backup for acl file".
[[nodiscard]] std::string writeInstanceAcl(Env& env, const InstanceParams& p,
                                           BackupCatalog& catalog);

#endif  // BUILDER_WRITERS_INSTANCE_ACL_H_
