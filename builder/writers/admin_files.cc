/*
 * Writes the administration server's files from InstanceParams: the ACL and admpw password line,
 * root's console copy of that line, the user-database switch, the directory-gateway and
 * certificate-mapping copies, and the scheduler files. Each public writer returns error text,
 * empty on success, and returns at its first failure without undoing earlier steps. The ACL and
 * the password line both name the administrator, so one check, adminNameProblem, guards both, and
 * adminNameOfPasswordLine accepts the same names that makeAdminPasswordLine does. The console copy
 * is written only after foreignWriterProblem has checked its parent directory and its own
 * directory.
 */
#include "builder/writers/admin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "builder/backup/backup_store.h"
#include "builder/encodings.h"
#include "builder/password_digest.h"
#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"
#include "builder/writers/config_file.h"

namespace {

// createUserDbFiles copies these in this order and stops at the first failure, so a missing
// template leaves the earlier copies in place and makes none of the later ones.
constexpr const char* kPbookFiles[] = {
    "pbook.conf", "pbook-language.conf", "pbook-orgperson.conf",
    "pbookfilter.conf", "pbooksearchprefs.conf",
};

// `err` is an errno value taken by the caller right after the failing call, before anything else
// can change errno.
std::string couldNotCreateDir(const std::string& path, int err) {
  return formatError("Could not create directory %s (%s)", path.c_str(),
                     systemErrorText(err).c_str());
}

std::string cannotWrite(const std::string& path, std::string_view reason) {
  // The %.*s precision bounds the print to reason.size(), because a string_view need not end in a
  // NUL.
  return formatError("Cannot write to %s (%.*s)", path.c_str(), static_cast<int>(reason.size()),
                     reason.data());
}

bool hasLineBreak(std::string_view text) {
  // The explicit length 3 makes the NUL one of the searched characters; built from the bare
  // literal, the view would stop at the NUL and search only "\n\r".
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Why the administrator name cannot go into admpw ("name:digest", one line)
// or into the quoted user="..." of the ACL; empty when it can.
std::string adminNameProblem(const std::optional<std::string>& name) {
  // An absent name and an empty one are refused alike.
  if (!name || name->empty()) return "the administrator name is empty";
  if (hasLineBreak(*name)) return "the administrator name holds a line break";
  // A double quote would close user="..." in the ACL. A colon would split the admpw line early,
  // because adminNameOfPasswordLine takes the name as the text before the first colon.
  if (name->find_first_of("\":") != std::string::npos) {
    return "the administrator name holds a double quote or a colon";
  }
  return "";
}

std::string adminAclText(const InstanceParams& p) {
  // Dereferences adminUser unchecked. writeAdminAcl calls this only after adminNameProblem has
  // found the name present and non-empty.
  return "version 3.0;\n"
         "acl \"admin-defaults\";\n"
         "authenticate(user, group)  {\n"
         "    method=\"basic\";\n"
         "    database=\"default\";\n"
         "};\n"
         "deny with file=\"" + p.instancesRoot + "/httpacl/admin-denymsg.html\";\n"
         "allow absolute (all) user=\"" + *p.adminUser + "\";\n"
         "\n"
         "allow (all) user=\"*\";\n"
         "\n";
}

// Why an account other than the running one (or, with `mayBeRoot`, root)
// could replace what the directory holds; empty when none could.
std::string foreignWriterProblem(Env& env, const std::string& dir, bool mayBeRoot) {
  struct stat st;
  // lstat rather than stat, so a symbolic link is reported as one and not judged by its target. A
  // missing path gives, for example, "<dir>: No such file or directory".
  if (env.lstat(dir, &st) != 0) return dir + ": " + systemErrorText(errno);
  // Checked before the directory test, since lstat reports a link to a directory as a link.
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  // With mayBeRoot, a directory owned by uid 0 passes as well as one owned by the effective uid.
  if (st.st_uid != env.effectiveUid() && !(mayBeRoot && st.st_uid == 0)) {
    return formatError("%s belongs to uid %u", dir.c_str(), static_cast<unsigned>(st.st_uid));
  }
  // 022 is the group and other write bits: 0775 holds 020 and is refused, and 01777 is refused
  // despite its sticky bit.
  if ((st.st_mode & 022) != 0) return dir + " is writable by group or others";
  return "";
}

// Absent and empty count alike as missing.
bool isPresent(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string dbSwitchText(const InstanceParams& p) {
  if (!isPresent(p.ldapUrl) || !p.ldapBaseDn) return "directory default null:///none\n";
  std::string text = "directory default " + *p.ldapUrl + "/";
  // The base DN is percent-escaped into the URL path: "o=Test, c=US" becomes
  // "o%3DTest%2C%20c%3DUS".
  appendUrlEscaped(text, *p.ldapBaseDn);
  text += "\n";
  // The password line is nested inside the bind DN line, so a password given without a bind DN is
  // dropped.
  if (isPresent(p.ldapBindDn)) {
    text += "default:binddn " + *p.ldapBindDn + "\n";
    if (isPresent(p.ldapBindPassword)) {
      // The tests show base64 output: "secret" becomes "c2VjcmV0".
      text += "default:encoded bindpw " + do_uuencode(*p.ldapBindPassword) + "\n";
    }
  }
  return text;
}

// The scheduler's own message differs from the other writers' by its full stop.
std::string writeSchedulerFile(Env& env, const std::string& path, std::string_view text) {
  // errno is passed in at each failure point, so the message shows the error of the call that
  // failed.
  auto failure = [&path](int err) {
    return formatError("Cannot write to %s (%s).", path.c_str(), systemErrorText(err).c_str());
  };
  // O_NOFOLLOW makes open fail on a symbolic link instead of writing through it. The 0666 mode is
  // reduced by the umask, and it applies only when the file is new.
  FileDescriptor file(env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!file.isOpen()) return failure(errno);
  if (!writeAll(file.get(), text)) return failure(errno);
  // The result of reset() is checked, so a failure there is reported too and not only a failed
  // write.
  if (file.reset() != 0) return failure(errno);
  return "";
}

}  // namespace

std::string writeAdminAcl(Env& env, const InstanceParams& p, BackupCatalog& catalog) {
  std::string aclDir = p.instancesRoot + "/httpacl";
  std::string generated = aclDir + "/generated." + p.serverId + ".acl";
  // The name is checked before anything is made, so a refused name leaves neither httpacl nor the
  // ACL behind.
  if (auto problem = adminNameProblem(p.adminUser); !problem.empty()) {
    return cannotWrite(generated, problem);
  }
  // The tests show that an existing httpacl of mode 0700 ends at 0755.
  if (makeDirMode(env, aclDir, 0755) != 0) return couldNotCreateDir(aclDir, errno);
  if (auto err = writeConfigText(env, generated, adminAclText(p)); !err.empty()) return err;
  // A failure here returns before the working copy is made and before anything is registered in
  // the catalogue.
  if (auto err = chownToUser(env, p.serverUser, generated); !err.empty()) return err;
  std::string work = aclDir + "/genwork." + p.serverId + ".acl";
  // The copy is taken from the file just written, so the registered backup holds the same text as
  // the ACL.
  if (auto err = copyFileMode(env, generated, work, 0600); !err.empty()) return err;
  // Catalogue paths are relative to its root, the server root, which is the
  // same directory as instancesRoot.
  if (addBackupFile(env, catalog, p.serverId + ".acl", "httpacl/genwork." + p.serverId + ".acl",
                    "httpacl/generated." + p.serverId + ".acl\n", std::nullopt) != 0) {
    return "Could not create backup for acl file";
  }
  // The deny page is copied last, so a missing template fails with the ACL, its working copy and
  // the catalogue entry already in place.
  return copyFileMode(env, miscDir(p) + "/admin-denymsg.html", aclDir + "/admin-denymsg.html",
                      0600);
}

std::string makeAdminPasswordLine(const std::optional<std::string>& adminUser,
                                  const std::optional<std::string>& password, std::string* line) {
  // The name is checked before the password, so a bad name is the reason given even when the
  // password is empty too. `*line` is set only on success.
  if (auto problem = adminNameProblem(adminUser); !problem.empty()) return problem;
  std::optional<std::string> digest = https_sha1_pw_enc(password);
  // An absent or an empty password both give no digest, as the tests show.
  if (!digest) return "the administrator password is empty";
  *line = *adminUser + ":" + *digest;
  return "";
}

std::optional<std::string> adminNameOfPasswordLine(std::string_view line) {
  // Valid names hold no colon, so the first colon always ends the name, whatever the digest holds.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::string> name(line.substr(0, colon));
  // An empty name (":{SHA}x"), or one with a quote or a line break, gives nullopt.
  if (!adminNameProblem(name).empty()) return std::nullopt;
  return name;
}

std::string writeAdminPasswordFile(Env& env, const InstanceParams& p) {
  const std::string failure = "Problem creating admpw file";
  std::string line;
  // The line is made before the file is opened, so a refused line leaves an existing admpw as it
  // was.
  if (auto problem = makeAdminPasswordLine(p.adminUser, p.adminPassword, &line); !problem.empty()) {
    return failure + ": " + problem;
  }
  FileDescriptor file(env.open(instanceDir(p) + "/config/admpw",
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  // An open failure gives the bare message with no errno text.
  if (!file.isOpen()) return failure;
  if (!writeAll(file.get(), line) || file.reset() != 0) return failure;
  return "";
}

std::string writeConsolePasswordLine(Env& env, const std::string& serverRoot,
                                     std::string_view line) {
  const std::string dir = consolePasswordDir(serverRoot);
  const std::string path = consolePasswordPath(serverRoot);
  // Cuts the text after the last slash: <root>/setup/console gives <root>/setup.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  // The parent may belong to root, because the console directory's own name lives in it and only
  // its owner or root can rename entries there.
  if (auto problem = foreignWriterProblem(env, parent, true); !problem.empty()) {
    return cannotWrite(path, problem);
  }
  // EEXIST is tolerated. The check that follows then rejects an existing link, file or
  // foreign-owned directory at that path.
  if (env.mkdir(dir, 0700) != 0 && errno != EEXIST) return cannotWrite(path, systemErrorText(errno));
  if (auto problem = foreignWriterProblem(env, dir, false); !problem.empty()) {
    return cannotWrite(path, problem);
  }
  // Narrows an existing directory, for example one of mode 0755, to 0700.
  if (env.chmod(dir, 0700) != 0) return cannotWrite(path, systemErrorText(errno));
  // replaceFileWith passes an old copy's owner and mode on; whatever they
  // were, this copy is the running account's and private.
  const uid_t owner = env.effectiveUid();
  // chown with gid -1 leaves the group unchanged. The && stops at the first failing step, and that
  // failure makes replaceFileWith fail.
  auto write = [owner, line](int fd) {
    return ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0 && ::fchmod(fd, 0600) == 0 &&
           writeAll(fd, line);
  };
  // errno still holds the error of the step that failed.
  if (!replaceFileWith(env, path, write, 0600)) return cannotWrite(path, systemErrorText(errno));
  return "";
}

std::string writeConsolePasswordFile(Env& env, const InstanceParams& p) {
  std::string line;
  // A refused line returns before writeConsolePasswordLine runs, so not even the console directory
  // is made.
  if (auto problem = makeAdminPasswordLine(p.adminUser, p.adminPassword, &line); !problem.empty()) {
    return cannotWrite(consolePasswordPath(p.serverRoot), problem);
  }
  return writeConsolePasswordLine(env, p.serverRoot, line);
}

std::string writeDbSwitchConf(Env& env, const InstanceParams& p) {
  std::string path = p.instancesRoot + "/userdb/dbswitch.conf";
  // Only the URL and the bind DN are checked here. The base DN passes through appendUrlEscaped and
  // the password through do_uuencode. The check comes before open, so a refused value leaves the
  // file untouched.
  if ((p.ldapUrl && hasLineBreak(*p.ldapUrl)) || (p.ldapBindDn && hasLineBreak(*p.ldapBindDn))) {
    return cannotWrite(path, "the directory URL or bind DN holds a line break");
  }
  FileDescriptor file(env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!file.isOpen()) return cannotWrite(path, systemErrorText(errno));
  // open() keeps the mode of an existing file, and base64 hides nothing: the
  // bind password must not become readable by every local account.
  if (env.chmod(path, 0600) != 0) return cannotWrite(path, systemErrorText(errno));
  // The owner is changed before any text is written, so the bind password never sits in a file
  // owned by the wrong account.
  if (auto err = chownToUser(env, p.serverUser, path); !err.empty()) return err;
  if (!writeAll(file.get(), dbSwitchText(p)) || file.reset() != 0) {
    return cannotWrite(path, systemErrorText(errno));
  }
  return "";
}

std::string createUserDbFiles(Env& env, const InstanceParams& p) {
  std::string userDb = p.instancesRoot + "/userdb";
  // Made first because writeDbSwitchConf opens its file inside this directory and does not create
  // it.
  if (makeDirMode(env, userDb, 0755) != 0) return couldNotCreateDir(userDb, errno);
  if (auto err = writeDbSwitchConf(env, p); !err.empty()) return err;
  std::string configDir = instanceDir(p) + "/config/";
  for (const char* name : kPbookFiles) {
    if (auto err = copyFileMode(env, miscDir(p) + "/" + name, configDir + name, 0600);
        !err.empty()) {
      return err;
    }
  }
  return "";
}

std::string createAliasAndCertmap(Env& env, const InstanceParams& p) {
  std::string alias = p.instancesRoot + "/alias";
  // The alias directory is made before the copy, so it remains even when certmap.conf is missing.
  // The copy's target directory, userdb, is not made here.
  if (makeDirMode(env, alias, 0755) != 0) return couldNotCreateDir(alias, errno);
  return copyFileMode(env, miscDir(p) + "/certmap.conf",
                      p.instancesRoot + "/userdb/certmap.conf", 0644);
}

std::string writeSchedulerConf(Env& env, const InstanceParams& p) {
  std::string configDir = instanceDir(p) + "/config";
  // schedulerd.conf is written first. A failure on scheduler.conf therefore leaves schedulerd.conf
  // written, pointing at a file that was not replaced.
  if (auto err = writeSchedulerFile(env, configDir + "/schedulerd.conf",
                                    "ConfFile " + configDir + "/scheduler.conf\n"
                                    "Dir /tmp\n"
                                    "Status on\n");
      !err.empty()) {
    return err;
  }
  // Replaces any old schedule with a single empty line.
  return writeSchedulerFile(env, configDir + "/scheduler.conf", "\n");
}
