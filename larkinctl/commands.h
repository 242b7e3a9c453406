#ifndef LARKINCTL_COMMANDS_H_
#define LARKINCTL_COMMANDS_H_

// The subcommands of larkinctl. Each takes the arguments after its name
// (its --help is handled before it is called) and returns the exit status;
// it writes its report to ctl.out and its failures to ctl.err.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "builder/env.h"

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
};

// "larkinctl: <text>" on ctl.err; returns kExitFailed.
int fail(const Ctl& ctl, const std::string& text);
// "larkinctl: <text>" and the subcommand's usage line on ctl.err; returns
// kExitUsage.
int usageError(const Ctl& ctl, const std::string& command, const std::string& text);

int listCommand(const Ctl& ctl, const std::vector<std::string>& args);
int statusCommand(const Ctl& ctl, const std::vector<std::string>& args);
int checkCommand(const Ctl& ctl, const std::vector<std::string>& args);
int backupsCommand(const Ctl& ctl, const std::vector<std::string>& args);

// One tag of an instance's backup store, as `backups list` shows it.
struct BackupTagSummary {
  int number = 0;       // never changes, never reused; 1 is the first ever made
  long time = 0;        // seconds since the epoch
  std::string comment;  // without its final line feed
  std::vector<std::pair<std::string, int>> files;  // file name, version
  // One of the partial tags the creation of the instance made (the k-th
  // holds its first k files); shown together as one "created" entry.
  bool isCreation = false;
};

// A tag's time (seconds since the epoch) in UTC through strftime's `format`;
// "?" when it cannot be shown.
std::string tagTimeText(long time, const char* format);

// The tags of instance `id`'s backup store, oldest first; an error text when
// the store cannot be opened.
[[nodiscard]] std::string readBackupTags(const Ctl& ctl, const std::string& id,
                                         std::vector<BackupTagSummary>* tags);
// Finishes a restore of instance `id` that was interrupted (killed, or a
// failed write), or, where it cannot, puts back the files it had saved
// before it started; does nothing when none is pending. Returns the note to
// show (empty when there was nothing to do); `*error` receives what went
// wrong.
std::string finishInterruptedRestore(const Ctl& ctl, const std::string& id, std::string* error);

int removeCommand(const Ctl& ctl, const std::vector<std::string>& args);
// Requires root; reads the password from ctl.in (a terminal: asked twice
// without echo, prompts on ctl.err).
int adminPasswordCommand(const Ctl& ctl, const std::vector<std::string>& args);

#endif  // LARKINCTL_COMMANDS_H_
