/*
 * Tests the console's page builders and helpers by giving them hand-made instances, tags and
 * outcomes and searching the returned HTML for exact fragments, so markup changes in the section
 * builders surface here. A few tests use a temporary server root instead. One writes control
 * scripts and runs them through runInstanceScript, another reads and restores a nearly empty
 * backup store, and another checks that each help topic has its file. The helpers build a typical
 * instance, count and cut substrings, and read the history table back as plain text rows for
 * comparison.
 */
#include "console/console.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/overview.h"
#include "console/page.h"
#include "console/tutor.h"
#include "tests/testutil.h"

namespace {

// A stopped instance has pid 0 and a running one pid 4242, which the overview tests look for; port
// 8080 makes site URLs end in :8080/.
InstanceInfo instance(const std::string& id, bool isRunning) {
  InstanceInfo info;
  info.id = id;
  info.dir = "/srv/root/" + id;
  info.serverName = "www.example.com";
  info.port = 8080;
  info.user = "nobody";
  info.docRoot = "/srv/root/docs";
  info.isRunning = isRunning;
  info.pid = isRunning ? 4242 : 0;
  return info;
}

// Each search resumes one character after the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text after the first `open` at or after `from`, up to the next `close`.
std::string between(const std::string& text, size_t from, const std::string& open, const std::string& close) {
  // A missing `open` gives ""; a missing `close` makes the length npos minus start, so the rest of
  // the text is returned.
  size_t start = text.find(open, from);
  if (start == std::string::npos) return "";
  start += open.size();
  return text.substr(start, text.find(close, start) - start);
}

// The rows of an instance page's history table, newest first, as
// "NUMBER COMMENT diff=D restore=R", joined by " | ".
std::string historyRows(const std::vector<BackupTagSummary>& tags) {
  // Built for a stopped https-www with no tags error, no live comparison and no server URL.
  std::string html = instanceSection(instance("https-www", false), tags, "", {}, "");
  std::string rows;
  for (size_t at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1)) {
    // The second "</td><td>" after the row's start opens its third cell, which holds the comment;
    // the second cell is skipped.
    size_t comment = html.find("</td><td>", html.find("</td><td>", at) + 1);
    if (!rows.empty()) rows += " | ";
    // diff and restore are read from the first such links at or after the row's start.
    rows += between(html, at, "<tr><td>", "</td>") + " " + between(html, comment, "</td><td>", "</td>") +
            " diff=" + between(html, at, "&amp;diff=", "\"") + " restore=" + between(html, at, "&amp;restore=", "\"");
  }
  return rows;
}

BackupTagSummary creationTag(int number) {
  // Number and time are both `number`, there is no comment, files file1 to fileN are all at
  // version 1, and the last field marks it a creation tag.
  BackupTagSummary tag{number, number, "", {}, true};
  for (int k = 1; k <= number; ++k) tag.files.push_back({"file" + std::to_string(k), 1});
  return tag;
}

TEST(ConsoleSiteUrl, TakesTheHostThatServesTheConsole) {
  struct {
    std::string serverUrl;
    int port;
    std::string url;
  } rows[] = {
      {"http://127.0.0.1:8081", 8080, "http://127.0.0.1:8080/"},
      {"https://Admin.Example.com/", 81, "http://Admin.Example.com:81/"},
      {"http://[::1]:9000", 8080, "http://[::1]:8080/"},
      {"", 80, "http://127.0.0.1:80/"},
      {"nonsense", 80, "http://127.0.0.1:80/"},
  };
  for (const auto& row : rows) EXPECT_EQ(instanceSiteUrl(row.serverUrl, row.port), row.url) << row.serverUrl;
}

