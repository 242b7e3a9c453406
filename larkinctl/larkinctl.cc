#include "larkinctl/larkinctl.h"

#include <sys/stat.h>

#include <cstring>

namespace {

constexpr char kVersion[] = "larkinctl (Larkin web server) 6.0\n";

struct CommandHelp {
  const char* name;
  int (*run)(const Ctl&, const std::vector<std::string>&);
  const char* usage;
  const char* text;
};

const CommandHelp kCommands[] = {
    {"list", listCommand, "larkinctl list [--json]",
     "Lists the instances of the server root (the administration server aside):\n"
     "identifier, server name, port, server user, document root, security,\n"
     "running or not (the test startall uses) and whole or not (every file the\n"
     "builder makes is there and the configuration reads).\n"},
    {"status", statusCommand, "larkinctl status [--json] [ID...]",
     "Shows, without starting or stopping anything, whether each instance (all\n"
     "when none is named) runs, its pid, whether its port answers on 127.0.0.1,\n"
     "and the last lines of its logs/errors. Exit status 3 when one of them does\n"
     "not run.\n"},
    {"check", checkCommand, "larkinctl check [--json] [ID...]",
     "Tests the configuration of each instance (all when none is named): its\n"
     "files are there and read, the port is a number from 1 to 65535 that no\n"
     "other instance configures and no foreign process holds, the document root\n"
     "and the server user exist, backups.conf loads. One line per problem,\n"
     "\"ID: FILE: what is wrong\"; exit status 1 when there is any.\n"},
    {"backups", backupsCommand,
     "larkinctl backups ID list [--json] | diff [TAG [TAG]] | snapshot [-m COMMENT]\n"
     "                     | restore TAG|--before TIME [--force] | prune --keep N|--quota KIB",
     "Works on the instance's backup store (conf_bk):\n"
     "  list      the tags (number, time, comment, files) and each file's copies\n"
     "  diff      a unified diff from a tag (default: the newest) to the live\n"
     "            files, or between two tags\n"
     "  snapshot  copies the live configuration files into a new tag\n"
     "  restore   puts back the files of a tag, or of the newest tag not after\n"
     "            TIME (seconds since the epoch or YYYY-MM-DDTHH:MM:SS, UTC);\n"
     "            snapshots the live files first, so a restore can be undone;\n"
     "            refuses while the instance runs unless --force\n"
     "  prune     keeps the N newest tags, or the copies within KIB KiB\n"},
    {"remove", removeCommand, "larkinctl remove [--yes] [--no-archive] ID",
     "Removes a stopped instance: its tree, its generated ACL files. Lists what\n"
     "it removes and asks first (--yes: do not ask). Unless --no-archive, keeps\n"
     "config/ and conf_bk/ in ROOT/setup/removed/https-ID-TIME.tar. Refuses the\n"
     "administration server and a running instance.\n"},
};

void printOverview(std::FILE* out) {
  std::fputs(
      "usage: larkinctl [--root DIR] COMMAND [ARGS]\n"
      "       larkinctl --help | --version\n"
      "\n"
      "Operates the instances of a Larkin server root: the directory given by\n"
      "--root, else the root larkinctl is installed in (ROOT/bin/https/bin).\n"
      "\n"
      "Commands (larkinctl COMMAND --help for each):\n",
      out);
  for (const CommandHelp& command : kCommands) std::fprintf(out, "  %s\n", command.usage);
  std::fputs(
      "\n"
      "Exit status: 0 done, 1 failed, 2 usage error, 3 (status) an instance does\n"
      "not run. --json gives one JSON document on standard output.\n",
      out);
}

const CommandHelp* findCommand(const std::string& name) {
  for (const CommandHelp& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int fail(const Ctl& ctl, const std::string& text) {
  std::fprintf(ctl.err, "larkinctl: %s\n", text.c_str());
  return kExitFailed;
}

int usageError(const Ctl& ctl, const std::string& command, const std::string& text) {
  std::fprintf(ctl.err, "larkinctl: %s\n", text.c_str());
  const CommandHelp* help = findCommand(command);
  std::fprintf(ctl.err, "usage: %s\n", help != nullptr ? help->usage : "larkinctl [--root DIR] COMMAND [ARGS]");
  return kExitUsage;
}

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
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (isHelp(args[i])) {
      printOverview(ctl.out);
      return kExitDone;
    }
    if (args[i] == "--version") {
      std::fputs(kVersion, ctl.out);
      return kExitDone;
    }
    if (args[i] == "--root") {
      if (i + 1 == args.size()) return usageError(ctl, "", "--root needs a directory");
      ctl.root = args[++i];
    } else if (args[i].starts_with("--root=")) {
      ctl.root = args[i].substr(7);
    } else {
      return usageError(ctl, "", "unknown option " + args[i]);
    }
  }
  if (i == args.size()) return usageError(ctl, "", "no command given");
  const CommandHelp* command = findCommand(args[i]);
  if (command == nullptr) return usageError(ctl, "", "unknown command " + args[i]);
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  for (const std::string& arg : rest) {
    if (!isHelp(arg)) continue;
    std::fprintf(ctl.out, "usage: %s\n\n%s", command->usage, command->text);
    return kExitDone;
  }
  while (ctl.root.size() > 1 && ctl.root.ends_with('/')) ctl.root.pop_back();
  struct stat st;
  if (ctl.root.empty()) return usageError(ctl, "", "no server root: give --root DIR");
  if (::stat(ctl.root.c_str(), &st) != 0)
    return fail(ctl, "no server root at " + ctl.root + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ctl, "no server root at " + ctl.root + ": " + std::strerror(ENOTDIR));
  return command->run(ctl, rest);
}
