#include "builder/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "builder/control_scripts.h"
#include "builder/util.h"

namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr const char* kWantsDir = "/etc/systemd/system/multi-user.target.wants";

// systemd expands %-specifiers in every value below, and C escapes in
// command lines; doubling and quoting keep a path literal. A command's
// executable is never searched for $-variables, so a $ there stays as is.
std::string escapeSpecifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string quotedCommand(std::string_view path) {
  std::string out = "\"";
  for (char c : escapeSpecifiers(path)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// systemd will not run an executable whose path holds one of these, however
// quoted; a line feed would also end the unit line.
bool isSystemdSafePath(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// The first "webserverNN" with neither an init script nor a unit: a unit of
// the same name would hide the init script systemd makes a unit of.
std::string freeUnitName(Env& env) {
  return firstFreeBootScriptName([&env](const std::string& candidate) {
    struct stat st;
    const bool noScript =
        env.lstat(env.systemPath("/etc/init.d/") + candidate, &st) != 0 && errno == ENOENT;
    const bool noUnit =
        env.lstat(env.systemPath(kUnitDir) + "/" + candidate + ".service", &st) != 0 &&
        errno == ENOENT;
    return noScript && noUnit;
  });
}

std::string writeNewFile(Env& env, const std::string& path, const std::string& text) {
  // O_EXCL: the name was found free, and nothing in its place is followed or
  // overwritten.
  FileDescriptor fd(env.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (!fd.isOpen()) {
    return cannotWriteError(path);
  }
  // A full disk must not pass for a finished file.
  if (!writeAll(fd.get(), text) || fd.reset() != 0) {
    return cannotWriteError(path);
  }
  env.chmod(path, 0644);
  return {};
}

}  // namespace

bool isSystemdBooted(Env& env) {
  struct stat st;
  return env.stat(env.systemPath("/run/systemd/system"), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemdServiceUnit(std::string_view description, std::string_view instanceDir,
                               bool canReconfigure) {
  const std::string dir(instanceDir);
  std::string text =
      "[Unit]\n"
      "Description=" + escapeSpecifiers(description) + "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      // start returns once the daemon listens and has written logs/pid.
      "Type=forking\n"
      "PIDFile=" + escapeSpecifiers(dir + "/logs/pid") + "\n"
      "ExecStart=" + quotedCommand(dir + "/start") + "\n"
      "ExecStop=" + quotedCommand(dir + "/stop") + "\n";
  if (canReconfigure) text += "ExecReload=" + quotedCommand(dir + "/reconfig") + "\n";
  text +=
      "PrivateTmp=yes\n"
      "ProtectSystem=full\n"
      // Switching from root to the server account is a plain setuid(2), which
      // no_new_privs allows; it only stops gaining rights through execve.
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

std::string installSystemdUnit(Env& env, const InstanceParams& p, std::string* note) {
  const std::string inst = instanceDir(p);
  if (!isSystemdSafePath(inst)) {
    return formatError("Cannot write a systemd unit for %s (systemd refuses a quote, a backslash "
                       "or a control character in a command's path)", inst.c_str());
  }
  const std::string name = freeUnitName(env);
  if (name.empty()) return "Error finding next available boot script";
  const std::string unitFile = name + ".service";
  const std::string unitPath = env.systemPath(kUnitDir) + "/" + unitFile;
  const std::string wantsDir = env.systemPath(kWantsDir);
  const std::string linkPath = wantsDir + "/" + unitFile;

  const std::string listPath = p.serverRoot + "/setup/.bootscripts";
  FileDescriptor list(env.open(listPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!list.isOpen()) {
    return cannotWriteError(listPath);
  }
  if (auto err = makeDirTree(env, env.systemPath(kUnitDir), 0755); !err.empty()) return err;
  const std::string text =
      systemdServiceUnit("Larkin web server administration server in " + p.serverRoot, inst, false);
  if (auto err = writeNewFile(env, unitPath, text); !err.empty()) return err;
  if (!writeAll(list.get(), unitPath + "\n")) return cannotWriteError(listPath);

  if (auto err = makeDirTree(env, wantsDir, 0755); !err.empty()) return err;
  // systemctl enable links to the unit's absolute path on the running system.
  if (env.symlink(std::string(kUnitDir) + "/" + unitFile, linkPath) != 0) {
    return formatError("Error creating link %s (%s)", linkPath.c_str(), systemErrorText(errno).c_str());
  }
  if (!writeAll(list.get(), linkPath + "\n")) return cannotWriteError(listPath);

  // Fails when no systemd answers (a chroot, a container without one): the
  // unit is on disk and enabled either way.
  if (runShellCommand(env, "systemctl daemon-reload >/dev/null 2>&1") == 0) {
    *note = "StartOnBoot: installed and enabled the systemd unit " + unitPath +
            " for the administration server.";
  } else {
    *note = "StartOnBoot: installed and enabled the systemd unit " + unitPath +
            "; systemctl daemon-reload failed, so systemd picks it up at the next boot.";
  }
  return {};
}