TEST(ConsoleOverview, OffersTheActionsThatFitEachState) {
  // One stopped and one running instance, so start is offered only to the first, and stop and
  // restart only to the second.
  std::vector<InstanceInfo> list = {instance("https-down", false), instance("https-up", true)};
  std::string html = overviewSection(list, {}, "http://127.0.0.1:8081");
  EXPECT_EQ(count(html, "name=\"action\" value=\"start\""), 1u);
  EXPECT_EQ(count(html, "name=\"action\" value=\"stop\""), 1u);
  EXPECT_EQ(count(html, "name=\"action\" value=\"restart\""), 1u);
  // Only the running instance links to its site.
  EXPECT_EQ(count(html, "href=\"http://127.0.0.1:8080/\""), 1u);
  // The start form of https-down comes before the card of https-up, so cards keep the list's
  // order.
  EXPECT_LT(html.find("value=\"start\"><input type=\"hidden\" name=\"id\" value=\"https-down\""),
            html.find("id=\"https-up\""));
  EXPECT_NE(html.find("running (pid 4242)"), std::string::npos);
  EXPECT_NE(html.find("href=\"/https-admserv/bin/index?id=https-down\""), std::string::npos);
  // Every action posts to the console itself, but the start of all servers,
  // which goes to the start page with the token password.
  EXPECT_EQ(count(html, "<form "), count(html, "method=\"post\" action=\"/https-admserv/bin/index\"") + 1);
  EXPECT_EQ(count(html, "<form method=\"post\" action=\"/https-admserv/bin/startall\">"), 1u);
  // With no instances there is no start-all form.
  EXPECT_EQ(overviewSection({}, {}, "").find("startall"), std::string::npos);
}

TEST(ConsoleOverview, AsksForATokenPasswordOnlyWhenAServerHasSecurityOn) {
  // The field named a appears only when some non-administration instance has security on; a secure
  // administration server does not count.
  InstanceInfo secure = instance("https-tls", false);
  secure.isSecure = true;
  InstanceInfo admin = instance("https-admserv", true);
  admin.isAdmin = true;
  admin.isSecure = true;
  struct {
    std::vector<InstanceInfo> list;
    bool hasField;
  } rows[] = {
      {{instance("https-www", false)}, false},
      {{instance("https-www", false), secure}, true},
      // startall does not start the administration server.
      {{admin, instance("https-www", false)}, false},
  };
  for (const auto& row : rows) {
    std::string html = overviewSection(row.list, {}, "");
    EXPECT_EQ(count(html, "<form method=\"post\" action=\"/https-admserv/bin/startall\">"), 1u);
    EXPECT_EQ(html.find("name=\"a\"") != std::string::npos, row.hasField) << row.list.back().id;
  }
}

TEST(ConsoleOverview, ShowsEachProblemUnderItsInstanceAndTheAdminServerWithoutActions) {
  InstanceInfo admin = instance("https-admserv", true);
  admin.isAdmin = true;
  std::vector<InstanceInfo> list = {admin, instance("https-a", false), instance("https-b", true)};
  OverviewCheck check;
  // Two instances claim port 8080, and https-b also has a directive line ending in a control byte.
  check.report.problems = {{"https-a", "config/server.xml", "port 8080 is also configured by https-b"},
                           {"https-b", "config/server.xml", "port 8080 is also configured by https-a"},
                           {"https-b", "config/obj.conf", "line 2: unknown <directive>\x01"}};
  check.report.notes = {"https-b: port 8080 is held by a process this account cannot see (uid 0); cannot tell"};
  std::string html = overviewSection(list, check, "");
  auto cardOf = [&](const std::string& id) { return between(html, 0, "id=\"" + id + "\">", "</section>"); };
  EXPECT_EQ(count(cardOf("https-a"), "<li>"), 1u);
  EXPECT_NE(cardOf("https-a").find("<li>config/server.xml: port 8080 is also configured by https-b</li>"),
            std::string::npos);
  EXPECT_EQ(count(cardOf("https-b"), "<li>"), 2u);
  // The control byte shows as the text \x01, and the angle brackets are escaped.
  EXPECT_NE(cardOf("https-b").find("<li>config/obj.conf: line 2: unknown &lt;directive&gt;\\x01</li>"),
            std::string::npos);
  // The test's notes go above the cards, not into any one card.
  EXPECT_LT(html.find("cannot tell"), html.find("class=\"cards\""));
  // Shown, never acted on: the administration server serves the console.
  const std::string adminCard = cardOf("https-admserv");
  EXPECT_NE(adminCard.find("The administration server."), std::string::npos);
  EXPECT_NE(adminCard.find("running (pid 4242)"), std::string::npos);
  EXPECT_EQ(adminCard.find("<form"), std::string::npos);
  EXPECT_EQ(adminCard.find("href="), std::string::npos);
  EXPECT_EQ(adminCard.find("<li>"), std::string::npos);
  // The states are brought up to date from the page made without the test.
  EXPECT_NE(html.find("fetch('/https-admserv/bin/index?states=1'"), std::string::npos);
  // The refresh interval in the page's script is kStateRefreshSeconds in milliseconds.
  EXPECT_NE(html.find("}, " + std::to_string(kStateRefreshSeconds * 1000) + ");"), std::string::npos);
}

