/*
 * Builds the shell scripts an instance is run with and, when asked, hooks the administration
 * server into system boot. createControlScripts runs mkscript through runShellCommand once per
 * script, with every value quoted, then writes startconsole or reconfig. secureControlScripts, run
 * as root, hands the instance directory and the scripts named by controlScriptNames to root.
 * installBootScript picks a template from the release file, or falls back to systemd or a note for
 * the operator. It names the script with findFreeBootScriptName, then records it and its run-level
 * links through create_bootscript_links. Paths the scripts name and paths Env writes to can
 * differ, which is why physicalPath and systemPath appear throughout.
 */
#include "builder/control_scripts.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "builder/product_dirs.h"
#include "builder/systemd_unit.h"
#include "builder/token_replacer.h"
#include "builder/util.h"
#include "serverroot/layout.h"

namespace {

// The shell must pass this to mkscript unexpanded: the start script expands
// it when it runs.
constexpr const char* kJavaLibPath =
    "'${JAVA_HOME}/jre/lib/i386/server:${JAVA_HOME}/jre/lib/i386:"
    "${JAVA_HOME}/jre/lib/i386/native_threads'";

// Longest path the boot-script bookkeeping accepts.
constexpr size_t kMaxPath = 4095;

// Writes the console script that starts the administration server and opens
// a browser on it.
std::string writeStartConsole(Env& env, const InstanceParams& p) {
  // The console script goes directly under instancesRoot, not inside the instance directory that
  // it starts.
  std::string path = p.instancesRoot + "/startconsole";
  // O_NOFOLLOW refuses a symlink planted at the path, and O_TRUNC replaces any earlier
  // startconsole.
  FileDescriptor fd(env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!fd.isOpen()) return formatError("Could not create %s\n", path.c_str());
  std::string text = "#!/bin/sh\n" + shellQuote(instanceDir(p)) + "/start\n" +
                     "echo \"Launching browser....\"\n" + "orvell " +
                     shellQuote("http://" + p.serverName + ":" + p.port + "/") + " &\n";
  // A full disk must not pass for a finished file.
  if (!writeAll(fd.get(), text) || fd.reset() != 0) {
    return cannotWriteError(path);
  }
  // The mode is set only after a successful write and close, so a partial file never becomes
  // executable.
  env.chmod(path, 0755);
  return {};
}

// Expands the reconfig template into the instance directory, replacing SRVENV_PATH with the
// server's bin directory and WS_INSTANCENAME with the server id. Any TokenError, such as a missing
// template, becomes a "Problem creating" message.
std::string writeReconfig(Env& env, const InstanceParams& p) {
  std::string target = instanceDir(p) + "/reconfig";
  try {
    // The replacer opens the target itself: it gets the path env reaches.
    TokenReplacer replacer(miscPath(p, "reconfig.template"), env.physicalPath(target));
    replacer.addToken("SRVENV_PATH", p.serverRoot + "/bin/https/bin");
    replacer.addToken("WS_INSTANCENAME", p.serverId);
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    return formatError("Problem creating %s : %s", target.c_str(), e.what());
  }
  env.chmod(target, 0755);
  return {};
}

}  // namespace

