/*
 * Builds the console's pages as HTML strings: the server overview with one card per instance, an
 * instance's page with its settings, configuration history and snapshot form, and the logs, diff,
 * settings, removal and restore confirmation pages, plus notices. The public functions at the
 * bottom assemble each page by appending, in order, the pieces returned by the helpers in the
 * anonymous namespace. Data arrives as InstanceInfo, BackupTagSummary, LiveComparison,
 * OverviewCheck and similar values, and nothing is changed here. Each change is only offered as a
 * POST form to kConsoleUrl carrying an action and an id, and the confirmation pages repeat that
 * post with confirm=yes. The overview page also embeds a script that keeps each card's state badge
 * and action row current.
 */
#include "console/overview.h"

#include <time.h>

#include <iterator>

#include "console/page.h"
#include "serverlib/serverlib.h"
#include "tree/as_account.h"

namespace {

// Thin wrapper around htmlEscaped that most helpers use; settingsForm calls htmlEscaped directly.
std::string escaped(std::string_view text) { return htmlEscaped(text); }

std::string instanceUrl(const InstanceInfo& info) {
  // The id is escaped and the result goes into href attributes, which is why callers append
  // further parameters with "&amp;", as in instanceUrl(info) + "&amp;logs=1".
  return std::string(kConsoleUrl) + "?id=" + escaped(info.id);
}

// A form that posts one action for one instance: the button is the whole form.
std::string actionForm(const InstanceInfo& info, std::string_view action, std::string_view label,
                       std::string_view buttonClass) {
  // Only the id is escaped; action, label and buttonClass go in raw, so callers pass fixed
  // literals. An empty buttonClass, as for Restart, yields class="".
  std::string form = "<form class=\"inline\" method=\"post\" action=\"";
  form += kConsoleUrl;
  form += "\"><input type=\"hidden\" name=\"action\" value=\"";
  form += action;
  form += "\"><input type=\"hidden\" name=\"id\" value=\"" + escaped(info.id) + "\">";
  form += "<button type=\"submit\" class=\"";
  form += buttonClass;
  form += "\">";
  form += label;
  form += "</button></form>";
  return form;
}

std::string stateBadge(const InstanceInfo& info) {
  // The class "state" is what refreshScript looks up as '.state' to swap in a fresh badge, so it
  // must stay on this span.
  std::string badge = "<span class=\"state ";
  badge += info.isRunning ? "running" : "stopped";
  badge += "\"><img src=\"";
  badge += kIconUrl;
  badge += info.isRunning ? "running.svg" : "stopped.svg";
  badge += "\" alt=\"\" width=\"12\" height=\"12\">";
  if (info.isRunning) {
    badge += "running";
    // The pid is shown only when positive: pid 4711 gives "running (pid 4711)", while a running
    // instance with pid 0 shows just "running".
    if (info.pid > 0) badge += " (pid " + std::to_string(info.pid) + ")";
  } else {
    badge += "stopped";
  }
  return badge + "</span>";
}

std::string actions(const InstanceInfo& info, std::string_view serverUrl) {
  // The class "actions" is matched as '.actions' by refreshScript. A running instance gets Stop,
  // Restart and possibly a site link, and a stopped one gets only Start.
  std::string row = "<div class=\"actions\">";
  if (info.isRunning) {
    row += actionForm(info, "stop", "Stop", "stop");
    row += actionForm(info, "restart", "Restart", "");
    // A port of 0 or less means it could not be read (details prints "unreadable"), so no site
    // link can be built.
    if (info.port > 0) {
      row += "<a class=\"button\" href=\"" + escaped(instanceSiteUrl(serverUrl, info.port)) +
             "\">Open site</a>";
    }
  } else {
    row += actionForm(info, "start", "Start", "start");
  }
  return row + "</div>\n";
}

// The name goes in raw because callers pass literal labels; only the value is escaped.
std::string detailRow(std::string_view name, std::string_view value) {
  return "<dt>" + std::string(name) + "</dt><dd>" + escaped(value) + "</dd>\n";
}

std::string details(const InstanceInfo& info) {
  std::string list = "<dl class=\"details\">\n";
  list += detailRow("Server name", info.serverName);
  // Port 8080 shows "8080"; 0 or a negative port shows "unreadable".
  list += detailRow("Port", info.port > 0 ? std::to_string(info.port) : "unreadable");
  list += detailRow("User", info.user);
  list += detailRow("Document root", info.docRoot);
  list += detailRow("Security", info.isSecure ? "on" : "off");
  list += "</dl>\n";
  // When isWhole() is false, info.problem is shown as the reason the card is incomplete.
  if (!info.isWhole()) list += "<p class=\"problem\">Incomplete: " + escaped(info.problem) + "</p>\n";
  // The hint shows only for a secure, stopped, non-admin instance, pointing to the start-all form
  // that takes the token password. The admin server is left out because Start all does not start
  // it.
  if (info.isSecure && !info.isRunning && !info.isAdmin) {
    list += "<p class=\"hint\">Its security is on: start it with its token password under \"Start all "
            "servers\" on the <a href=\"";
    list += kConsoleUrl;
    list += "\">overview</a> (<a href=\"";
    list += kTutorUrl;
    list += "?start\">help</a>).</p>\n";
  }
  return list;
}

// The form that changes the instance's settings; it asks (and shows the
// diff) before anything changes.
std::string settingsForm(const InstanceInfo& info) {
  // The name serves both as the input's name and, prefixed with "set-", as its id, so each label's
  // for= matches its input; only the value is escaped.
  auto field = [](std::string_view name, std::string_view label, const std::string& value, std::string_view type) {
    return "<label for=\"set-" + std::string(name) + "\">" + std::string(label) + "</label><input type=\"" +
           std::string(type) + "\" id=\"set-" + std::string(name) + "\" name=\"" + std::string(name) +
           "\" value=\"" + htmlEscaped(value) + "\">\n";
  };
  std::string form = "<form class=\"settings\" method=\"post\" action=\"";
  form += kConsoleUrl;
  form += "\"><input type=\"hidden\" name=\"action\" value=\"set\"><input type=\"hidden\" name=\"id\" value=\"" +
          htmlEscaped(info.id) + "\">\n";
  // An unreadable port leaves the field empty rather than prefilling "0".
  form += field("port", "Port", info.port > 0 ? std::to_string(info.port) : "", "text");
  form += field("server-name", "Server name", info.serverName, "text");
  form += field("docroot", "Document root", info.docRoot, "text");
  form += field("user", "User", info.user, "text");
  // This first post carries action=set without confirm; settingsConfirmation's form repeats the
  // values with confirm=yes.
  form += "<button type=\"submit\">Review changes</button></form>\n";
  return form;
}

std::string tagLink(const InstanceInfo& info, std::string_view what, int number, std::string_view label) {
  // For example, tag 7 with what "diff" gives instanceUrl(info) + "&amp;diff=7". The label goes in
  // raw, so callers can pass entities such as &hellip;.
  return "<a href=\"" + instanceUrl(info) + "&amp;" + std::string(what) + "=" + std::to_string(number) +
         "\">" + std::string(label) + "</a>";
}

std::string tagFiles(const BackupTagSummary& tag) {
  // Produces a comma-separated "name vN" list in the iteration order of tag.files, e.g. "a.conf
  // v3, b.conf v1"; with no files the result is empty.
  std::string files;
  for (const auto& [name, version] : tag.files) {
    if (!files.empty()) files += ", ";
    files += escaped(name) + " v" + std::to_string(version);
  }
  return files;
}

std::string historyRow(const InstanceInfo& info, const BackupTagSummary& tag, std::string_view comment) {
  // The comment is a separate parameter so that historyTable can replace it with the summary of a
  // run of creation tags.
  return "<tr><td>" + std::to_string(tag.number) + "</td><td>" + tagTime(tag.time) + "</td><td>" + escaped(comment) +
         "</td><td class=\"files\">" + tagFiles(tag) + "</td><td class=\"links\">" +
         tagLink(info, "diff", tag.number, "Diff with live") + " " +
         tagLink(info, "restore", tag.number, "Restore&hellip;") + "</td></tr>\n";
}

std::string historyTable(const InstanceInfo& info, const std::vector<BackupTagSummary>& tags) {
  // tagsError is handled by the caller; an empty, error-free list shows this message instead of an
  // empty table.
  if (tags.empty()) return "<p>No tags yet.</p>\n";
  std::string table =
      "<div class=\"scroll\"><table class=\"tags\">\n<thead><tr><th>Tag</th><th>Time</th>"
      "<th>Comment</th><th class=\"files\">Files</th><th></th></tr></thead>\n<tbody>\n";
  // Newest first: the tag an administrator looks for is usually the last one.
  for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
    // An ordinary tag gets its own row with its own comment.
    if (!tag->isCreation) {
      table += historyRow(info, *tag, tag->comment);
      continue;
    }
    // Creation tags partly hold the files; only the last, complete one is
    // worth offering, under the numbers of the whole run.
    auto first = tag;
    while (std::next(first) != tags.rend() && std::next(first)->isCreation) ++first;
    // first has walked toward older tags while they are creation tags, so first..tag covers the
    // whole run. With tags 1–3 as creation tags and 4 not, the reversed walk prints 4, then at tag
    // 3 moves first to 1 and makes "created (tags 1–3)" with tag 3's links.
    std::string comment = "created";
    // A lone creation tag is labelled just "created".
    if (first != tag)
      comment += " (tags " + std::to_string(first->number) + "\u2013" + std::to_string(tag->number) + ")";
    table += historyRow(info, *tag, comment);
    // Moving tag to first makes the loop's ++tag continue past the run, so its older creation tags
    // get no rows of their own.
    tag = first;
  }
  return table + "</tbody></table></div>\n";
}