TEST(ConsoleOverview, EscapesWhatTheServerRootSays) {
  // Each value from the server root is HTML-escaped, double quotes in attributes included.
  InstanceInfo info = instance("https-x", false);
  info.serverName = "<script>alert(1)</script>";
  info.docRoot = "/d\"ocs&";
  info.problem = "config/obj.conf is <missing>";
  std::string html = overviewSection({info}, {}, "");
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("/d&quot;ocs&amp;"), std::string::npos);
  EXPECT_NE(html.find("Incomplete: config/obj.conf is &lt;missing&gt;"), std::string::npos);
}

TEST(ConsoleHistory, ListsTagsNewestFirstWithDiffAndRestore) {
  // Tag 2 is a day (86400 s) after tag 1, so its time shows as 1970-01-02 and it is listed above
  // tag 1.
  std::vector<BackupTagSummary> tags = {{1, 0, "created", {{"obj.conf", 1}}},
                                        {2, 86400, "<b>after</b>", {{"obj.conf", 2}, {"tessel.conf", 1}}}};
  std::string html = instanceSection(instance("https-www", false), tags, "", {}, "");
  size_t second = html.find("1970-01-02 00:00:00 UTC");
  size_t first = html.find("1970-01-01 00:00:00 UTC");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_NE(html.find("&lt;b&gt;after&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("href=\"/https-admserv/bin/index?id=https-www&amp;diff=2\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/https-admserv/bin/index?id=https-www&amp;restore=1\""), std::string::npos);
  // Files show as name and version, for example obj.conf v2, joined by commas.
  EXPECT_NE(html.find("obj.conf v2, tessel.conf v1"), std::string::npos);
  EXPECT_NE(html.find("name=\"action\" value=\"snapshot\""), std::string::npos);

  // An error reading the tags is shown as a problem paragraph in place of the table.
  std::string failed = instanceSection(instance("https-www", false), {}, "no backup store X", {}, "");
  EXPECT_NE(failed.find("<p class=\"problem\">no backup store X</p>"), std::string::npos);
}

TEST(ConsoleHistory, ShowsTheCreationRunAsOneRowOfItsCompleteTag) {
  BackupTagSummary edited{4, 100, "edited", {{"file1", 2}, {"file2", 1}, {"file3", 1}}};
  BackupTagSummary commented = creationTag(2);
  commented.isCreation = false;
  commented.comment = "kept";
  // Consecutive creation tags 1 to 3 fold into one row under the newest, 3, labelled "created
  // (tags 1–3)", and a single creation tag keeps the plain label. A creation tag that lost its
  // flag and got a comment stands on its own row.
  struct {
    std::vector<BackupTagSummary> tags;
    std::string rows;
  } table[] = {
      {{creationTag(1), creationTag(2), creationTag(3), edited},
       "4 edited diff=4 restore=4 | 3 created (tags 1\u20133) diff=3 restore=3"},
      {{creationTag(1)}, "1 created diff=1 restore=1"},
      // A comment added to a creation tag makes it a tag of its own.
      {{creationTag(1), commented}, "2 kept diff=2 restore=2 | 1 created diff=1 restore=1"},
  };
  for (const auto& row : table) EXPECT_EQ(historyRows(row.tags), row.rows) << row.rows;

  std::string html = instanceSection(instance("https-www", false), table[0].tags, "", {}, "");
  // The folded row lists the files of tag 3, the complete set.
  EXPECT_NE(html.find("<td class=\"files\">file1 v1, file2 v1, file3 v1</td>"), std::string::npos);
}

