/*
 * Runs the larkinctl command line: options before the command name are parsed here, the command is
 * looked up in kCommands, and a --help or -h among its arguments prints its help text. Otherwise
 * the server root is checked and the command runs with the arguments after its name. fail and
 * usageError write each error to ctl.err and, under --json, also as an {"error": ...} document to
 * ctl.out, and they return the exit statuses for failure and for misuse.
 */
#include "larkinctl/larkinctl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/error_text.h"
#include "doc/help_texts.h"
#include "larkinctl/json_writer.h"
#include "serverroot/layout.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const Ctl&, const std::vector<std::string>&);
};

// Found by exact name in findCommand; each function gets the Ctl and the arguments after the
// command name.
const Command kCommands[] = {
    {"list", listCommand},
    {"status", statusCommand},
    {"check", checkCommand},
    {"backups", backupsCommand},
    {"remove", removeCommand},
    {"admin-password", adminPasswordCommand},
    {"set", setCommand},
    {"start", startCommand},
    {"stop", stopCommand},
    {"restart", restartCommand},
    {"reload", reloadCommand},
};

// The help of a command, from the texts the manual page is made of.
const CommandHelpText* findHelp(const std::string& name) {
  for (const CommandHelpText& help : kLarkinctlCommandHelp) {
    if (name == help.name) return &help;
  }
  return nullptr;
}

const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

void printJsonError(const Ctl& ctl, const std::string& text) {
  if (!ctl.isJson) return;
  JsonWriter json;
  json.beginObject();
  json.key("error");
  json.string(text);
  json.endObject();
  std::fputs(json.text().c_str(), ctl.out);
}

}  // namespace

int fail(const Ctl& ctl, const std::string& text) {
  std::fprintf(ctl.err, "larkinctl: %s\n", text.c_str());
  printJsonError(ctl, text);
  return kExitFailed;
}

int usageError(const Ctl& ctl, const std::string& command, const std::string& text) {
  std::fprintf(ctl.err, "larkinctl: %s\n", text.c_str());
  printJsonError(ctl, text);
  const CommandHelpText* help = findHelp(command);
  // A command without help text, such as the empty name given for option and command-name errors,
  // gets the general usage line.
  std::fprintf(ctl.err, "usage: %s\n", help != nullptr ? help->usage : "larkinctl [--root DIR] COMMAND [ARGS]");
  return kExitUsage;
}

// Worked through: "/srv/larkin/bin/https/bin/larkinctl" gives dir "/srv/larkin/bin/https/bin/",
// which ends with kBinDir, so the root is "/srv/larkin". "/bin/https/bin/larkinctl" leaves an
// empty prefix, which is returned as "/".
std::string rootOfProgram(const std::string& programPath) {
  constexpr std::string_view kBinDir = "/bin/https/bin/";
  size_t slash = programPath.rfind('/');
  if (slash == std::string::npos) return "";
  std::string_view dir = std::string_view(programPath).substr(0, slash + 1);
  if (!dir.ends_with(kBinDir)) return "";
  std::string root(dir.substr(0, dir.size() - kBinDir.size()));
  return root.empty() ? "/" : root;
}

int runLarkinctl(Ctl ctl, const std::vector<std::string>& args) {
  // Known before anything can fail, so that the errors of the options, the
  // server root and the command itself all come as JSON too.
  ctl.isJson = std::ranges::find(args, "--json") != args.end();
  size_t i = 0;
  // Options end at the first argument not starting with "-", which is the command name; options
  // after it are left to the command, and --json before it is refused as unknown.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (isHelp(args[i])) {
      std::fputs(kLarkinctlHelp, ctl.out);
      return kExitDone;
    }
    if (args[i] == "--version") {
      std::fprintf(ctl.out, "larkinctl (Larkin web server) %s\n", kProductVersion);
      return kExitDone;
    }
    if (args[i] == "--root") {
      if (i + 1 == args.size()) return usageError(ctl, "", "--root needs a directory");
      ctl.root = args[++i];
    } else if (args[i].starts_with("--root=")) {
      // substr(7) skips "--root="; "--root=" alone sets an empty root, which is refused further
      // down.
      ctl.root = args[i].substr(7);
    } else {
      return usageError(ctl, "", "unknown option " + args[i]);
    }
  }
  if (i == args.size()) return usageError(ctl, "", "no command given");
  const Command* command = findCommand(args[i]);
  if (command == nullptr) return usageError(ctl, "", "unknown command " + args[i]);
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  // Help wins over any other argument and comes before the server root is checked, so it works
  // without a root.
  for (const std::string& arg : rest) {
    if (!isHelp(arg)) continue;
    const CommandHelpText* help = findHelp(command->name);
    std::fprintf(ctl.out, "usage: %s\n\n%s", help->usage, help->text);
    return kExitDone;
  }
  while (ctl.root.size() > 1 && ctl.root.ends_with('/')) ctl.root.pop_back();
  struct stat st;
  // The loop above has trimmed trailing slashes, so "/srv/x//" is now "/srv/x" and "/" stays "/";
  // only an empty root, from "--root=" or no known default, is a usage error.
  if (ctl.root.empty()) return usageError(ctl, "", "no server root: give --root DIR");
  if (::stat(ctl.root.c_str(), &st) != 0)
    return fail(ctl, "no server root at " + ctl.root + ": " + systemErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ctl, "no server root at " + ctl.root + ": " + systemErrorText(ENOTDIR));
  // Any directory would otherwise do, and an empty list would say that a
  // mistyped root holds no instances.
  if (std::string problem = serverRootProblem(ctl.root); !problem.empty())
    return fail(ctl, "no server root at " + ctl.root + ": " + problem);
  return command->run(ctl, rest);
}