std::string snapshotForm(const InstanceInfo& info) {
  // Posts action=snapshot with the comment; the 200-character limit comes only from the browser's
  // maxlength.
  std::string form = "<form class=\"snapshot\" method=\"post\" action=\"";
  form += kConsoleUrl;
  form += "\"><input type=\"hidden\" name=\"action\" value=\"snapshot\"><input type=\"hidden\" name=\"id\" value=\"" +
          escaped(info.id) +
          "\">\n<label for=\"comment\">Comment</label> <input type=\"text\" id=\"comment\" name=\"comment\" "
          "maxlength=\"200\" placeholder=\"what changed\"> <button type=\"submit\">Take snapshot</button></form>\n";
  return form;
}

// The start page of the administration server starts every server and is
// the one that takes token passwords ("a" is the first token's); it checks
// them before any server gets them. Only a server whose security is on needs
// one, so the field shows only when there is such a server.
std::string startAllForm(bool needsToken) {
  // Unlike the other forms, this posts to kStartAllUrl. The button follows in both branches, so
  // the token field is optional in the markup.
  std::string form = "<section class=\"card startall\">\n<h2>Start all servers</h2>\n<form method=\"post\" action=\"";
  form += kStartAllUrl;
  form += "\">\n<p class=\"hint\">Starts every server in turn.";
  if (needsToken) {
    form += " A server whose security is on needs the password of its security token.</p>\n"
            "<label for=\"token\">Token password</label> <input type=\"password\" id=\"token\" name=\"a\" "
            "autocomplete=\"off\">";
  } else {
    form += "</p>\n";
  }
  form += " <button type=\"submit\" class=\"start\">Start all</button>\n</form>\n</section>\n";
  return form;
}

