/*
 * Answers one CGI request of the administration console. runConsole refuses cross-origin requests,
 * reads the server root from the environment, lists its instances into a Request and hands it to
 * handlePost or handleGet. Those handlers look the instance up by the id form variable and first
 * finish any interrupted restore of it. They then either run an action through the larkinctl and
 * history calls, or write a page built from the section builders between pageHead and pageFoot.
 * Request.instances is shared state: relist refills it whenever an operation may have changed the
 * root, so references into it must be fetched again afterwards.
 */
#include "console/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "builder/env.h"
#include "console/overview.h"
#include "console/page.h"
#include "larkinctl/check.h"
#include "larkinctl/removal_archive.h"
#include "larkinctl/remove.h"
#include "larkinctl/settings.h"
#include "serverlib/request_origin.h"
#include "serverlib/serverlib.h"
#include "serverroot/control_script.h"
#include "serverroot/layout.h"

namespace {

// A variable that is set but empty is returned as the empty string; only an unset variable yields
// `fallback`.
std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string(fallback);
}

// Writes one whole CGI response: the blank line after Content-type ends the headers, and no-store
// keeps browsers from caching pages that show live state.
void writePage(std::string_view title, std::string_view helpTopic, std::string_view body) {
  cgiWrite("Cache-Control: no-store\nContent-type: text/html;charset=UTF-8\n\n");
  cgiWrite(pageHead(title, helpTopic));
  cgiWrite(body);
  cgiWrite(pageFoot());
}

