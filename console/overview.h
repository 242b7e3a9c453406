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

#include "serverroot/history.h"
#include "larkinctl/instances.h"

// The address of an instance's site: the host of `serverUrl` (the host that
// serves the console, "127.0.0.1" when it names none) and the instance's
// port. The daemon listens on the loopback address, where the console is
// served too.
std::string instanceSiteUrl(std::string_view serverUrl, int port);

// The list of every instance, with its state and actions.
std::string overviewSection(const std::vector<InstanceInfo>& instances, std::string_view serverUrl);

// One instance: its details, actions and configuration history, newest tag
// first. The run of tags the creation of the instance made is one row under
// the number of its last, complete tag.
// `tagsError` is shown instead of the tags when they could not be read.
std::string instanceSection(const InstanceInfo& info, const std::vector<BackupTagSummary>& tags,
                            std::string_view tagsError, std::string_view serverUrl);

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