// The problems the configuration test found in instance `id`, one line each.
std::string problemList(const std::vector<CheckProblem>& problems, std::string_view id) {
  // Keeps only problems whose id matches. The message passes through escapeControlChars and then
  // escaped. With no match the result is empty, so no empty list is shown.
  std::string list;
  for (const CheckProblem& problem : problems) {
    if (problem.id != id) continue;
    list += "<li>" + escaped(problem.file) + ": " + escaped(escapeControlChars(problem.what)) + "</li>\n";
  }
  return list.empty() ? list : "<ul class=\"problems\">\n" + list + "</ul>\n";
}

std::string card(const InstanceInfo& info, const OverviewCheck& check, std::string_view serverUrl) {
  // The section's id is the escaped instance id; refreshScript pairs old and fresh cards by this
  // id.
  std::string section = "<section class=\"card" + std::string(info.isAdmin ? " admin" : "") + "\" id=\"" +
                        escaped(info.id) + "\">\n<h2>";
  // The admin card has no actions row, so the refresh only ever swaps its badge.
  if (info.isAdmin) {
    // Shown, not changed: it serves this console.
    section += escaped(info.id) + " " + stateBadge(info) + "</h2>\n<p class=\"hint\">The administration "
               "server. Start all does not start it.</p>\n" + details(info) + problemList(check.report.problems, info.id);
    return section + "</section>\n";
  }
  // On a non-admin card the heading links to the instance's own page.
  section += "<a href=\"" + instanceUrl(info) + "\">" + escaped(info.id) + "</a> " + stateBadge(info) + "</h2>\n";
  section += details(info);
  section += problemList(check.report.problems, info.id);
  section += actions(info, serverUrl);
  section += "<p><a href=\"" + instanceUrl(info) + "\">Configuration history</a> <a href=\"" + instanceUrl(info) +
             "&amp;logs=1\">Logs</a></p>\n</section>\n";
  return section;
}

