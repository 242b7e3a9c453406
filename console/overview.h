#ifndef CONSOLE_OVERVIEW_H_
#define CONSOLE_OVERVIEW_H_

// The sections of the console's pages, made from what larkinctl's layers read
// (the instance list, the backup tags, a diff). Each returns HTML for the
// <main> of a page; every text from the server root is escaped.
//
// Error convention: nothing here fails; a failure found before (tags that
// could not be read, a failed action, a restore left unfinished) is given
// to a section as text, which shows it.

#include <string>
#include <string_view>
#include <vector>

#include "larkinctl/check.h"
#include "larkinctl/instances.h"
#include "larkinctl/settings.h"
#include "serverroot/history.h"

// The address of an instance's site: the host of `serverUrl` (the host that
// serves the console, "127.0.0.1" when it names none) and the instance's
// port. The daemon listens on the loopback address, where the console is
// served too.
std::string instanceSiteUrl(std::string_view serverUrl, int port);

// How often the overview brings its running states up to date, in seconds.
inline constexpr int kStateRefreshSeconds = 5;

// What the overview shows of the configuration test: each problem one line
// under its instance, the notes and a test that could not run above the
// cards.
struct OverviewCheck {
  CheckReport report;
  std::string error;
};

// The list of every instance, with its state, actions and problems; the
// administration server (isAdmin) as a card without actions. A few lines of
// script bring the states and actions up to date every
// kStateRefreshSeconds from the same page made without the test
// (index?states=1); the page works without them.
std::string overviewSection(const std::vector<InstanceInfo>& instances, const OverviewCheck& check,
                            std::string_view serverUrl);

// Whether the live files differ from the newest tag.
struct LiveComparison {
  int tag = 0;  // the newest tag's number; 0 when there is none
  bool isChanged = false;
  std::string error;  // when the comparison failed
};

// One instance: its details, actions and configuration history, newest tag
// first, with whether the live files changed since the newest tag. The run
// of tags the creation of the instance made is one row under the number of
// its last, complete tag. `tagsError` is shown instead of the tags when they
// could not be read.
std::string instanceSection(const InstanceInfo& info, const std::vector<BackupTagSummary>& tags,
                            std::string_view tagsError, const LiveComparison& live, std::string_view serverUrl);

// The settings the form of an instance page changes, as the form names its
// fields: port, server-name, docroot, user.
inline constexpr std::string_view kSettingFields[] = {"port", "server-name", "docroot", "user"};

// Asks before settings change: the diff of what changes, and a form that
// posts them again with confirm=yes (and the token password when the
// running server needs one to start again).
std::string settingsConfirmation(const InstanceInfo& info, const std::vector<Setting>& settings,
                                 std::string_view diff, const std::vector<std::string>& messages);

// How many lines of logs/errors the Logs tab shows.
inline constexpr size_t kLogTabLines = 100;

// The Logs tab of an instance: the end of its logs/errors, newest last, the
// time of each line apart from its message.
std::string logsSection(const InstanceInfo& info, const ErrorLogTail& log);

// Asks before the instance is removed: what goes, and where its
// configuration is kept; a running instance is to be stopped first.
std::string removalConfirmation(const InstanceInfo& info, const std::vector<std::string>& paths,
                                std::string_view archiveDir);

// The difference between `tag` and the live files, as diffBackup() found
// it.
std::string diffSection(const InstanceInfo& info, const BackupTagSummary& tag, const DiffOutcome& diff);

// Asks before `tag` is restored; the form posts the restore.
std::string restoreConfirmation(const InstanceInfo& info, const BackupTagSummary& tag);

// The outcome of an action: a heading, and the programs' output when there
// is any.
std::string noticeSection(bool isSuccess, std::string_view heading, std::string_view output);

// What finishing an interrupted restore of an instance said: `note` as a
// notice, `error` as a problem; empty when both are.
std::string recoverySection(std::string_view note, std::string_view error);

// "YYYY-MM-DD HH:MM:SS UTC".
std::string tagTime(long time);

#endif  // CONSOLE_OVERVIEW_H_
