#ifndef BUILDER_WRITERS_FILE_CACHE_CONF_H_
#define BUILDER_WRITERS_FILE_CACHE_CONF_H_

// The file-cache settings of an instance, ovfc.conf.
//
// Every writer returns an error text, empty on success, and overwrites what
// it writes unless said otherwise. Files land with mode 0666 or the given
// copy mode, less the umask; the creation sequence fixes the final modes and
// owner of the instance's config and conf_bk trees afterwards.

#include <string>

#include "builder/env.h"

struct InstanceParams;

// Writes the fixed thirteen lines of <instance>/config/ovfc.conf; no filter
// file, no backup. Returns "Cannot write to <path> (<reason>)" on failure.
[[nodiscard]] std::string writeFileCacheConf(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_FILE_CACHE_CONF_H_