// Replaces each card's state and actions by those of the same page made
// again without the configuration test; a card that is gone or new waits
// for the next load of the page.
std::string refreshScript() {
  // The page is fetched with states=1 and no caching. A non-ok answer or a thrown error leaves the
  // page as it is until the next tick, and an old or fresh card lacking .state or .actions is left
  // untouched.
  std::string script = "<script>\nsetInterval(async () => {\n  try {\n    const answer = await fetch('";
  script += kConsoleUrl;
  script += "?states=1', { cache: 'no-store' });\n"
            "    if (!answer.ok) return;\n"
            "    const fresh = new DOMParser().parseFromString(await answer.text(), 'text/html');\n"
            "    for (const card of document.querySelectorAll('section.card[id]')) {\n"
            "      const next = fresh.getElementById(card.id);\n"
            "      if (!next) continue;\n"
            "      for (const part of ['.state', '.actions']) {\n"
            "        const old = card.querySelector(part), now = next.querySelector(part);\n"
            "        if (old && now) old.replaceWith(now);\n"
            "      }\n"
            "    }\n"
            "  } catch (e) {}\n"
            "}, ";
  // setInterval takes milliseconds: a kStateRefreshSeconds of 5 gives 5000.
  script += std::to_string(kStateRefreshSeconds * 1000);
  return script + ");\n</script>\n";
}

// The tabs of an instance's page.
std::string tabs(const InstanceInfo& info, bool isLogs) {
  // The current tab is a span marked aria-current instead of a link to itself.
  auto tab = [&](std::string_view label, const std::string& url, bool isCurrent) {
    return isCurrent ? "<span aria-current=\"page\">" + std::string(label) + "</span>"
                     : "<a href=\"" + url + "\">" + std::string(label) + "</a>";
  };
  return "<nav class=\"tabs\">" + tab("Settings and history", instanceUrl(info), !isLogs) + " " +
         tab("Logs", instanceUrl(info) + "&amp;logs=1", isLogs) + "</nav>\n";
}

// With an empty crumb the id is the plain last item; otherwise the id links to the instance page
// and the crumb, a literal from the callers, is appended raw.
std::string instanceHeading(const InstanceInfo& info, std::string_view crumb) {
  std::string heading = "<p class=\"crumbs\"><a href=\"";
  heading += kConsoleUrl;
  heading += "\">Servers</a> / ";
  heading += crumb.empty() ? escaped(info.id) : "<a href=\"" + instanceUrl(info) + "\">" + escaped(info.id) + "</a> / " + std::string(crumb);
  return heading + "</p>\n";
}

std::string liveMark(const InstanceInfo& info, const LiveComparison& live) {
  // An error takes precedence over the comparison, and tag 0 means no comparison to show, so
  // nothing is added.
  if (!live.error.empty()) return "<p class=\"problem\">" + escaped(live.error) + "</p>\n";
  if (live.tag == 0) return "";
  const std::string tag = std::to_string(live.tag);
  if (!live.isChanged) return "<p class=\"mark same\">The live files are those of tag " + tag + ".</p>\n";
  return "<p class=\"mark changed\">Changed since tag " + tag + " (" + tagLink(info, "diff", live.tag, "diff") +
         ")</p>\n";
}

}  // namespace