TEST(ConsoleHistory, MarksWhetherTheLiveFilesChangedSinceTheNewestTag) {
  const InstanceInfo info = instance("https-www", false);
  // LiveComparison is given as tag, whether the files changed and an error. Default values show no
  // mark, and an error replaces the mark with a problem paragraph.
  struct {
    LiveComparison live;
    std::string shown;  // empty: no mark
  } rows[] = {
      {{}, ""},
      {{4, true, ""}, "<p class=\"mark changed\">Changed since tag 4 (<a "
                      "href=\"/https-admserv/bin/index?id=https-www&amp;diff=4\">diff</a>)</p>"},
      {{4, false, ""}, "<p class=\"mark same\">The live files are those of tag 4.</p>"},
      {{4, false, "cannot read <x>"}, "<p class=\"problem\">cannot read &lt;x&gt;</p>"},
  };
  for (const auto& row : rows) {
    std::string html = instanceSection(info, {}, "", row.live, "");
    if (row.shown.empty()) {
      EXPECT_EQ(html.find("class=\"mark"), std::string::npos);
    } else {
      EXPECT_NE(html.find(row.shown), std::string::npos) << html;
    }
  }
}

TEST(ConsoleHistory, ShowsTheNumbersTheStoreKeepsAfterPruning) {
  // Numbers left after pruning are shown as kept, not renumbered from 1.
  std::vector<BackupTagSummary> tags = {{7, 0, "a", {}}, {8, 0, "b", {}}, {9, 0, "c", {}}};
  EXPECT_EQ(historyRows(tags), "9 c diff=9 restore=9 | 8 b diff=8 restore=8 | 7 a diff=7 restore=7");
}

TEST(ConsoleDiff, MarksEachKindOfLine) {
  BackupTagSummary tag{3, 0, "c", {}};
  // The second field says the files differ. Each line of the unified diff is classed by its first
  // characters, and a context line gets an empty class.
  std::string html = diffSection(instance("https-www", false), tag,
                                 {"", true, "--- a (tag 3)\n+++ a (live)\n@@ -1 +1 @@\n-old <x>\n+new\n same\n"});
  EXPECT_NE(html.find("<span class=\"file\">--- a (tag 3)</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"hunk\">@@ -1 +1 @@</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"del\">-old &lt;x&gt;</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"add\">+new</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"\"> same</span>"), std::string::npos);
  EXPECT_EQ(html.find("The live files are the same"), std::string::npos);

  // With no difference the page shows a sentence and no pre block.
  std::string same = diffSection(instance("https-www", false), tag, {"", false, ""});
  EXPECT_NE(same.find("The live files are the same as this tag."), std::string::npos);
  EXPECT_EQ(same.find("<pre"), std::string::npos);
}

TEST(ConsoleRestore, AsksWithAFormThatConfirmsAndWarnsWhileRunning) {
  BackupTagSummary tag{2, 0, "c", {{"obj.conf", 2}}};
  // The confirm form carries the tag and confirm=yes, which handlePost needs in order to restore
  // instead of asking again.
  std::string stopped = restoreConfirmation(instance("https-www", false), tag);
  EXPECT_NE(stopped.find("<input type=\"hidden\" name=\"tag\" value=\"2\">"
                         "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"),
            std::string::npos);
  EXPECT_EQ(stopped.find("is running"), std::string::npos);
  // A running instance gets a warning and a stop button.
  std::string running = restoreConfirmation(instance("https-www", true), tag);
  EXPECT_NE(running.find("https-www is running. Stop it first"), std::string::npos);
  EXPECT_NE(running.find("value=\"stop\""), std::string::npos);
}

TEST(ConsoleRemove, AsksWithWhatGoesAndRefusesWhileRunning) {
  // The second path holds angle brackets to check that listed paths are escaped.
  const std::vector<std::string> paths = {"/srv/root/https-www", "/srv/root/httpacl/generated.https-<www>.acl"};
  std::string stopped = removalConfirmation(instance("https-www", false), paths, "/srv/root/setup/removed");
  EXPECT_NE(stopped.find("<li><code>/srv/root/https-www</code></li>"), std::string::npos);
  EXPECT_NE(stopped.find("generated.https-&lt;www&gt;.acl"), std::string::npos);
  EXPECT_NE(stopped.find("archive in <code>/srv/root/setup/removed</code>"), std::string::npos);
  EXPECT_NE(stopped.find("<input type=\"hidden\" name=\"action\" value=\"remove\"><input type=\"hidden\" "
                         "name=\"id\" value=\"https-www\"><input type=\"hidden\" name=\"confirm\" value=\"yes\">"),
            std::string::npos);
  // While the instance runs, the remove button is withheld and stop is offered instead.
  std::string running = removalConfirmation(instance("https-www", true), paths, "/srv/root/setup/removed");
  EXPECT_EQ(running.find("value=\"remove\""), std::string::npos);
  EXPECT_NE(running.find("https-www is running. Stop it first."), std::string::npos);
  EXPECT_NE(running.find("value=\"stop\""), std::string::npos);
}