// Returns an empty string on success, or the first error as text.
std::string createControlScripts(Env& env, const InstanceParams& p) {
  const std::string inst = instanceDir(p);
  // Every mkscript command starts with these two quoted words: the product's perl and the mkscript
  // path.
  const std::string prefix = shellQuote(p.serverRoot + "/bin/https/perl/perl") + " " +
                             shellQuote(miscPath(p, "mkscript"));
  // Template paths are quoted but not mapped, because mkscript only reads them.
  const auto templ = [&](const char* name) { return shellQuote(miscPath(p, name)); };
  // mkscript writes where env's calls would: the tree may be built under
  // another name than the one the scripts speak of.
  const auto target = [&](const char* name) {
    return shellQuote(env.physicalPath(inst + "/" + name));
  };
  // The order of the table is the order in which mkscript runs: start, stop, restart, rotate.
  struct Script {
    const char* name;
    std::string command;
  } scripts[] = {
      {"start", prefix + " SERVER_ROOT=" + shellQuote(p.serverRoot) +
                    " PRODUCT_BIN=lanternd-wdog INSTANCE_ROOT=" + shellQuote(p.instancesRoot) +
                    " INSTANCE_NAME=" + shellQuote(p.serverId) + " JAVA_RUNTIME_LIBPATH=" +
                    kJavaLibPath + " BIN_SUBDIR=bin/https/bin LIB_SUBDIR=bin/https/lib " +
                    templ("start") + " " + target("start")},
      {"stop", prefix + " INSTANCE_DIR=" + shellQuote(inst) + " " + templ("stop") + " " +
                   target("stop")},
      {"restart", prefix + " INSTANCE_DIR=" + shellQuote(inst) + " " + templ("restart") + " " +
                      target("restart")},
      {"rotate", prefix + " SERVER_ROOT=" + shellQuote(p.serverRoot) +
                     " INSTANCE_DIR=" + shellQuote(inst) + " BIN_SUBDIR=bin/https/bin " +
                     templ("rotate") + " " + target("rotate")},
  };
  // The first non-zero exit ends the loop. Later scripts, and reconfig or startconsole, are then
  // not written.
  for (const Script& s : scripts) {
    if (runShellCommand(env, s.command) != 0) {
      return formatError("Problem creating %s/%s", inst.c_str(), s.name);
    }
  }
  // An administration server gets startconsole and never reconfig; any other instance gets only
  // reconfig.
  return p.isAdminServer ? writeStartConsole(env, p) : writeReconfig(env, p);
}

std::vector<std::string> controlScriptNames(const InstanceParams& p) {
  // Starts from the full kControlScripts list; only the administration server's entry is filtered.
  std::vector<std::string> names(std::begin(kControlScripts), std::end(kControlScripts));
  // std::erase removes every "reconfig" entry, matching the administration server's lack of one in
  // createControlScripts.
  if (p.isAdminServer) std::erase(names, "reconfig");
  return names;
}

std::string secureControlScripts(Env& env, const InstanceParams& p) {
  // A non-root caller could not chown to root anyway, so the function does nothing and reports
  // success.
  if (env.effectiveUid() != 0) return {};
  const std::string inst = instanceDir(p);
  // The directory comes first and is typed S_IFDIR. A missing instance directory therefore falls
  // through to the error below, unlike a missing script.
  std::vector<std::pair<std::string, mode_t>> paths = {{inst, S_IFDIR}};
  for (const std::string& name : controlScriptNames(p)) paths.push_back({inst + "/" + name, S_IFREG});
  for (const auto& [path, type] : paths) {
    struct stat st;
    // lstat, then lchown: a link is refused, never followed. chmod is then
    // safe, as the path is a directory or file root owns in root's directory.
    // A script mkscript did not leave needs no securing: nobody but root can
    // add one to root's directory.
    if (env.lstat(path, &st) != 0 && errno == ENOENT && type == S_IFREG) continue;
    if (env.lstat(path, &st) != 0) {
      return formatError("Could not secure %s (%s)", path.c_str(), systemErrorText(errno).c_str());
    }
    // Comparing S_IFMT bits rejects a symlink or other node where a directory or file is expected,
    // because lstat reports the link itself.
    if ((st.st_mode & S_IFMT) != type) {
      return formatError("Could not secure %s (%s)", path.c_str(), "not a regular file or directory");
    }
    // Owner and mode are changed only after the type check, and errno from the failing call goes
    // into the message.
    if (env.lchown(path, 0, 0) != 0 || env.chmod(path, 0755) != 0) {
      return formatError("Could not secure %s (%s)", path.c_str(), systemErrorText(errno).c_str());
    }
  }
  return {};
}