std::string instanceSiteUrl(std::string_view serverUrl, int port) {
  std::string host = "127.0.0.1";
  size_t start = serverUrl.find("://");
  if (start != std::string_view::npos) {
    std::string_view rest = serverUrl.substr(start + 3);
    // An IPv6 address keeps its brackets and colons.
    size_t end = rest.starts_with('[') ? rest.find(']') + 1 : rest.find_first_of(":/");
    std::string_view name = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    if (!name.empty()) host = std::string(name);
  }
  return "http://" + host + ":" + std::to_string(port) + "/";
}

// The format string ends in a "UTC" label; the conversion itself is up to tagTimeText.
std::string tagTime(long time) { return tagTimeText(time, "%Y-%m-%d %H:%M:%S UTC"); }

std::string overviewSection(const std::vector<InstanceInfo>& instances, const OverviewCheck& check,
                            std::string_view serverUrl) {
  std::string section = "<h1>Servers</h1>\n";
  if (!check.error.empty()) section += "<p class=\"problem\">" + escaped(check.error) + "</p>\n";
  for (const std::string& note : check.report.notes) section += "<p class=\"hint\">" + escaped(note) + "</p>\n";
  // hasInstance records whether any non-admin instance exists, and needsToken whether any
  // non-admin instance is secure.
  bool hasInstance = false;
  bool needsToken = false;
  for (const InstanceInfo& info : instances) {
    hasInstance = hasInstance || !info.isAdmin;
    needsToken = needsToken || (!info.isAdmin && info.isSecure);
  }
  // With only the admin server or no instances at all, this message replaces the start-all form,
  // which is skipped below.
  if (!hasInstance) section += "<p>This server root has no server instance yet.</p>\n";
  section += "<div class=\"cards\">\n";
  // Cards appear in the order of the instances vector, the admin server included.
  for (const InstanceInfo& info : instances) section += card(info, check, serverUrl);
  section += "</div>\n<p><a class=\"button\" href=\"";
  section += kInstallUrl;
  section += "\">Create a new server</a></p>\n";
  if (hasInstance) section += startAllForm(needsToken);
  // The refresh script is added whether or not there are cards.
  return section + refreshScript();
}

std::string instanceSection(const InstanceInfo& info, const std::vector<BackupTagSummary>& tags,
                            std::string_view tagsError, const LiveComparison& live, std::string_view serverUrl) {
  std::string section = instanceHeading(info, "") + "<h1>" + escaped(info.id) + " " + stateBadge(info) + "</h1>\n" +
                        tabs(info, false) + liveMark(info, live) + "<section class=\"card\">\n" + details(info) +
                        actions(info, serverUrl) + "<p><a href=\"" + instanceUrl(info) +
                        "&amp;remove=1\">Remove&hellip;</a></p>\n</section>\n<h2>Configuration history</h2>\n";
  // A non-empty tagsError replaces the history table, but the snapshot and settings forms still
  // follow.
  if (tagsError.empty()) {
    section += historyTable(info, tags);
  } else {
    section += "<p class=\"problem\">" + escaped(tagsError) + "</p>\n";
  }
  section += "<h3>Snapshot the live files</h3>\n" + snapshotForm(info);
  section += "<h2>Edit settings</h2>\n<p class=\"hint\">A running server is restarted with the new settings; "
             "when it does not serve with them, the previous files come back by themselves.</p>\n" +
             settingsForm(info);
  return section;
}