// Compares instanceId(name) with each listed id, so a form value goes through the same mapping as
// the ids. The pointer is into `list`, and a later relist of that vector leaves it dangling.
const InstanceInfo* findIn(const std::vector<InstanceInfo>& list, std::string_view name) {
  const std::string id = instanceId(name);
  for (const InstanceInfo& info : list) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

// The tag a form names by its number; nullptr when there is none.
const BackupTagSummary* findTag(const std::vector<BackupTagSummary>& tags, const std::optional<std::string>& number) {
  // Matches on the decimal text of the tag number: "7" finds tag 7, but "07" or " 7" finds
  // nothing.
  if (!number) return nullptr;
  for (const BackupTagSummary& tag : tags) {
    if (std::to_string(tag.number) == *number) return &tag;
  }
  return nullptr;
}

// Everything one request works with.
struct Request {
  Ctl ctl;
  std::string serverUrl;
  // Filled by relist with the administration server included; refilled after anything that may
  // change the list.
  std::vector<InstanceInfo> instances;
};

// Replaces request.instances with a fresh listing; a failed listing ends the request with an error
// page rather than leaving a stale list.
void relist(Request& request) {
  if (Status status = listInstances(request.ctl.root, &request.instances, {.includesAdminServer = true});
      !status.ok())
    report_error(kSystemError, "Server root", status.message);
}

// The administration server serves this console: it is shown, never
// changed, here.
const InstanceInfo& requireInstance(const Request& request) {
  // A missing id, an unknown one and the administration server's own id all end the request with
  // the same error page. report_error does not return, so the dereference below only runs on a
  // found instance.
  std::optional<std::string> id = get_cgi_var("id");
  const InstanceInfo* info = id ? findIn(request.instances, *id) : nullptr;
  if (info == nullptr || info->isAdmin)
    report_error(kIncorrectUsage, "Server", "There is no such server instance in this server root.");
  return *info;
}

std::vector<BackupTagSummary> requireTags(const Request& request, const InstanceInfo& info) {
  std::vector<BackupTagSummary> tags;
  // Pages built from a tag cannot go on without the tags, unlike the instance page, which shows a
  // failed read inline.
  if (Status status = readBackupTags(request.ctl.root, info.id, &tags); !status.ok())
    report_error(kSystemError, "Configuration history", status.message);
  return tags;
}

const BackupTagSummary& requireTag(const std::vector<BackupTagSummary>& tags, std::string_view variable) {
  // An absent or unmatched variable ends the request, so the returned reference always points into
  // `tags`.
  const BackupTagSummary* tag = findTag(tags, get_cgi_var(variable));
  if (tag == nullptr) report_error(kIncorrectUsage, "Tag", "There is no such tag in the configuration history.");
  return *tag;
}

// The overview; the configuration test runs unless the page is only asked
// for its running states.
void showOverview(Request& request, std::string_view notice) {
  OverviewCheck check;
  // With states set the check stays empty, and the page shows only what the listing says.
  if (!get_cgi_var("states")) {
    std::vector<std::string> ids;
    for (const InstanceInfo& info : request.instances) ids.push_back(info.id);
    // The test is skipped when the list is empty; only the returned status's message is kept,
    // while problems and notes arrive through check.report.
    if (!ids.empty()) check.error = checkInstances(request.ctl.root, *request.ctl.env, ids, &check.report).message;
    // What the accounts' children said belongs to the host's log, not the page.
    std::fputs(check.report.accountOutput.c_str(), stderr);
    // The test may have finished an interrupted restore.
    if (!check.report.notes.empty()) relist(request);
  }
  // `notice` goes above the cards, for example the result of an action whose instance no longer
  // exists.
  writePage("Servers", "overview", std::string(notice) + overviewSection(request.instances, check, request.serverUrl));
}

// Whether the live files of an instance changed since its newest tag.
LiveComparison compareWithNewest(const Request& request, const InstanceInfo& info,
                                 const std::vector<BackupTagSummary>& tags) {
  LiveComparison live;
  // Without tags, live keeps its defaults, which the page shows as no mark at all.
  if (tags.empty()) return live;
  // The last tag read is the one compared; a diff that fails becomes a message on the page, not an
  // error page.
  live.tag = tags.back().number;
  DiffOutcome diff;
  if (Status status = diffBackup(request.ctl.root, info.id, {std::to_string(live.tag)}, &diff); !status.ok()) {
    live.error = status.message;
  } else {
    live.isChanged = diff.isDifferent;
  }
  return live;
}

// The page of one instance, after `notice` when there is one.
void showInstance(const Request& request, const InstanceInfo& info, std::string_view notice) {
  std::vector<BackupTagSummary> tags;
  // A failed read of the tags is kept as a message for the page instead of ending the request.
  std::string tagsError = readBackupTags(request.ctl.root, info.id, &tags).message;
  LiveComparison live = compareWithNewest(request, info, tags);
  writePage(info.id, "instance",
            std::string(notice) + instanceSection(info, tags, tagsError, live, request.serverUrl));
}

// After an action the instance is read again, so the page shows its new state.
void showAfterAction(Request& request, const std::string& id, std::string_view recovery,
                     const ActionResult& result, std::string_view heading) {
  // The action may have changed running states or removed the instance, so the list is read again
  // before id is looked up. An instance that is gone leads to the overview with the same notice.
  relist(request);
  std::string notice = std::string(recovery) + noticeSection(result.isSuccess, heading, result.output);
  const InstanceInfo* info = findIn(request.instances, id);
  if (info == nullptr) {
    showOverview(request, notice);
    return;
  }
  showInstance(request, *info, notice);
}

// A restore that was cut short leaves the instance's files to be finished
// before anything reads or changes them; what it finished may change what the
// instance list says. Returns the section that reports it; `*error` is empty
// when the instance's files are whole.
std::string finishRestore(Request& request, const std::string& id, std::string* error) {
  RecoveryOutcome recovery;
  *error = finishInterruptedRestore(request.ctl.root, id, &recovery).message;
  if (!recovery.note.empty()) relist(request);
  return recoverySection(recovery.note, *error);
}

// The settings the form changes: each field whose value differs from the
// instance's.
std::vector<Setting> changedSettings(const InstanceInfo& info) {
  std::vector<Setting> settings;
  // Only fields the form sent are compared, and one equal to the instance's current value is
  // dropped, so posting the form unchanged yields no settings. Any field other than port,
  // server-name and docroot is compared with the user.
  for (std::string_view field : kSettingFields) {
    std::optional<std::string> value = get_cgi_var(std::string(field));
    if (!value) continue;
    const std::string current = field == "port"          ? std::to_string(info.port)
                                : field == "server-name" ? info.serverName
                                : field == "docroot"     ? info.docRoot
                                                         : info.user;
    if (*value != current) settings.push_back({std::string(field), *value});
  }
  return settings;
}

// The settings form: asks with the diff, then applies what was confirmed.
void changeFromForm(Request& request, const InstanceInfo& info, const std::string& recovery) {
  SetRequest change;
  change.settings = changedSettings(info);
  // Anything but confirm=yes makes a dry run, so the form's first post only asks.
  const bool isConfirmed = get_cgi_var("confirm").value_or("") == "yes";
  change.isDryRun = !isConfirmed;
  // The token password, sent along so a running secure server can be started again.
  change.tokenPassword = get_cgi_var("a").value_or("");
  // Nothing differs: changeSettings is not called, and the page reports success with nothing to
  // change.
  if (change.settings.empty()) {
    showInstance(request, info, recovery + noticeSection(true, info.id + ": nothing to change", ""));
    return;
  }
  SetOutcome outcome;
  Status status = changeSettings(request.ctl.root, *request.ctl.env, info.id, change, &outcome);
  // A dry run that worked shows the diff with a confirm form; a dry run that failed falls through
  // and is reported like a confirmed one.
  if (!isConfirmed && status.ok()) {
    writePage("Settings", "instance", recovery + settingsConfirmation(info, change.settings, outcome.diff, outcome.messages));
    return;
  }
  ActionResult result;
  result.isSuccess = status.ok();
  result.output = outcome.scriptOutput;
  for (const std::string& message : outcome.messages) result.output += message + "\n";
  if (!status.ok()) result.output += status.message + "\n";
  const std::string what = settingsText(change.settings);
  // The heading defaults to refused and is replaced only when outcome.result is one of the known
  // words. For example, "rolled-back" for a port change gives "ID: <settingsText> rolled back".
  std::string heading = info.id + ": " + what + " refused";
  if (outcome.result == "applied") heading = info.id + ": " + what + " applied";
  if (outcome.result == "written") heading = info.id + ": " + what + " written";
  if (outcome.result == "unchanged") heading = info.id + ": nothing to change";
  if (outcome.result == "rolled-back") heading = info.id + ": " + what + " rolled back";
  if (outcome.result == "rollback-failed") heading = info.id + ": " + what + " failed, and so did the rollback";
  showAfterAction(request, info.id, recovery, result, heading);
}

void handlePost(Request& request) {
  // The form is read from standard input before the first variable is looked up.
  post_begin(stdin);
  std::string action = get_cgi_var("action").value_or("");
  // The id is copied into a string because finishRestore may relist, which would leave a reference
  // into request.instances dangling; the instance is looked up again below.
  const std::string id = requireInstance(request).id;
  // Unknown actions are rejected before any interrupted restore is finished.
  if (action != "start" && action != "stop" && action != "restart" && action != "snapshot" &&
      action != "restore" && action != "remove" && action != "set")
    report_error(kIncorrectUsage, "Action", "Unknown action.");
  std::string error;
  std::string recovery = finishRestore(request, id, &error);
  const InstanceInfo& info = requireInstance(request);
  // Stopping reads no configuration: a store that could not be made whole
  // must not keep a server running.
  if (!error.empty() && action != "stop") {
    // For example, a failed recovery before start shows "ID: start not done" above the recovery
    // section on the instance page.
    showInstance(request, info, noticeSection(false, id + ": " + action + " not done", "") + recovery);
    return;
  }
  if (action == "start" || action == "stop" || action == "restart") {
    ActionResult result = runInstanceScript(request.ctl.root, id, action);
    std::string heading = id + (result.isSuccess ? ": " + action + " done" : ": " + action + " failed");
    showAfterAction(request, id, recovery, result, heading);
  } else if (action == "snapshot") {
    std::optional<std::string> comment;
    // A comment that is empty after trimming is sent as no comment at all.
    if (std::string line = oneLineComment(get_cgi_var("comment").value_or("")); !line.empty()) comment = line;
    SnapshotOutcome outcome;
    Status status = snapshotBackup(request.ctl.root, *request.ctl.env, id, comment, false, &outcome);
    showAfterAction(request, id, recovery, historyResult(status, outcome.note, snapshotReport(id, outcome)),
                    snapshotHeading(status, outcome));
  } else if (action == "set") {
    changeFromForm(request, info, recovery);
  } else if (action == "remove") {
    // Without confirm=yes, the page written is the same one the GET remove link shows, and nothing
    // is removed.
    if (get_cgi_var("confirm").value_or("") != "yes") {
      writePage("Remove", "instance",
                recovery + removalConfirmation(info, removedPaths(request.ctl.root, id),
                                               removedArchiveDir(request.ctl.root)));
      return;
    }
    RemovalOutcome outcome;
    Status status = removeInstance(request.ctl.root, *request.ctl.env, id, {}, &outcome);
    ActionResult result;
    result.isSuccess = status.ok();
    for (const std::string& note : outcome.notes) result.output += note + "\n";
    if (!status.ok()) result.output += status.message + "\n";
    // A non-empty archive path is reported even when the removal failed.
    if (!outcome.archive.empty()) result.output += id + ": configuration kept in " + outcome.archive + "\n";
    showAfterAction(request, id, recovery, result, status.ok() ? id + " removed" : id + ": remove failed");
  } else {
    // Restore is the only action left after the check at the top.
    std::vector<BackupTagSummary> tags = requireTags(request, info);
    const BackupTagSummary& tag = requireTag(tags, "tag");
    if (get_cgi_var("confirm").value_or("") != "yes") {
      writePage("Restore", "backups", recovery + restoreConfirmation(info, tag));
      return;
    }
    RestoreRequest restore;
    restore.tag = std::to_string(tag.number);
    restore.isRunning = info.isRunning;
    RestoreOutcome outcome;
    Status status = restoreBackup(request.ctl.root, *request.ctl.env, id, restore, &outcome);
    showAfterAction(request, id, recovery, historyResult(status, outcome.note, restoreReport(id, outcome)),
                    status.ok() ? "Tag " + std::to_string(tag.number) + " restored" : "Restore failed");
  }
}

void handleGet(Request& request) {
  // The new-server form's documentation switch links to "index?0" for its
  // Express mode.
  if (const char* query = std::getenv("QUERY_STRING"); query != nullptr && std::string_view(query) == "0") {
    // The whole query must be exactly "0". The redirect has no body, and the blank line ends its
    // headers.
    cgiWrite("Status: 302 Found\nLocation: " + request.serverUrl + std::string(kInstallUrl) + "?0\n\n");
    return;
  }
  // Without an id the overview is shown; every other GET page is about one instance.
  if (!get_cgi_var("id")) {
    showOverview(request, "");
    return;
  }
  std::string error;
  // requireInstance runs twice for the same reason as in handlePost: recovery may relist and
  // invalidate the first result.
  std::string recovery = finishRestore(request, requireInstance(request).id, &error);
  const InstanceInfo& info = requireInstance(request);
  // The first of diff, restore, remove and logs that is present chooses the page, in that order;
  // none of them gives the instance page.
  if (get_cgi_var("diff")) {
    std::vector<BackupTagSummary> tags = requireTags(request, info);
    const BackupTagSummary& tag = requireTag(tags, "diff");
    DiffOutcome diff;
    if (Status status = diffBackup(request.ctl.root, info.id, {std::to_string(tag.number)}, &diff); !status.ok())
      report_error(kSystemError, "Diff", status.message);
    writePage("Diff", "backups", recovery + diffSection(info, tag, diff));
  } else if (get_cgi_var("restore")) {
    std::vector<BackupTagSummary> tags = requireTags(request, info);
    writePage("Restore", "backups", recovery + restoreConfirmation(info, requireTag(tags, "restore")));
  } else if (get_cgi_var("remove")) {
    writePage("Remove", "instance",
              recovery + removalConfirmation(info, removedPaths(request.ctl.root, info.id),
                                             removedArchiveDir(request.ctl.root)));
  } else if (get_cgi_var("logs")) {
    InstanceInfo withLog;
    // The instance is read again with findInstance's last argument true, and the page uses
    // errorLog from that result.
    if (Status status = findInstance(request.ctl.root, info.id, &withLog, true); !status.ok())
      report_error(kSystemError, "Logs", status.message);
    writePage("Logs", "instance", recovery + logsSection(withLog, errorLogTail(withLog.errorLog, kLogTabLines)));
  } else {
    showInstance(request, info, recovery);
  }
}

}  // namespace

