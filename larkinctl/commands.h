#ifndef LARKINCTL_COMMANDS_H_
#define LARKINCTL_COMMANDS_H_

// The subcommands of larkinctl. Each takes the arguments after its name
// (its --help is handled before it is called) and writes its report to
// ctl.out.
//
// Error convention: a command returns the exit status (kExit*); its failures
// are printed on ctl.err, never returned. The helpers below it return a
// Status (base/status.h), whose message the command prints.

#include <cstdio>
#include <string>
#include <vector>

#include "builder/env.h"
#include "serverroot/history.h"

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;  // status: an instance does not run

struct Ctl {
  std::string root;  // the server root, without a trailing '/'
  Env* env = nullptr;
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool isInteractive = false;  // standard input and error are a terminal
  // --json was among the arguments: an error is then also the document
  // {"error": "<text>"} on ctl.out, so a program reading the output always
  // gets JSON.
  bool isJson = false;
};

// "larkinctl: <text>" on ctl.err (and the JSON error document when
// ctl.isJson); returns kExitFailed.
int fail(const Ctl& ctl, const std::string& text);
// "larkinctl: <text>" and the subcommand's usage line on ctl.err (and the
// JSON error document when ctl.isJson); returns kExitUsage.
int usageError(const Ctl& ctl, const std::string& command, const std::string& text);

int listCommand(const Ctl& ctl, const std::vector<std::string>& args);
int statusCommand(const Ctl& ctl, const std::vector<std::string>& args);
int checkCommand(const Ctl& ctl, const std::vector<std::string>& args);
// Prints what the operations of the configuration history
// (serverroot/history.h) return.
int backupsCommand(const Ctl& ctl, const std::vector<std::string>& args);

int removeCommand(const Ctl& ctl, const std::vector<std::string>& args);
// Requires root; reads the password from ctl.in (a terminal: asked twice
// without echo, prompts on ctl.err).
int adminPasswordCommand(const Ctl& ctl, const std::vector<std::string>& args);

// Changes an instance's port, server name, document root or user
// (larkinctl/settings.h).
int setCommand(const Ctl& ctl, const std::vector<std::string>& args);
// The instances' own control scripts (start, stop, restart, and reconfig
// for reload), run through the checked runner (serverroot/control_script.h),
// one instance after the other; a secure instance's token password comes
// from ctl.in when it starts.
int startCommand(const Ctl& ctl, const std::vector<std::string>& args);
int stopCommand(const Ctl& ctl, const std::vector<std::string>& args);
int restartCommand(const Ctl& ctl, const std::vector<std::string>& args);
int reloadCommand(const Ctl& ctl, const std::vector<std::string>& args);

#endif  // LARKINCTL_COMMANDS_H_