TEST(ConsoleSettings, TheInstancePageOffersItsValuesAndTheQuestionPostsThemBack) {
  InstanceInfo info = instance("https-www", false);
  // Double quotes in the document root must be escaped inside the value attribute.
  info.docRoot = "/srv/\"docs\"";
  std::string page = instanceSection(info, {}, "", {}, "");
  EXPECT_NE(page.find("name=\"port\" value=\"8080\""), std::string::npos);
  EXPECT_NE(page.find("name=\"server-name\" value=\"www.example.com\""), std::string::npos);
  EXPECT_NE(page.find("name=\"docroot\" value=\"/srv/&quot;docs&quot;\""), std::string::npos);
  EXPECT_NE(page.find("name=\"user\" value=\"nobody\""), std::string::npos);

  // The settings go back as hidden fields after confirm=yes, in the given order, so the confirmed
  // post changes the same fields.
  const std::vector<Setting> settings = {{"port", "8081"}, {"server-name", "<b>.example.com"}};
  std::string asked = settingsConfirmation(info, settings, "-  <LS port=\"8080\"\n+  <LS port=\"8081\"\n", {});
  EXPECT_NE(asked.find("<pre class=\"diff\">-  &lt;LS port=&quot;8080&quot;"), std::string::npos) << asked;
  EXPECT_NE(asked.find("<input type=\"hidden\" name=\"confirm\" value=\"yes\"><input type=\"hidden\" "
                       "name=\"port\" value=\"8081\"><input type=\"hidden\" name=\"server-name\" "
                       "value=\"&lt;b&gt;.example.com\">"),
            std::string::npos)
      << asked;
  // A stopped server gets no token field.
  EXPECT_EQ(asked.find("name=\"a\""), std::string::npos);
  // A running server whose security is on needs its token to start again.
  InstanceInfo secure = instance("https-www", true);
  secure.isSecure = true;
  EXPECT_NE(settingsConfirmation(secure, settings, "", {}).find("type=\"password\" id=\"token\" name=\"a\""),
            std::string::npos);
}

TEST(ConsoleLogs, ShowsTheTimeOfEachLineApartNewestLast) {
  ErrorLogTail log;
  // The bracketed time moves to its own cell, a line without one gets an empty time cell, and the
  // escape byte shows as the text \x1b.
  log.lines = {"[14/Dec/2026:18:45:58 +0000] listening on port 8080",
               "no time here <b>", "[14/Dec/2026:18:46:00 +0000] stopping\x1b[2J"};
  std::string html = logsSection(instance("https-www", true), log);
  EXPECT_NE(html.find("<tr><td class=\"time\">14/Dec/2026:18:45:58 +0000</td><td>listening on port 8080</td></tr>\n"
                      "<tr><td class=\"time\"></td><td>no time here &lt;b&gt;</td></tr>\n"
                      "<tr><td class=\"time\">14/Dec/2026:18:46:00 +0000</td><td>stopping\\x1b[2J</td></tr>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span aria-current=\"page\">Logs</span>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/https-admserv/bin/index?id=https-www\">Settings and history</a>"), std::string::npos);

  // An empty log still shows the tail's note, and no table.
  ErrorLogTail empty;
  empty.note = "only the last 10 of its 99 bytes were read; earlier lines are not shown";
  std::string none = logsSection(instance("https-www", false), empty);
  EXPECT_NE(none.find("The error log is empty."), std::string::npos);
  EXPECT_NE(none.find(empty.note), std::string::npos);
  EXPECT_EQ(none.find("<table"), std::string::npos);
}