ActionResult runInstanceScript(const std::string& root, const std::string& id, std::string_view script) {
  ActionResult result;
  // The id is checked before it is joined to root, and only the three control scripts are
  // accepted. Either refusal returns isSuccess false with a message and runs nothing.
  if (!isInstanceName(id)) {
    result.output = "no instance " + id;
    return result;
  }
  if (script != "start" && script != "stop" && script != "restart") {
    result.output = "no control script " + std::string(script);
    return result;
  }
  // The script's output is collected first; on failure the runner's message follows, for example
  // "cannot stop\n" and then the exit-status line.
  Status status = runControlScriptCollected(root + "/" + id, script, {}, &result.output);
  if (!status.ok()) result.output += status.message + "\n";
  result.isSuccess = status.ok();
  return result;
}

std::string snapshotHeading(const Status& status, const SnapshotOutcome& outcome) {
  // A good status with isMade false means nothing changed since the newest tag.
  if (!status.ok()) return "Snapshot failed";
  return outcome.isMade ? "Snapshot taken" : "Nothing changed";
}

ActionResult historyResult(const Status& status, std::string_view note, std::string_view report) {
  ActionResult result;
  result.isSuccess = status.ok();
  // The note of a finished restore comes first. A report is appended as it is, while a failure
  // message gets a newline added.
  if (!note.empty()) result.output = std::string(note) + "\n";
  result.output += status.ok() ? std::string(report) : status.message + "\n";
  return result;
}