std::string settingsConfirmation(const InstanceInfo& info, const std::vector<Setting>& settings,
                                 std::string_view diff, const std::vector<std::string>& messages) {
  // The settings appear once as text from settingsText and again below as hidden fields, so the
  // confirming post sends exactly the values shown.
  std::string section = instanceHeading(info, "settings") + "<h1>Change " + escaped(info.id) + "?</h1>\n<p>" +
                        escaped(settingsText(settings)) + "</p>\n";
  for (const std::string& message : messages) section += "<p class=\"hint\">" + escaped(message) + "</p>\n";
  if (!diff.empty()) section += "<pre class=\"diff\">" + escaped(diff) + "</pre>\n";
  // The running case adds the restart-and-rollback sentence; a stopped instance only gets its tag
  // made.
  section += "<p>A tag of the live files is made first";
  section += info.isRunning ? "; the running server is then restarted and checked, and rolled back when it does "
                              "not serve.</p>\n"
                            : ".</p>\n";
  section += "<form method=\"post\" action=\"";
  section += kConsoleUrl;
  section += "\"><input type=\"hidden\" name=\"action\" value=\"set\"><input type=\"hidden\" name=\"id\" value=\"" +
             escaped(info.id) + "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\">";
  for (const Setting& setting : settings) {
    // Both key and value are escaped because they come from the submitted settings, not from
    // literals.
    section += "<input type=\"hidden\" name=\"" + escaped(setting.key) + "\" value=\"" + escaped(setting.value) + "\">";
  }
  // The token field appears only for a secure instance that is running, the case in which the
  // change restarts it.
  if (info.isSecure && info.isRunning) {
    section += "<label for=\"token\">Token password</label> <input type=\"password\" id=\"token\" name=\"a\" "
               "autocomplete=\"off\"> ";
  }
  section += "<button type=\"submit\" class=\"stop\">Apply</button> <a class=\"button\" href=\"" + instanceUrl(info) +
             "\">Cancel</a></form>\n";
  return section;
}

std::string logsSection(const InstanceInfo& info, const ErrorLogTail& log) {
  // The note is shown even when there are no lines, and an empty log ends the section without a
  // table.
  std::string section = instanceHeading(info, "logs") + "<h1>" + escaped(info.id) + " " + stateBadge(info) +
                        "</h1>\n" + tabs(info, true) + "<h2>Last lines of logs/errors</h2>\n";
  if (!log.note.empty()) section += "<p class=\"hint\">" + escaped(log.note) + "</p>\n";
  if (log.lines.empty()) return section + "<p>The error log is empty.</p>\n";
  section += "<div class=\"scroll\"><table class=\"log\">\n<thead><tr><th>Time</th><th>Message</th></tr></thead>\n<tbody>\n";
  // The server begins each line with "[time] "; a line without one (a
  // program's own output) is shown whole.
  for (const std::string& line : log.lines) {
    std::string_view text = line;
    std::string_view time;
    // Both a leading '[' and a "] " are needed: "[12:00:01] boom" gives time "12:00:01" and text
    // "boom", while "[12:00:01 boom" stays whole with an empty time.
    if (size_t end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
      time = text.substr(1, end - 1);
      text.remove_prefix(end + 2);
    }
    // Control characters are made visible first, and the result is then escaped for HTML.
    section += "<tr><td class=\"time\">" + escaped(escapeControlChars(time)) + "</td><td>" +
               escaped(escapeControlChars(text)) + "</td></tr>\n";
  }
  return section + "</tbody></table></div>\n";
}

std::string removalConfirmation(const InstanceInfo& info, const std::vector<std::string>& paths,
                                std::string_view archiveDir) {
  // The paths are listed as given; nothing here checks them.
  std::string section = instanceHeading(info, "remove") + "<h1>Remove " + escaped(info.id) + "?</h1>\n<p>These go:</p>\n<ul>\n";
  for (const std::string& path : paths) section += "<li><code>" + escaped(path) + "</code></li>\n";
  section += "</ul>\n<p>Its configuration (config/ and conf_bk/, with its history) is kept as an archive in <code>" +
             escaped(archiveDir) + "</code>.</p>\n";
  if (info.isRunning) {
    // A running instance gets no remove form, only its Stop/Restart row. The empty serverUrl makes
    // any site link fall back to 127.0.0.1.
    return section + "<p class=\"problem\">" + escaped(info.id) + " is running. Stop it first.</p>\n" +
           actions(info, "");
  }
  section += "<form method=\"post\" action=\"";
  section += kConsoleUrl;
  section += "\"><input type=\"hidden\" name=\"action\" value=\"remove\"><input type=\"hidden\" name=\"id\" value=\"" +
             escaped(info.id) +
             "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\"><button type=\"submit\" class=\"stop\">Remove " +
             escaped(info.id) + "</button> <a class=\"button\" href=\"" + instanceUrl(info) + "\">Cancel</a></form>\n";
  return section;
}