TEST(ConsoleSnapshot, HeadingAndOutputSayWhetherATagWasMade) {
  const Status done;
  const Status failed = Status::failure(EACCES, "cannot read config/obj.conf");
  // Each SnapshotOutcome gives the note, whether a tag was made, whether the comment was added to
  // an existing tag, and the tag number. A finished restore's note leads the output.
  struct {
    Status status;
    SnapshotOutcome outcome;
    std::string heading;
    std::string output;
  } rows[] = {
      {done, {"", true, false, 5}, "Snapshot taken", "https-www: tag 5 made\n"},
      {done, {"", false, false, 4}, "Nothing changed", "https-www: nothing changed since tag 4; no tag made\n"},
      {done, {"", false, true, 4}, "Nothing changed",
       "https-www: nothing changed since tag 4; the comment was added to it\n"},
      {failed, {}, "Snapshot failed", "cannot read config/obj.conf\n"},
      {done, {"https-www: finished an interrupted restore of tag 2", true, false, 6}, "Snapshot taken",
       "https-www: finished an interrupted restore of tag 2\nhttps-www: tag 6 made\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(snapshotHeading(row.status, row.outcome), row.heading) << row.output;
    ActionResult result = historyResult(row.status, row.outcome.note, snapshotReport("https-www", row.outcome));
    EXPECT_EQ(result.isSuccess, row.status.ok()) << row.output;
    EXPECT_EQ(result.output, row.output);
  }
}

TEST(ConsoleRecovery, ReportsAFinishedRestoreAndAFailureEscaped) {
  // Nothing to report gives the empty string, so pages add nothing.
  EXPECT_EQ(recoverySection("", ""), "");
  std::string finished = recoverySection("https-www: finished an interrupted restore of tag <3>", "");
  EXPECT_NE(finished.find("<div class=\"notice ok\""), std::string::npos);
  EXPECT_NE(finished.find("finished an interrupted restore of tag &lt;3&gt;"), std::string::npos);
  EXPECT_EQ(finished.find("problem"), std::string::npos);
  std::string failed = recoverySection("", "cannot write config/<obj>.conf");
  // A failure gives a problem paragraph alone, without the notice block.
  EXPECT_EQ(failed, "<p class=\"problem\">cannot write config/&lt;obj&gt;.conf</p>\n");
}

TEST(ConsoleComment, BecomesOneTrimmedLine) {
  // Control characters become blanks and only the ends are trimmed, so "\r\n" inside leaves two
  // blanks; UTF-8 bytes above 0x7f pass through unchanged.
  struct {
    std::string form;
    std::string comment;
  } rows[] = {
      {"before the upgrade", "before the upgrade"},
      {"  two\r\nlines\t ", "two  lines"},
      {"\n\n", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& row : rows) EXPECT_EQ(oneLineComment(row.form), row.comment) << row.form;
}

TEST(ConsolePage, LinksTheStylesheetAndTheHelpTopic) {
  // The title is escaped and followed by the product name; the help link carries the topic as its
  // query.
  std::string head = pageHead("a <b>", "instance");
  EXPECT_NE(head.find("<title>a &lt;b&gt; - Larkin administration</title>"), std::string::npos);
  EXPECT_NE(head.find("<link rel=\"stylesheet\" href=\"/https-admserv/css/admin.css\">"), std::string::npos);
  EXPECT_NE(head.find("href=\"/https-admserv/bin/tutor?instance\">Help</a>"), std::string::npos);
  EXPECT_TRUE(head.ends_with("<main>\n"));
  EXPECT_EQ(pageFoot(), "</main>\n</body>\n</html>\n");
}

TEST(ConsoleTutor, KnowsOnlyItsTopics) {
  // Topic names match exactly: empty, path-like, suffixed, upper-case and query forms are all
  // unknown.
  for (const char* topic : {"index", "overview", "instance", "backups", "start"})
    EXPECT_FALSE(tutorTopicTitle(topic).empty()) << topic;
  for (const char* topic : {"", "../index", "index.html", "INDEX", "index?0"})
    EXPECT_TRUE(tutorTopicTitle(topic).empty()) << topic;
}

TEST(ConsoleTutor, EveryTopicHasItsText) {
  for (const char* topic : {"index", "overview", "instance", "backups", "start"}) {
    struct stat st;
    // Each known topic needs its page under PRODUCT_DIR/html.
    std::string path = std::string(PRODUCT_DIR) + "/html/tutor-" + topic + ".html";
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  }
}

// Runs the scripts of a made-up instance, as the overview's buttons do.
TEST(ConsoleScripts, ReportTheScriptsOutputAndStatus) {
  TempDir dir;
  const std::string inst = dir / "https-www";
  ::mkdir(inst.c_str(), 0755);
  ::mkdir((inst + "/config").c_str(), 0755);
  writeFile(inst + "/config/tessel.conf", "Security off\n");
  // start writes to both streams and reads standard input, which reaches end of file at once; stop
  // fails with status 1.
  writeFile(inst + "/start", "#!/bin/sh\necho started; echo warn >&2; read line || echo no input\n");
  writeFile(inst + "/stop", "#!/bin/sh\necho cannot stop >&2; exit 1\n");
  writeFile(inst + "/restart", "#!/bin/sh\necho restarted\n");
  ::chmod((inst + "/start").c_str(), 0755);
  ::chmod((inst + "/stop").c_str(), 0755);
  ::chmod((inst + "/restart").c_str(), 0775);
  ActionResult started = runInstanceScript(dir.path(), "https-www", "start");
  EXPECT_TRUE(started.isSuccess);
  // Standard error is collected together with standard output, in the order written.
  EXPECT_EQ(started.output, "started\nwarn\nno input\n");
  ActionResult stopped = runInstanceScript(dir.path(), "https-www", "stop");
  EXPECT_FALSE(stopped.isSuccess);
  // The runner adds an exit-status line after the script's own output.
  EXPECT_EQ(stopped.output, "cannot stop\n" + inst + "/stop exited with status 1\n");
  // A script others may change is not run as the administration server.
  ActionResult writable = runInstanceScript(dir.path(), "https-www", "restart");
  EXPECT_FALSE(writable.isSuccess);
  EXPECT_TRUE(writable.output.starts_with("not running " + inst + "/restart: ")) << writable.output;
  // A script name other than start, stop and restart is refused before any path is built.
  ActionResult other = runInstanceScript(dir.path(), "https-www", "rotate");
  EXPECT_FALSE(other.isSuccess);
  EXPECT_EQ(other.output, "no control script rotate");
  // A missing instance directory is reported by the runner, with the system's error text.
  ActionResult missing = runInstanceScript(dir.path(), "https-nope", "start");
  EXPECT_FALSE(missing.isSuccess);
  EXPECT_EQ(missing.output, "not running " + (dir / "https-nope/start") + ": " + (dir / "https-nope") +
                                ": No such file or directory\n");
}

// The history comes from larkinctl's history, with its messages. (Tags made
// and restored through the console are tested in the browser.)
TEST(ConsoleBackups, ReadsTheStoreThroughLarkinctl) {
  TempDir dir;
  PosixEnv env;
  Ctl ctl;
  ctl.root = dir.path();
  ctl.env = &env;
  std::vector<BackupTagSummary> tags;
  // With no store yet the read gives an error message, not an empty list, and a name containing
  // ../ is refused too.
  EXPECT_NE(readBackupTags(ctl.root, "https-www", &tags).message, "");
  EXPECT_NE(readBackupTags(ctl.root, "https-../x", &tags).message, "");
  ::mkdir((dir / "https-www").c_str(), 0755);
  ::mkdir((dir / "https-www/conf_bk").c_str(), 0755);
  // A backups.conf holding only its version line reads as no tags and no error.
  writeFile(dir / "https-www/conf_bk/backups.conf", "backups.conf:Version 3.0\n\n");
  ASSERT_EQ(readBackupTags(ctl.root, "https-www", &tags).message, "");
  EXPECT_TRUE(tags.empty());
  RestoreRequest request;
  request.tag = "7";
  RestoreOutcome outcome;
  Status status = restoreBackup(ctl.root, env, "https-www", request, &outcome);
  // Restoring a tag that does not exist fails with ENOENT, and only its message ends up in the
  // action's output.
  EXPECT_EQ(status.code, ENOENT);
  EXPECT_EQ(status.message, "no tag 7");
  ActionResult wrong = historyResult(status, outcome.note, restoreReport("https-www", outcome));
  EXPECT_FALSE(wrong.isSuccess);
  EXPECT_EQ(wrong.output, "no tag 7\n");
}

}  // namespace