std::string oneLineComment(std::string_view text) {
  std::string line;
  // Bytes below 0x20 and DEL become blanks, and bytes from 0x80 up pass, so UTF-8 text stays
  // whole. For example, "  two\r\nlines\t " becomes "  two  lines  ", which is trimmed to "two
  // lines".
  for (char c : text) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  size_t first = line.find_first_not_of(' ');
  // Input that is empty or only blanks gives the empty comment.
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

int runConsole() {
  // Runs before the server root or any form variable is read.
  refuse_cross_origin_request();
  std::optional<std::string> root = serverRootFromEnvironment();
  if (!root) report_error(kSystemError, "Server root", "TARNIC_ROOT is not set.");
  // env lives until the request is answered, and ctl.env points at it.
  PosixEnv env;
  Request request;
  request.ctl.root = *root;
  request.ctl.env = &env;
  request.serverUrl = envOr("SERVER_URL", "");
  // The list is read once up front, and both handlers start from it.
  relist(request);
  // Anything but POST, including no method at all, is handled as a GET, whose variables come from
  // QUERY_STRING when it is set.
  if (envOr("REQUEST_METHOD", "GET") == "POST") {
    handlePost(request);
  } else {
    if (const char* query = std::getenv("QUERY_STRING"); query != nullptr) get_begin(query);
    handleGet(request);
  }
  // The response is flushed before the exit status is returned.
  std::fflush(stdout);
  return 0;
}
