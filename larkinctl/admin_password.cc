// admin-password: gives the administrator a new password in both files that
// hold it, root's copy that the console host checks and the administration
// server's own admpw.

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "builder/instance_staging.h"
#include "builder/product_dirs.h"
#include "builder/writers/admin_files.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/password_prompt.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

const char kCommand[] = "admin-password";
const char kPasswordFile[] = "admpw";
// An admpw line is a name and a 33-character digest.
constexpr size_t kMaxLine = 4096;

// Does `work` in the administration server's config directory as the
// account that owns it; what the work hands back goes to `*data`. Returns
// the work's failure, or ECHILD and why it could not be done as the account.
Status asConfigOwner(const Ctl& ctl, const TreeDir& config,
                     const std::function<TreeStatus(std::string* data)>& work, std::string* data) {
  TreeAccount owner;
  if (auto status = treeOwner(config, &owner); !status.ok()) return status;
  AccountRunResult result =
      runAsAccount(owner, ctl.out, ctl.err, [&work](std::FILE*, std::FILE*, std::string* handed) {
        TreeStatus status = work(handed);
        if (status.ok()) return 0;
        *handed = status.message;
        // The code comes back as the exit status. The tree layer's codes
        // are all below 125, the status the run keeps for its own failure.
        return status.code < 125 ? status.code : EIO;
      });
  if (result.status < 0) {
    return Status::failure(ECHILD, formatError("cannot work in %s as uid %u: %s",
                                               config.path().c_str(),
                                               static_cast<unsigned>(owner.uid),
                                               result.error.c_str()));
  }
  if (result.status != 0) return Status::failure(result.status, result.data);
  *data = std::move(result.data);
  return {};
}

// The administrator's name in the admpw line `text` of `path`; nullopt for
// an empty text.
Status adminNameIn(const std::string& path, std::string_view text,
                   std::optional<std::string>* name) {
  if (text.empty()) return {};
  *name = adminNameOfPasswordLine(text);
  if (!*name) return Status::failure(EIO, path + " holds no administrator name (NAME:{SHA}DIGEST)");
  return {};
}

// The name stays: root's copy has it, or, in a root an older coresetup
// configured, only the administration server's admpw, which is read as its
// account.
Status findAdminName(const Ctl& ctl, const TreeDir& config, std::string* name) {
  const std::string console = consolePasswordPath(ctl.root);
  const size_t slash = console.rfind('/');
  std::optional<std::string> found;
  std::string text;
  TreeDir consoleDir;
  TreeStatus status = TreeDir::open(console.substr(0, slash), &consoleDir);
  if (status.ok()) status = consoleDir.readFile(console.substr(slash + 1), kMaxLine, &text);
  if (!status.ok() && status.code != ENOENT) return status;
  if (status = adminNameIn(console, text, &found); !status.ok()) return status;
  if (found) {
    *name = *found;
    return {};
  }
  auto readAdmpw = [&config](std::string* data) {
    TreeStatus read = config.readFile(kPasswordFile, kMaxLine, data);
    return read.code == ENOENT ? TreeStatus() : read;
  };
  if (status = asConfigOwner(ctl, config, readAdmpw, &text); !status.ok()) return status;
  const std::string admpw = config.pathOf(kPasswordFile);
  if (status = adminNameIn(admpw, text, &found); !status.ok()) return status;
  if (!found) {
    return Status::failure(ENOENT, "no administrator is recorded in " + console + " or " + admpw +
                                       "; run coresetup first");
  }
  *name = *found;
  return {};
}

}  // namespace

int adminPasswordCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (args[0].starts_with("-")) return usageError(ctl, kCommand, "unknown option " + args[0]);
    return usageError(ctl, kCommand,
                      "admin-password takes no argument; the password is read from the terminal "
                      "or standard input");
  }
  const std::string console = consolePasswordPath(ctl.root);
  if (ctl.env->effectiveUid() != 0) {
    return fail(ctl, "admin-password must be run as root: it writes root's copy of the password, " +
                         console);
  }
  // Opened before anything is written, so that a root without an
  // administration server, or with a link in its place, is left unchanged.
  TreeDir config;
  if (auto status = TreeDir::open(ctl.root + "/" + std::string(kAdminServerId) + "/config", &config);
      !status.ok()) {
    return fail(ctl, status.message + (status.code == ENOENT ? "; run coresetup first" : ""));
  }
  std::string name;
  if (Status status = findAdminName(ctl, config, &name); !status.ok())
    return fail(ctl, status.message);
  std::string password;
  if (Status status = readNewPassword(ctl.in, ctl.err, &password); !status.ok())
    return fail(ctl, status.message + "; nothing was changed");
  std::string line;
  if (auto problem = makeAdminPasswordLine(name, password, &line); !problem.empty()) {
    return fail(ctl, problem + "; nothing was changed");
  }
  // coresetup writes both files under the server root's lock; so do we, so
  // that the two never interleave.
  DirectoryLock rootLock;
  if (!rootLock.acquire(*ctl.env, ctl.root, true)) {
    return fail(ctl, "cannot lock " + ctl.root + ": " + systemErrorText(errno) +
                         "; nothing was changed");
  }
  if (auto err = writeConsolePasswordLine(*ctl.env, ctl.root, line); !err.empty()) {
    return fail(ctl, err + "; nothing was changed");
  }
  // The account owns the directory and may have planted anything there, so
  // the file is replaced as that account: it can then make root write
  // nothing it could not write itself.
  auto replaceAdmpw = [&config, &line](std::string*) {
    return config.replaceFile(kPasswordFile, line, 0600);
  };
  std::string nothing;
  if (Status status = asConfigOwner(ctl, config, replaceAdmpw, &nothing); !status.ok()) {
    return fail(ctl, status.message + "; the console host already takes the new password from " +
                         console);
  }
  std::fprintf(ctl.out, "Changed the password of the administrator %s in %s and %s.\n",
               name.c_str(), console.c_str(), config.pathOf(kPasswordFile).c_str());
  return kExitDone;
}