std::string installBootScript(Env& env, const InstanceParams& p, std::string* note) {
  // Both an absent value and any answer other than a case-insensitive "yes" (for example "no" or
  // "") mean no boot script, with no note.
  if (!p.bootScript || strcasecmp(p.bootScript->c_str(), "yes") != 0) return {};
  const char* platform;
  // Red Hat is checked before SuSE, and both before systemd. A Red Hat host that also runs systemd
  // still gets init.d and rc links.
  if (pathExists(env, env.systemPath("/etc/redhat-release"))) {
    platform = "Linux-Redhat";
  } else if (pathExists(env, env.systemPath("/etc/SuSE-release"))) {
    platform = "Linux-SuSE";
  } else if (isSystemdBooted(env)) {
    return installSystemdUnit(env, p, note);
  } else {
    // Said aloud: the operator asked for it, and a silent yes was taken for
    // a server that would start at boot.
    *note = "StartOnBoot: no boot integration was installed: this system has neither "
            "/etc/redhat-release, /etc/SuSE-release nor a running systemd (/run/systemd/system).";
    return {};
  }
  std::string name;
  // The number is chosen before the template is expanded, so a failed search writes nothing.
  if (findFreeBootScriptName(env, &name) != 0) return "Error finding next available boot script";

  const std::string initDir = env.systemPath("/etc/init.d");
  const std::string script = initDir + "/" + name;
  try {
    // The platform picks the template, for example startOnBoot-Linux-Redhat; INSTANCE_ROOT is its
    // only token.
    TokenReplacer replacer(miscPath(p, std::string("startOnBoot-") + platform), script);
    replacer.addToken("INSTANCE_ROOT", p.instancesRoot);
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    return formatError("Problem creating %s : %s", script.c_str(), e.what());
  }
  env.chmod(script, 0755);
  // The script already exists here. A failure while linking leaves it in place, listed in
  // .bootscripts.
  return create_bootscript_links(env, initDir, name, p.serverRoot);
}

std::string firstFreeBootScriptName(const std::function<bool(const std::string& name)>& isFree) {
  // %02d pads only to two digits: 1 gives webserver01, 100 gives webserver100, and 999 is the last
  // candidate.
  for (int n = 1; n <= 999; ++n) {
    char candidate[32];
    std::snprintf(candidate, sizeof candidate, "webserver%02d", n);
    if (isFree(candidate)) return candidate;
  }
  return "";
}

int findFreeBootScriptName(Env& env, std::string* name) {
  if (name == nullptr) return -1;
  const std::string found = firstFreeBootScriptName([&env](const std::string& candidate) {
    struct stat st;
    // A name is free only when stat fails with ENOENT. A name that exists, or cannot be examined
    // for another reason, counts as taken.
    return env.stat(env.systemPath("/etc/init.d/") + candidate, &st) != 0 && errno == ENOENT;
  });
  // An empty result means all 999 names were taken.
  if (found.empty()) return -1;
  *name = found;
  return 0;
}

std::string create_bootscript_links(Env& env, const std::string& directory,
                                    const std::string& scriptName, const std::string& serverRoot) {
  // The list goes under the server root's setup directory, not the system tree.
  const std::string listPath = serverRoot + "/setup/.bootscripts";
  if (listPath.size() > kMaxPath) return "create_bootscript_links : error printing script_list_cache";
  const std::string scriptPath = directory + "/" + scriptName;
  if (scriptPath.size() > kMaxPath) return "create_bootscript_links : error printing scriptPath";

  // O_TRUNC makes each run replace the previous list rather than add to it.
  FileDescriptor list(env.open(listPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!list.isOpen()) {
    return cannotWriteError(listPath);
  }
  // The script path is written before any link is made, so even an early failure leaves the script
  // recorded.
  if (!writeAll(list.get(), scriptPath + "\n")) return cannotWriteError(listPath);

  // Relative to /etc/rc.d/rcN.d, ../../init.d resolves to /etc/init.d. All six links share this
  // one target string.
  const std::string linkTarget = "../../init.d/" + scriptName;
  if (linkTarget.size() > kMaxPath) return "create_bootscript_links : error printing scriptPath";
  // Four K05 entries stop the server (runlevels 0, 1, 2, 6), and two S75 entries start it (3, 5).
  // Each prefix is joined directly to the script name, for example K05webserver03.
  static const char* const kLinks[] = {
      "/etc/rc.d/rc0.d/K05", "/etc/rc.d/rc1.d/K05", "/etc/rc.d/rc2.d/K05",
      "/etc/rc.d/rc6.d/K05", "/etc/rc.d/rc3.d/S75", "/etc/rc.d/rc5.d/S75",
  };
  for (const char* prefix : kLinks) {
    // An existing link makes symlink fail, with errno shown in the message. Links already made
    // stay in place.
    const std::string link = env.systemPath(prefix) + scriptName;
    if (link.size() > kMaxPath) return "create_bootscript_links : error printing newlink";
    if (env.symlink(linkTarget, link) != 0) {
      return formatError("Error creating link %s (%s)", link.c_str(), systemErrorText(errno).c_str());
    }
    // Each link is appended right after it is created, so on failure the list names exactly what
    // exists.
    if (!writeAll(list.get(), link + "\n")) return cannotWriteError(listPath);
  }
  return {};
}
