#ifndef BUILDER_WRITERS_MAIN_CONF_H_
#define BUILDER_WRITERS_MAIN_CONF_H_

// The main configuration file of an instance, <instance>/config/tessel.conf.

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// The hash that names the instance's temporary directory: h = h ^ (h << 5) ^ c
// over the bytes c of `text`, each taken as a signed char, from h = 0.
// "abc" gives 0x00018820, "" gives 0.
uint32_t tempDirHash(std::string_view text);

// The whole text of tessel.conf for the instance `p` describes; the
// administration-server lines when p.isAdminServer is set.
std::string mainConfText(const InstanceParams& p);

// Writes <instance>/config/tessel.conf.clfilter, then tessel.conf itself,
// copies tessel.conf into <instance>/conf_bk and registers that copy in
// `catalog` (the instance's open, writable catalogue whose root is the server
// root). Existing files are overwritten. Returns empty on success; otherwise
// "Cannot write to <path> (<reason>)" for the first file that cannot be
// written (when the filter file fails, tessel.conf is not touched), the copy's
// own message, or "Could not add tessel.conf to backups". Files written before
// a failure stay.
[[nodiscard]] std::string writeMainConf(Env& env, const InstanceParams& p,
                                        BackupCatalog& catalog);

#endif  // BUILDER_WRITERS_MAIN_CONF_H_
