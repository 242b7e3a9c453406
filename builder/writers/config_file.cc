/*
 * Writes an instance's configuration files, the cluster filter file beside each one, backup copies
 * registered in the backup catalogue, and files expanded from templates. Each operation returns
 * its failure as a message, or an empty string on success, so callers can stop at the first
 * non-empty result. writeConfigText and writeClusterFilter open their file through openForWriting.
 * putUnderBackup copies the file first and registers it in the catalogue only after the copy
 * succeeds.
 */
#include "builder/writers/config_file.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_params.h"
#include "builder/token_replacer.h"
#include "builder/util.h"

namespace {

std::string cannotWrite(const std::string& path, int err) {
  return formatError("Cannot write to %s (%s)", path.c_str(), systemErrorText(err).c_str());
}

}  // namespace

std::string openForWriting(Env& env, const std::string& path, FileDescriptor* file) {
  *file = FileDescriptor(env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  // errno is read as an argument before formatError runs, so it still holds the error from the
  // failed open.
  if (!file->isOpen()) return cannotWrite(path, errno);
  return "";
}

std::string writeConfigText(Env& env, const std::string& path, std::string_view text) {
  FileDescriptor file;
  if (auto err = openForWriting(env, path, &file); !err.empty()) return err;
  // A full disk must not pass for a finished configuration file.
  if (!writeAll(file.get(), text)) return cannotWrite(path, errno);
  // The close is checked too, so an error that appears only at close still counts as a failed
  // write.
  if (file.reset() != 0) return cannotWrite(path, errno);
  return "";
}

std::string clusterFilterText(std::string_view filterName) {
  std::string text =
      "#\n"
      "# Filter specification for receiving cluster file transfer\n"
      "#\n"
      "FILTER=";
  // The name goes in verbatim; for kFilterObj the last line becomes "FILTER=filterobj %OLDFILE%
  // %NEWFILE%\n".
  text += filterName;
  text += " %OLDFILE% %NEWFILE%\n";
  return text;
}

std::string writeClusterFilter(Env& env, const std::string& configPath,
                               std::string_view filterName) {
  return writeConfigText(env, configPath + ".clfilter", clusterFilterText(filterName));
}

std::string putUnderBackup(Env& env, const InstanceParams& p, BackupCatalog& catalog,
                           const std::string& fileName, const std::string& failureMessage) {
  std::string inst = instanceDir(p);
  // A failed copy returns here, before the catalogue is touched.
  if (auto err = copyFileMode(env, inst + "/config/" + fileName, inst + "/conf_bk/" + fileName,
                              0600);
      !err.empty()) {
    return err;
  }
  // The catalogue resolves these against its root, the server root, which is
  // the same directory as instancesRoot.
  std::string file = p.serverId + "/conf_bk/" + fileName;
  // The catalogue stores the restore target with its trailing newline.
  std::string restoreTo = p.serverId + "/config/" + fileName + "\n";
  // Any non-zero result counts as a failed registration; the copy made above stays in place.
  if (addBackupFile(env, catalog, std::nullopt, file, restoreTo, std::nullopt) != 0) {
    return failureMessage;
  }
  return "";
}

std::string expandTemplate(Env& env, const std::string& templatePath, const std::string& targetPath,
                           const TemplateTokens& tokens, std::string_view separator) {
  try {
    TokenReplacer replacer(templatePath, env.physicalPath(targetPath));
    for (const auto& [name, value] : tokens) replacer.addToken(name, value);
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    // Only TokenError is turned into a message here; any other exception reaches the caller.
    return "Problem creating " + targetPath + std::string(separator) + e.what();
  }
  return "";
}
