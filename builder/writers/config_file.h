#ifndef BUILDER_WRITERS_CONFIG_FILE_H_
#define BUILDER_WRITERS_CONFIG_FILE_H_

// What every configuration writer does around its own content: open the file,
// leave the cluster filter file beside it, and put the written file under
// backup in the instance's conf_bk.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/env.h"

struct BackupCatalog;
struct InstanceParams;

// Filter names of the cluster filter file.
inline constexpr std::string_view kFilterTessel = "filtertessel";  // tessel.conf
inline constexpr std::string_view kFilterObj = "filterobj";        // obj.conf, server.xml

// Creates or truncates `path` for writing, mode 0666 less the umask, and
// hands the descriptor to `*file`. Returns "Cannot write to <path> (<reason>)"
// when the open fails (`*file` is then closed), empty otherwise.
[[nodiscard]] std::string openForWriting(Env& env, const std::string& path, FileDescriptor* file);

// Creates or truncates `path` and writes all of `text` into it. Returns
// "Cannot write to <path> (<reason>)" when the file cannot be opened, written
// or closed (a partly written file then stays), empty otherwise.
[[nodiscard]] std::string writeConfigText(Env& env, const std::string& path,
                                          std::string_view text);

// The four lines of the cluster filter file for a configuration file whose
// filter is `filterName`.
std::string clusterFilterText(std::string_view filterName);

// Writes clusterFilterText(filterName) to "<configPath>.clfilter". The filter
// file is never backed up. Returns writeConfigText()'s message.
[[nodiscard]] std::string writeClusterFilter(Env& env, const std::string& configPath,
                                             std::string_view filterName);

// Copies <instance>/config/<fileName> to <instance>/conf_bk/<fileName>
// (created with mode 0600; an existing copy keeps its mode) and registers the
// copy in `catalog` as "<serverId>/conf_bk/<fileName>", relative to the
// catalogue's root (the server root), to be restored to
// "<serverId>/config/<fileName>". Returns the copy's own message when the
// copy fails (the catalogue is then unchanged), `failureMessage` when the
// registration fails, empty otherwise; registering the same file again
// succeeds and changes nothing.
[[nodiscard]] std::string putUnderBackup(Env& env, const InstanceParams& p,
                                         BackupCatalog& catalog, const std::string& fileName,
                                         const std::string& failureMessage);

// Tokens of a template and their values.
using TemplateTokens = std::vector<std::pair<std::string_view, std::string>>;

// Expands the template at `templatePath` into `targetPath` (TokenReplacer)
// with `tokens`. The replacer opens the target itself, so it is given the
// path env's own calls would reach (env.physicalPath). Returns "Problem creating <target><separator><replacer's
// text>" on failure, empty otherwise.
[[nodiscard]] std::string expandTemplate(Env& env, const std::string& templatePath, const std::string& targetPath,
                                         const TemplateTokens& tokens, std::string_view separator = " -- ");

#endif  // BUILDER_WRITERS_CONFIG_FILE_H_
