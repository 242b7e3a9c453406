/*
 * End-to-end tests of the install program in both of its modes. On the command line it is driven
 * with OVQS_SERVER_HOME. As a CGI program it is driven with a GET that shows the form or a POST
 * that submits it. The Install fixture builds a fresh server root with a Java home for each test,
 * and its helpers wrap runProgram with the environment each mode needs. The tests cover exit
 * statuses and messages, validation, concurrent runs and cross-site refusal. They also cover
 * escaping on every page, moving a failed instance aside, symlinks planted in a document root and
 * port warnings. Most tests end by comparing instances() to show that nothing else was created.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// The rows compare this as a suffix of the error stream, because getopt may print its own
// complaint first.
const char kUsage[] =
    "Usage: install -s servername -p port -i serverid -u user -d docroot -J javahome\n";

// application/x-www-form-urlencoded form of `fields`, in the given order.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Encoding rule: [A-Za-z0-9._/-] stays as it is, and every other byte becomes %XX in uppercase
  // hex, with a space as %20 and never '+'.
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=';
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/') {
        body += static_cast<char>(c);
      } else {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        body += escape;
      }
    }
  }
  return body;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // installCore is called here without a port, unlike in the hostile-input fixture.
    RunResult r = installCore(root_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A Java home that exists, so that no warning about it comes first.
    ASSERT_EQ(::mkdir((root_ / "jdk").c_str(), 0755), 0);
  }

  std::string program() const { return root_ / "bin/https/httpadmin/bin/install"; }

  // withHome = false leaves OVQS_SERVER_HOME out, which the status table expects to end with 255.
  RunResult commandLine(std::vector<std::string> args, bool withHome = true) {
    args.insert(args.begin(), program());
    std::map<std::string, std::string> env;
    if (withHome) env["OVQS_SERVER_HOME"] = root_.path();
    return runProgram(args, env);
  }

  // A complete command line for identifier `id` at a port nothing uses.
  std::vector<std::string> goodOptions(const std::string& id) const {
    return {"-s", "new.example.com", "-p", "18080", "-i", id, "-u", "nobody",
            "-d", root_ / "docs",    "-J", root_ / "jdk"};
  }

  std::map<std::string, std::string> webEnv(const std::string& method) const {
    // SERVER_URL is the address that the form's help link is built from and that Origin headers
    // are checked against, as the cross-site and escaping tests show.
    return {{"REQUEST_METHOD", method},
            {"TARNIC_ROOT", root_.path()},
            {"SERVER_URL", "http://127.0.0.1:8888"},
            {"SCRIPT_NAME", "/https-admserv/bin/install"},
            {"JAVA_HOME", "/usr/lib/jvm/default"}};
  }

  RunResult showForm(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = webEnv("GET");
    // extra is applied after the defaults, so it can override them, for example to replace
    // SERVER_URL.
    for (const auto& [name, value] : extra) env[name] = value;
    return runProgram({program()}, env);
  }

  RunResult post(const std::string& body, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = webEnv("POST");
    // The length is set before extra is applied, so a caller could override it.
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (const auto& [name, value] : extra) env[name] = value;
    return runProgram({program()}, env, body);
  }

  std::vector<std::pair<std::string, std::string>> goodForm(const std::string& id) const {
    // dns is "nolog", which the submit test expects to become DNS on with IP-only access logging.
    return {{"servname", "web.example.com"}, {"servport", "18081"}, {"servid", id},
            {"servuser", "nobody"},          {"dns", "nolog"},      {"docroot", root_ / "docs"}};
  }

  // The instance directories of the server root, to show nothing else moved.
  std::string instances() {
    // Unlike the hostile-input fixture, this listing is sorted without LC_ALL=C; every name
    // compared here is ASCII.
    return runProgram({"/bin/sh", "-c", "cd \"$0\" && ls -d https-* broken.* 2>/dev/null",
                       root_.path()})
        .out;
  }

  ServerRoot root_;
};

TEST_F(Install, CommandLineStatuses) {
  const struct {
    std::vector<std::string> args;
    bool withHome;
    int status;
    std::string err;
  } rows[] = {
      {goodOptions("a"), false, 255, "OVQS_SERVER_HOME not set\n"},
      {{"-s", "h", "-x"}, true, 1, kUsage},
      {{"-s"}, true, 1, kUsage},
      {{"-s", "h", "-p", "18080", "-i", "a", "-u", "nobody", "-d", "/d"}, true, 255, kUsage},
      {{}, true, 255, kUsage},
      {{"-i", "www", "-s", "h", "-p", "18080", "-u", "nobody", "-d", "/d", "-J", "/j"}, true, 254,
       "The given server identifier is already in use.  Please pick another server identifier.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    RunResult r = commandLine(row.args, row.withHome);
    EXPECT_EQ(r.status, row.status);
    // getopt names a bad option itself before the usage line.
    EXPECT_TRUE(r.err.ends_with(row.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No command-line failure may leave an instance behind.
  EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
}

// Sixteen install processes at once, first each with its own identifier,
// then all with one: every distinct instance is whole, exactly one run of
// the shared identifier makes it, and no run leaves anything else behind.
TEST_F(Install, ParallelRunsMakeEveryDistinctInstanceWholeAndOneOfTheSame) {
  // Each background run writes its exit status to its own file here, because the shell's status
  // only reports the loop.
  TempDir statusDir;
  // All sixteen runs share one port, so a port conflict must never fail the creation itself.
  const std::string port = std::to_string(freeLoopbackPort());
  auto runAll = [&](const std::string& mode) {
    // Inside the script, $0 is the install program, $1 the mode, $2 the port, $3 the document root
    // and $4 the status directory. Each subshell runs in the background, and wait holds the script
    // until all sixteen have written their status.
    const std::string script =
        "i=0; while [ $i -lt 16 ]; do id=p$i; [ \"$1\" = same ] && id=psame; "
        "( \"$0\" -s new.example.com -p \"$2\" -i $id -u nobody -d \"$3\" "
        "-J /usr/lib/jvm/default 2>/dev/null; echo $? > \"$4/status.$i\" ) & "
        "i=$((i+1)); done; wait";
    RunResult r = runProgram({"/bin/sh", "-c", script, program(), mode, port, root_ / "docs",
                              statusDir.path()},
                             {{"OVQS_SERVER_HOME", root_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> statuses;
    for (int i = 0; i < 16; ++i) {
      statuses.push_back(std::stoi(readFile(statusDir / ("status." + std::to_string(i)))));
    }
    return statuses;
  };
  // An instance counts as whole only if each of these five files exists and is non-empty; a
  // half-written instance fails the check.
  auto isWhole = [&](const std::string& id) {
    for (const char* part : {"config/tessel.conf", "config/server.xml", "conf_bk/backups.conf",
                             "start", "stop"}) {
      const std::string path = root_ / (id + "/" + part);
      if (!fileExists(path) || readFile(path).empty()) return false;
    }
    return true;
  };

  EXPECT_EQ(runAll("distinct"), std::vector<int>(16, 0));
  std::string expected = "https-admserv\n";
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("https-p" + std::to_string(i));
  // std::sort orders strings by bytes, matching ls, so p10 to p15 come between p1 and p2 here as
  // well.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    EXPECT_TRUE(isWhole(id)) << id;
    expected += id + "\n";
  }
  expected += "https-www\n";
  EXPECT_EQ(instances(), expected);

  std::vector<int> same = runAll("same");
  // Of the sixteen runs of the shared identifier, exactly one may succeed.
  EXPECT_EQ(std::count(same.begin(), same.end(), 0), 1);
  // The other runs may only exit with 1 or the in-use status 254.
  for (int status : same) EXPECT_TRUE(status == 0 || status == 1 || status == 254) << status;
  EXPECT_TRUE(isWhole("https-psame"));
  expected.replace(expected.find("https-www\n"), 0, "https-psame\n");
  EXPECT_EQ(instances(), expected);
  // No hidden working directories named .https-* may be left behind by any of the racing runs.
  EXPECT_EQ(runProgram({"/bin/sh", "-c", "cd \"$0\" && ls -d .https-* 2>/dev/null", root_.path()}).out,
            "");
}

TEST_F(Install, CommandLineCreatesTheInstanceOnceAndIgnoresPAW) {
  std::vector<std::string> args = goodOptions("test");
  // -P, -A and -W are extra options that the command line accepts; the run must succeed and
  // produce the same summary as without them.
  args.insert(args.end(), {"-P", "x", "-A", "y", "-W", "z"});
  RunResult r = commandLine(args, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Created new Server new.example.com (https-test), \nlistening to port 18080 \n "
                   "and serving documents from " + root_ / "docs" + " directory.\n");
  std::string xml = readFile(root_ / "https-test/config/server.xml");
  EXPECT_TRUE(contains(xml, "port=\"18080\"")) << xml;
  // The command line has no DNS option, and the instance it makes has DNS off.
  EXPECT_TRUE(contains(readFile(root_ / "https-test/config/tessel.conf"), "\nDNS off\n"));

  RunResult again = commandLine(goodOptions("test"), true);
  EXPECT_EQ(again.status, 254);
  EXPECT_EQ(again.err,
            "The given server identifier is already in use.  Please pick another server "
            "identifier.\n");
}

// An empty REQUEST_METHOD must select command-line mode, not the form.
TEST_F(Install, EmptyRequestMethodMeansCommandLine) {
  std::vector<std::string> args = goodOptions("cli");
  args.insert(args.begin(), program());
  RunResult r = runProgram(args, {{"OVQS_SERVER_HOME", root_.path()}, {"REQUEST_METHOD", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fileExists(root_ / "https-cli/config/server.xml"));
}

TEST_F(Install, CommandLineRefusesValuesThatWouldInjectConfiguration) {
  const struct {
    // The existing comment is right about the indices: 1 is the server name, 3 the port, 7 the
    // user, 9 the document root and 11 the Java home.
    int option;  // index of the value in goodOptions
    std::string value;
    std::string err;
  } rows[] = {
      {3, "0", "Server Port: The port must be a number from 1 to 65535.\n"},
      {3, "65536", "Server Port: The port must be a number from 1 to 65535.\n"},
      {3, "80abc", "Server Port: The port must be a number from 1 to 65535.\n"},
      {3, "-1", "Server Port: The port must be a number from 1 to 65535.\n"},
      {1, "h\nUser root", "Server Name: Line breaks and other control characters are not accepted.\n"},
      {1, "a\" port=\"1", "Server Name: The characters < > & and \" are not accepted.\n"},
      {7, "nobody\nUser root", "User to run as: Line breaks and other control characters are not accepted.\n"},
      {9, "/srv/<docs>", "Document Root: The characters < > & and \" are not accepted.\n"},
      {11, "/j\r", "Java Home: Line breaks and other control characters are not accepted.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    std::vector<std::string> args = goodOptions("bad");
    args[row.option] = row.value;
    RunResult r = commandLine(args, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
}

TEST_F(Install, FormIsPrefilledAndSwitchesBetweenFullDocsAndExpressMode) {
  RunResult full = showForm();
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(full.out.starts_with("Content-type: text/html;charset=UTF-8\n\n\n")) << full.out;
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if it is truncated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Defaults checked here: the server name is the host name, the port is 80, the identifier and
  // user are empty, DNS off is checked and the document root is the root's docs directory.
  const std::string expected[] = {
      "<input type=\"text\" name=\"servname\" value=\"" + std::string(host) +
          "\" size=\"40\" title=\"Enter new server name\">\n",
      "<input type=\"text\" name=\"servport\" value=\"80\" size=\"40\" title=\"Enter server port\">\n",
      "<input type=\"text\" name=\"servid\" size=\"40\" title=\"Enter server identifier\">\n",
      "<input type=\"text\" name=\"servuser\" size=\"40\" title=\"Enter server user\">\n",
      "<input type=\"radio\" name=\"dns\" value=\"on\"  title=\"Configure server to always attempt to "
      "resolve IP addresses into host names\">\n",
      "<input type=\"radio\" name=\"dns\" value=\"nolog\"  title=\"Configure server to attempt to "
      "resolve IP addresses only for access control & CGI\">\n",
      "<input type=\"radio\" name=\"dns\" value=\"off\" checked title=\"Configure server to never "
      "attempt to resolve IP addresses into host names\">\n",
      "<input type=\"text\" name=\"docroot\" value=\"" + root_ / "docs" +
          "\" size=\"40\" title=\"Enter document root\">\n",
      "<tr><td rowspan=2><a href=index?0><img src=\"../icons/b-open.gif\" border=2 alt=\"\" "
      "width=55 height=26></td>\n<td width=100% align=center rowspan=2><b>Full docs</b></td>\n",
      "<td width=33% align=center><input type=button value=\"  Help  \" TITLE=\"Get help in new "
      "window\" onclick=\"var hwin=window.open('', 'installhelpwin', "
      "'resizable=1,width=400,height=500,scrollbars=1'); "
      "hwin.location='http://127.0.0.1:8888/https-admserv/bin/tutor?index'\"></td>\n"
      "</tr></table>\n</form>\n",
  };
  for (const std::string& part : expected) EXPECT_TRUE(contains(full.out, part)) << part;
  EXPECT_TRUE(contains(full.out, "<!-- HELP -->"));
  // No template placeholder may survive into the page.
  EXPECT_FALSE(contains(full.out, "<!-- SERVER_NAME -->"));

  // With QUERY_STRING present but empty the page switches to express mode, whose header links to
  // index without ?0, and the help block is left out; the form fields stay.
  RunResult express = showForm({{"QUERY_STRING", ""}});
  EXPECT_TRUE(contains(express.out,
                       "<tr><td rowspan=2><a href=index><img src=\"../icons/b-clsd.gif\" border=2 "
                       "alt=\"\" width=55 height=26></td>\n<td width=100% align=center "
                       "rowspan=2><b>Express mode</b></td>\n"))
      << express.out;
  EXPECT_FALSE(contains(express.out, "<!-- HELP -->"));
  EXPECT_TRUE(contains(express.out, "name=\"servport\""));
}

TEST_F(Install, EachMissingOrBadFormValueIsRefusedBeforeAnythingIsMade) {
  const struct {
    std::string field;
    std::optional<std::string> value;  // nullopt: left out of the form
    std::string title;
    std::string message;
  } rows[] = {
      {"servname", std::nullopt, "Server Name", "Please give a hostname for your server."},
      {"servname", "caf\xC3\xA9", "Server Name", "Non-ASCII characters are not accepted"},
      {"servname", "a\nb", "Server Name", "Non-ASCII characters are not accepted"},
      {"servport", std::nullopt, "Server Port", "Please give a port number to run on."},
      {"servport", "65536", "Server Port", "The port must be a number from 1 to 65535."},
      {"servid", std::nullopt, "Server Identifier", "Please give your server a short identifier."},
      {"servid", "\xC3\xA9t\xC3\xA9", "Server Identifier", "Non-ASCII characters are not accepted"},
      {"servid", "www", "Server Identifier",
       "The given server identifier is already in use.  Please pick another."},
      {"servuser", std::nullopt, "User to run as",
       "Please specify the user you wish to run your server as."},
      {"dns", std::nullopt, "DNS level",
       "Please choose how often you want hostname resolutions to take place."},
      {"dns", "sometimes", "DNS level", "The DNS level must be on, nolog or off."},
      {"docroot", std::nullopt, "Document Root",
       "Please specify a directory to contain your documents."},
      {"docroot", "/srv/a&b", "Document Root", "The characters &lt; &gt; &amp; and &quot; are not accepted."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field + "=" + row.value.value_or("(absent)"));
    std::vector<std::pair<std::string, std::string>> fields;
    // A row with nullopt drops its field, and any other row replaces the field's value. All other
    // fields keep their good values.
    for (const auto& field : goodForm("fresh")) {
      if (field.first != row.field) fields.push_back(field);
      else if (row.value) fields.emplace_back(field.first, *row.value);
    }
    RunResult r = post(formBody(fields));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Content-type: text/html")) << r.out;
    EXPECT_TRUE(contains(r.out, row.title)) << r.out;
    EXPECT_TRUE(contains(r.out, row.message)) << r.out;
  }
  // Every refusal must come before anything is created.
  EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
}

TEST_F(Install, MagicServerNameRedirectsToTheAdministrationIndex) {
  // This exact server name, sent alone, makes the program answer with nothing but a Location
  // header, and no instance is made.
  RunResult r = post(formBody({{"servname", "Zemxhq Zyg Xbcyko Zdni"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Location: http://127.0.0.1:8888/https-admserv/bin/index?fqmucklbfdjyk\n\n");
  EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
}

TEST_F(Install, SubmittedFormCreatesTheInstanceAndShowsTheResult) {
  RunResult r = post(formBody(goodForm("shop")));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Content-type: text/html\n\n<!DOCTYPE html>")) << r.out;
  EXPECT_TRUE(contains(r.out, "Created new server <b>web.example.com (https-shop)</b>, listening to "
                              "<b>port 18081</b>, and serving documents from the <b>" +
                                  root_ / "docs" + "</b> directory.<p>"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "<a href=\"/https-shop/bin/index\">Configure your new server...</a>\n"));
  // "nolog" resolves names for access control only: DNS on, access log by IP.
  EXPECT_TRUE(contains(readFile(root_ / "https-shop/config/tessel.conf"), "\nDNS on\n"));
  EXPECT_TRUE(contains(readFile(root_ / "https-shop/config/obj.conf"), "iponly=1"));
  // The Java home is taken from the JAVA_HOME variable of the CGI environment and written into
  // server.xml.
  EXPECT_TRUE(contains(readFile(root_ / "https-shop/config/server.xml"), "/usr/lib/jvm/default"));

  RunResult again = post(formBody(goodForm("shop")));
  // In form mode a reused identifier gives exit status 1, not the 254 of the command line.
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.out, "The given server identifier is already in use.  Please pick another."));
}

TEST_F(Install, RequestsAPageOfAnotherSiteMadeAreRefusedBeforeAnythingIsMade) {
  const std::string before = instances();
  const std::string body = formBody(goodForm("shop"));
  const struct {
    std::string method;
    std::map<std::string, std::string> headers;
    bool withServerUrl;
  } refused[] = {
      {"POST", {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_ORIGIN", "http://evil.test"}}, true},
      {"POST", {{"HTTP_SEC_FETCH_SITE", "same-site"}, {"HTTP_ORIGIN", "http://127.0.0.1:9000"}}, true},
      {"POST", {{"HTTP_ORIGIN", "http://127.0.0.1:9000"}}, true},
      {"POST", {{"HTTP_ORIGIN", "null"}}, true},
      // Without its own address the host cannot check any Origin.
      {"POST", {{"HTTP_ORIGIN", "http://127.0.0.1:8888"}}, false},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, true},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.method + " " + row.headers.begin()->first + "=" + row.headers.begin()->second);
    std::map<std::string, std::string> env = webEnv(row.method);
    // Removing SERVER_URL leaves the program nothing to compare an Origin with, so even the
    // matching Origin is refused.
    if (!row.withServerUrl) env.erase("SERVER_URL");
    if (row.method == "POST") env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (const auto& [name, value] : row.headers) env[name] = value;
    RunResult r = runProgram({program()}, env, row.method == "POST" ? body : "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.starts_with("Content-type: text/html;charset=UTF-8\n\n<html><head><title>"
                                  "Request refused</title>"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Nothing was changed.")) << r.out;
    EXPECT_EQ(instances(), before);
  }

  // The form's own page, and a tool that sends no such header, still work.
  RunResult own = post(body, {{"HTTP_SEC_FETCH_SITE", "same-origin"},
                              {"HTTP_ORIGIN", "http://127.0.0.1:8888"}});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_TRUE(fileExists(root_ / "https-shop/config/server.xml"));
  RunResult typed = showForm({{"HTTP_SEC_FETCH_SITE", "none"}});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(contains(typed.out, "name=\"servid\"")) << typed.out;
}

TEST_F(Install, UserInputIsEscapedInEveryPage) {
  // Accepted by the front end, refused by the creation, whose message names
  // the user: the error page must not turn it into markup.
  auto fields = goodForm("esc");
  // Index 3 is servuser. The value passes the form's checks, but creation then fails on the
  // unknown user, and that error page must escape it.
  fields[3].second = "no'body<i>";
  RunResult refused = post(formBody(fields));
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(contains(refused.out, "<i>")) << refused.out;

  fields = goodForm("esc");
  fields[3].second = "no'body";
  refused = post(formBody(fields));
  // The apostrophe appears as &#39; inside the error message.
  EXPECT_TRUE(contains(refused.out, "The server can&#39;t find user no&#39;body, please create it."))
      << refused.out;
  EXPECT_FALSE(fileExists(root_ / "https-esc"));

  fields = goodForm("esc2");
  // Index 5 is the document root, and the success page must show its apostrophe escaped.
  fields[5].second = root_ / "it's docs";
  RunResult created = post(formBody(fields));
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_TRUE(contains(created.out, "<b>" + root_ / "it&#39;s docs" + "</b>")) << created.out;

  // A SERVER_URL carrying a quote and markup: inside the help link's script it must appear as
  // \x27, \x3C and \x3E escapes, never as raw text.
  RunResult form = showForm({{"SERVER_URL", "http://x/'</script><b>"}});
  EXPECT_FALSE(contains(form.out, "<b>'")) << form.out;
  EXPECT_TRUE(contains(form.out, "hwin.location='http://x/\\x27\\x3C/script\\x3E\\x3Cb\\x3E"))
      << form.out;
}

TEST_F(Install, FailedCreationMovesOnlyItsOwnDirectoryAside) {
  // Without the template the creation stops after the instance directories
  // exist; a rerun once the template is back succeeds.
  std::string tmpl = root_ / "bin/https/install/misc/server.xml.template";
  std::string kept = readFile(tmpl);
  ASSERT_EQ(::unlink(tmpl.c_str()), 0);
  RunResult r = post(formBody(goodForm("half")));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "server.xml")) << r.out;
  // The failed directory is renamed to broken.https-half, and the existing instances stay where
  // they were.
  EXPECT_EQ(instances(), "broken.https-half\nhttps-admserv\nhttps-www\n");

  // A command-line failure is moved aside the same way, under its own name.
  RunResult cli = commandLine(goodOptions("half2"));
  EXPECT_EQ(cli.status, 1);
  EXPECT_EQ(instances(), "broken.https-half\nbroken.https-half2\nhttps-admserv\nhttps-www\n");

  writeFile(tmpl, kept);
  // The rerun with the same identifier succeeds, because the failed attempt left no https-half
  // behind.
  EXPECT_EQ(post(formBody(goodForm("half"))).status, 0);
  EXPECT_TRUE(fileExists(root_ / "https-half/config/server.xml"));
}

TEST_F(Install, LinkPlantedInAnExistingDocumentRootIsRefused) {
  std::string docs = root_ / "planted";
  ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
  writeFile(root_ / "decoy", "precious\n");
  const std::string decoy = fileState(root_ / "decoy");
  // robots.txt in the existing document root is a symlink to a file outside it, and install must
  // not write through it.
  ASSERT_EQ(::symlink((root_ / "decoy").c_str(), (docs + "/robots.txt").c_str()), 0);
  std::vector<std::string> args = goodOptions("planted");
  args[9] = docs;
  RunResult r = commandLine(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Cannot open file " + docs +
                                  "/robots.txt for writing (Too many levels of symbolic links)"))
      << r.err;
  EXPECT_EQ(fileState(root_ / "decoy"), decoy);
}

TEST_F(Install, PortWarningStartsTheResponseAndTheResultFollowsWithoutASecondHeader) {
  // BusyPort holds a port open for its lifetime, so install finds that port taken.
  BusyPort busy;
  auto fields = goodForm("warned");
  fields[1].second = busy.port();
  RunResult r = post(formBody(fields));
  ASSERT_EQ(r.status, 0) << r.out;
  // The warning is written first, under the single header.
  EXPECT_TRUE(r.out.starts_with("Content-type: text/html;charset=UTF-8\n\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Port " + busy.port() + " is already in use.")) << r.out;
  // The search starts at position 1 and must find no second header, even though the success page
  // follows the warning.
  EXPECT_EQ(r.out.find("Content-type", 1), std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out, "(https-warned)</b>"));
}

}  // namespace