std::string diffSection(const InstanceInfo& info, const BackupTagSummary& tag, const DiffOutcome& diff) {
  // When there is no difference the page ends early, without the restore link.
  std::string section = instanceHeading(info, "diff");
  section += "<h1>Tag " + std::to_string(tag.number) + " against the live files</h1>\n<p>" +
             tagTime(tag.time) + " &mdash; " + escaped(tag.comment) + "</p>\n";
  if (!diff.isDifferent) {
    return section + "<p class=\"same\">The live files are the same as this tag.</p>\n";
  }
  const std::string_view diffText = diff.text;
  section += "<pre class=\"diff\">";
  size_t start = 0;
  // Each line becomes its own classed span. A trailing newline ends the loop without an empty
  // span, since start then equals the size.
  while (start < diffText.size()) {
    size_t end = diffText.find('\n', start);
    if (end == std::string_view::npos) end = diffText.size();
    std::string_view line = diffText.substr(start, end - start);
    // "+++" and "---" are tested before '+' and '-' so file headers are not taken as added or
    // deleted lines. "@@ -1 +1 @@" becomes "hunk", and any other line gets class "".
    const char* kind = line.starts_with("+++") || line.starts_with("---") ? "file"
                       : line.starts_with('+')                            ? "add"
                       : line.starts_with('-')                            ? "del"
                       : line.starts_with("@@")                           ? "hunk"
                                                                          : "";
    section += "<span class=\"";
    section += kind;
    section += "\">" + escaped(line) + "</span>\n";
    // Stepping past the newline starts the next line; on the last line without a newline this
    // exceeds the size and the loop ends.
    start = end + 1;
  }
  section += "</pre>\n<p>" + tagLink(info, "restore", tag.number, "Restore this tag&hellip;") + "</p>\n";
  return section;
}

std::string restoreConfirmation(const InstanceInfo& info, const BackupTagSummary& tag) {
  // The file list comes from tagFiles, so a tag without files shows an empty list before the full
  // stop.
  std::string section = instanceHeading(info, "restore");
  section += "<h1>Restore tag " + std::to_string(tag.number) + " of " + escaped(info.id) +
             "?</h1>\n<p>" + tagTime(tag.time) + " &mdash; " + escaped(tag.comment) + "</p>\n" +
             "<p>These files are put back: " + tagFiles(tag) +
             ".</p>\n<p>The live files are first kept as a new tag, so this restore can be undone by "
             "restoring that tag.</p>\n";
  // For a running instance the warning and its Stop/Restart row come first, and the restore form
  // follows in either case.
  if (info.isRunning) {
    section += "<p class=\"problem\">" + escaped(info.id) +
               " is running. Stop it first: a running server would go on with the configuration it read "
               "at its start.</p>\n" +
               actions(info, "");
  }
  section += "<form method=\"post\" action=\"";
  section += kConsoleUrl;
  section += "\"><input type=\"hidden\" name=\"action\" value=\"restore\"><input type=\"hidden\" name=\"id\" value=\"" +
             escaped(info.id) + "\"><input type=\"hidden\" name=\"tag\" value=\"" + std::to_string(tag.number) +
             "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\">"
             "<button type=\"submit\" class=\"stop\">Restore tag " + std::to_string(tag.number) +
             "</button> <a class=\"button\" href=\"" + instanceUrl(info) + "\">Cancel</a></form>\n";
  return section;
}

std::string noticeSection(bool isSuccess, std::string_view heading, std::string_view output) {
  // isSuccess only picks the "ok" or "failed" class; the output is shown in a pre block only when
  // it is non-empty.
  std::string section = "<div class=\"notice ";
  section += isSuccess ? "ok" : "failed";
  section += "\" role=\"status\"><p><strong>" + escaped(heading) + "</strong></p>";
  if (!output.empty()) section += "<pre>" + escaped(output) + "</pre>";
  return section + "</div>\n";
}

std::string recoverySection(std::string_view note, std::string_view error) {
  // With both note and error empty the result is an empty string, so callers can append it without
  // checking.
  std::string section;
  if (!note.empty()) section += noticeSection(true, "Interrupted restore finished", note);
  if (!error.empty()) section += "<p class=\"problem\">" + escaped(error) + "</p>\n";
  return section;
}
