// startall as the administration server runs it: real instances made by
// coresetup and install, started through their own start scripts (which run
// the stand-in daemon), with token passwords checked against a certificate
// database made by NSS's certutil.

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// The exact header block startall prints first; the GET tests compare whole outputs with it, so in
// those modes nothing may follow the headers.
const char kHeaders[] = "Pragma: no-cache\nCache-Control: no-cache\nContent-type: text/html\n\n";
// Opening markup of the error box; tests append the message text, so one check pins both the box
// and its wording.
const char kErrorHead[] =
    "<dl><dt><FONT FACE=\"PrimaSans BT, Verdana, sans-serif\" SIZE=\"3\" color=#AA0000>Error</FONT>"
    "<dd>";
// Internal token password given to certutil; request bodies send it form-encoded as "t0ken+pw",
// and the tests check that its plain form never shows up in output or files.
const char kTokenPassword[] = "t0ken pw";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh server root with the core installed and the instance https-www on
// wwwPort_; every instance added is recorded in instances_ so TearDown can stop it.
class Startall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Picked before installCore so the www instance is configured with this port.
    wwwPort_ = freeLoopbackPort();
    RunResult r = installCore(root_.path(), wwwPort_);
    ASSERT_EQ(r.status, 0) << r.err;
    // installCore creates https-www itself, so it is recorded here by name rather than through
    // addInstance.
    instances_.push_back("https-www");
  }

  void TearDown() override {
    // Runs each instance's own stop script, started or not; the result is not checked.
    for (const std::string& id : instances_) runProgram({root_ / (id + "/stop")});
  }

  // Creates the instance https-<id> listening on `port`.
  void addInstance(const std::string& id, int port) {
    RunResult r = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "h.example.com", "-p",
                              std::to_string(port), "-i", id, "-u", "nobody", "-d", root_ / "docs",
                              "-J", "/usr/lib/jvm/default"},
                             {{"OVQS_SERVER_HOME", root_.path()}});
    // A fatal assertion here only leaves this helper, so on failure the instance is not recorded
    // and the test goes on.
    ASSERT_EQ(r.status, 0) << r.err;
    instances_.push_back("https-" + id);
  }

  // Turns security on for an instance and gives the server root a
  // certificate database whose internal token has kTokenPassword.
  void requireTokenPassword(const std::string& instance) {
    std::string conf = root_ / (instance + "/config/tessel.conf");
    std::string text = readFile(conf);
    // The search includes the newlines before and after, so the directive must stand on a line of
    // its own; 14 is the length of "\nSecurity off\n".
    size_t at = text.find("\nSecurity off\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "\nSecurity on\n");
    writeFile(conf, text);
    // The certificate database lives under the server root and is shared by all instances, so a
    // second call only switches security on and every instance gets the same password.
    if (fileExists(root_ / "alias/cert9.db")) return;
    // The password file exists only for certutil's -f and is removed afterwards, so the grep in
    // the token test finds nothing under setup.
    writeFile(root_ / "setup/pw.txt", std::string(kTokenPassword) + "\n");
    RunResult r = runProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + root_ / "alias", "-f",
                              root_ / "setup/pw.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::unlink((root_ / "setup/pw.txt").c_str()), 0);
  }

  // Runs startall as the administration server would, with the body on standard input;
  // CONTENT_LENGTH is set only for POST, and `extra` is applied last so it can override the
  // defaults, e.g. SCRIPT_NAME.
  RunResult request(const std::string& method, const std::string& body = "",
                    const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"REQUEST_METHOD", method},
                                              {"TARNIC_ROOT", root_.path()},
                                              {"SCRIPT_NAME", "/https-admserv/bin/startall"}};
    if (method == "POST") env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (const auto& [name, value] : extra) env[name] = value;
    return runProgram({root_ / "bin/https/httpadmin/bin/startall"}, env, body);
  }

  // Loose check: true when the reply holds "200" anywhere.
  bool answers(int port) { return contains(httpGet(port, "/"), "200"); }

  ServerRoot root_;
  int wwwPort_ = 0;
  std::vector<std::string> instances_;
};

TEST_F(Startall, OneServerStartsAndServesItsDocuments) {
  RunResult r = request("POST");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(std::string(kHeaders) + "<!DOCTYPE html>")) << r.out;
  EXPECT_TRUE(contains(r.out, "<dl><dt><B>Success!</B><dd>The server https-www has started "
                              "up.</dl>\n<h2>Success</h2><p>The server has started up.</p>\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "</body>\n</html>\n"));
  std::string answer = httpGet(wwwPort_, "/");
  // The page served must end with the document root's index file.
  EXPECT_TRUE(answer.ends_with(readFile(root_ / "docs/index.html"))) << answer;
}

// Rows run in order against the same instance, so it stays down until the last row; a body with
// the right password under another field name (b) counts as missing, not as wrong.
TEST_F(Startall, TokenPasswordsAreCheckedBeforeTheServerStarts) {
  requireTokenPassword("https-www");
  const struct {
    std::string body;
    int status;
    std::string page;
  } rows[] = {
      {"", 1, "<h2>Password missing</h2><p>Please provide password for NSS Certificate DB</p>"},
      {"b=t0ken+pw", 1, "<h2>Password missing</h2><p>Please provide password for NSS Certificate DB</p>"},
      {"a=wrong", 1, "<h2>Password did not match</h2><p>Please check password for NSS Certificate DB</p>"},
      {"a=t0ken+pw", 0, "<dd>The server https-www has started up.</dl>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    RunResult r = request("POST", row.body);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(contains(r.out, row.page)) << r.out;
    EXPECT_EQ(answers(wwwPort_), row.status == 0);
    // The password must not be echoed on either output stream.
    EXPECT_FALSE(contains(r.out + r.err, kTokenPassword));
  }
  // Searches the instance tree and setup for the plain password; empty output means no file kept
  // it.
  RunResult logs = runProgram({"/bin/grep", "-rF", kTokenPassword, root_ / "https-www", root_ / "setup"});
  EXPECT_EQ(logs.out, "");
}

// One a= field unlocks both instances because they share one certificate database and password.
TEST_F(Startall, ServersThatNeedPasswordsEachGetThemFromTheSameVariables) {
  int shopPort = freeLoopbackPort();
  addInstance("shop", shopPort);
  requireTokenPassword("https-www");
  requireTokenPassword("https-shop");
  RunResult r = request("POST", "a=t0ken+pw");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "All servers started successfully.</dl>\n<h2>Success</h2><p>All "
                              "servers started.</p>"))
      << r.out;
  EXPECT_TRUE(answers(shopPort));
  EXPECT_TRUE(answers(wwwPort_));
}

TEST_F(Startall, SummaryCountsTheServersThatFailed) {
  // Instances given these ports are expected to fail to start.
  BusyPort busy[3];
  addInstance("a", busy[0].number());
  addInstance("b", freeLoopbackPort());
  RunResult one = request("POST");
  // A failed instance is reported in the page, yet startall still exits with 0.
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(contains(one.out, "<h2>Warning: https-a</h2><p>This server failed to start "
                                "correctly.</p>\n"))
      << one.out;
  EXPECT_TRUE(contains(one.out, std::string(kErrorHead) +
                                    "An error occurred during startup.<dd>Some servers were not "
                                    "started successfully.</dl>\n"))
      << one.out;
  EXPECT_TRUE(answers(wwwPort_));

  // With a, c and d failing the summary switches from "An error" to a count of 3; www and b are
  // still running from the first request.
  addInstance("c", busy[1].number());
  addInstance("d", busy[2].number());
  RunResult three = request("POST");
  EXPECT_TRUE(contains(three.out, std::string(kErrorHead) +
                                      "3 errors occurred during startup.<dd>Some servers were not "
                                      "started successfully.</dl>\n"))
      << three.out;
}

TEST_F(Startall, InstanceThatIsNotWholeIsNotStartedAndItsMissingPartIsNamed) {
  const int halfPort = freeLoopbackPort();
  addInstance("half", halfPort);
  // A tree without tessel.conf is in no server list, and is named all the same.
  const struct {
    std::string part;
    bool isRemoved;
    std::string missing;
  } rows[] = {{"config/server.xml", false, "config/server.xml is empty"},
              {"conf_bk/backups.conf", false, "conf_bk/backups.conf is empty"},
              {"config/tessel.conf", true, "config/tessel.conf is missing"},
              {"rotate", true, "rotate is missing"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.part);
    const std::string path = root_ / ("https-half/" + row.part);
    // Read before the change so the part can be put back afterwards.
    const std::string kept = readFile(path);
    if (row.isRemoved) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      writeFile(path, "");
    }
    RunResult r = request("POST");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "<h2>Warning: https-half</h2><p>This server is not complete (" +
                                    row.missing + ") and was not started.</p>\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, std::string(kErrorHead) +
                                    "An error occurred during startup.<dd>Some servers were not "
                                    "started successfully.</dl>\n"))
        << r.out;
    EXPECT_TRUE(answers(wwwPort_));
    EXPECT_FALSE(answers(halfPort));
    // Puts the part back (recreating it if removed) so each row tests exactly one spoiled part.
    writeFile(path, kept);
  }
}

TEST_F(Startall, StartThatReportsSuccessWithoutARunningServerIsAnError) {
  // The start script exits 0 without launching anything, so startall must check that the server
  // actually runs rather than trust the exit code.
  writeFile(root_ / "https-www/start", "#!/bin/sh\nexit 0\n");
  RunResult r = request("POST");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, std::string(kErrorHead) +
                                  "An error occurred during startup.<dd>The server https-www was "
                                  "not started.</dl>\n"))
      << r.out;
}

TEST_F(Startall, StatusReportModeReportsEachServerWithoutTheTemplate) {
  BusyPort busy;
  addInstance("late", busy.number());
  // QUERY_STRING=status selects the report mode: no page template, a hint per failed server and a
  // closing script block.
  RunResult r = request("GET", "", {{"QUERY_STRING", "status"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.out, "<h1>")) << r.out;
  EXPECT_TRUE(contains(r.out, "<h2>Warning: https-late</h2><p>This server failed to start "
                              "correctly.  Try starting the server from its Start/Stop form to "
                              "see details of the error.</p>\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "<SCRIPT language=JavaScript>\nSuccess! \nThe server https-www has started up.\n</SCRIPT>\n"))
      << r.out;
}

TEST_F(Startall, PlainGetStartsEverythingAndARequestCanNameOneServer) {
  int otherPort = freeLoopbackPort();
  addInstance("other", otherPort);
  // A SCRIPT_NAME naming https-other restricts the start to that instance, leaving www down until
  // the plain GET below.
  RunResult named = request("GET", "", {{"SCRIPT_NAME", "/https-other/bin/startall"}});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, kHeaders);
  EXPECT_TRUE(answers(otherPort));
  EXPECT_FALSE(answers(wwwPort_));

  RunResult all = request("GET");
  EXPECT_EQ(all.out, kHeaders);
  EXPECT_TRUE(answers(wwwPort_));
}

TEST_F(Startall, InteractiveGetStartsOnlyTheFirstServer) {
  int otherPort = freeLoopbackPort();
  addInstance("other", otherPort);
  RunResult r = request("GET", "", {{"HTTP_OV_INTERACTIVE", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeaders);
  // Order is by instance name: "https-other" sorts before "https-www".
  EXPECT_TRUE(answers(otherPort));  // https-other comes first by name
  EXPECT_FALSE(answers(wwwPort_));
}

TEST_F(Startall, WithoutARequestMethodItStartsEverythingLikeAGet) {
  // Only TARNIC_ROOT is set, so no method, body or script name reaches startall.
  RunResult r = runProgram({root_ / "bin/https/httpadmin/bin/startall"},
                           {{"TARNIC_ROOT", root_.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeaders);
  EXPECT_TRUE(answers(wwwPort_));
}

// Refused: any GET whose Sec-Fetch-Site is cross-site or same-site, even in interactive or status
// mode, and any POST whose Origin differs from SERVER_URL, is "null", or comes without SERVER_URL.
TEST_F(Startall, RequestsAPageOfAnotherSiteMadeStartNothing) {
  const std::string self = "http://127.0.0.1:8081";
  const struct {
    std::string method;
    std::map<std::string, std::string> headers;
  } refused[] = {
      // An <img> of another page: a plain GET that would start everything.
      {"GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"SERVER_URL", self}}},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "same-site"}, {"SERVER_URL", self}}},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_OV_INTERACTIVE", "1"}}},
      {"GET", {{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"QUERY_STRING", "status"}}},
      {"POST", {{"HTTP_ORIGIN", "http://127.0.0.1:9000"}, {"SERVER_URL", self}}},
      {"POST", {{"HTTP_ORIGIN", "null"}, {"SERVER_URL", self}}},
      {"POST", {{"HTTP_ORIGIN", self}}},
  };
  for (const auto& row : refused) {
    // The trace shows the row's first header in map order, which is alphabetical and not always
    // the one that decides.
    SCOPED_TRACE(row.method + " " + row.headers.begin()->first + "=" + row.headers.begin()->second);
    RunResult r = request(row.method, "", row.headers);
    EXPECT_EQ(r.status, 1) << r.err;
    // The refusal page carries its own Content-type with a charset instead of kHeaders.
    EXPECT_TRUE(r.out.starts_with("Content-type: text/html;charset=UTF-8\n\n<html><head><title>"
                                  "Request refused</title>"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "was refused")) << r.out;
    EXPECT_FALSE(answers(wwwPort_));
  }
  // No pid file means no instance was launched by any refused row.
  EXPECT_FALSE(fileExists(root_ / "https-www/logs/pid"));

  // Same-origin fetch site and an Origin equal to SERVER_URL are accepted.
  RunResult own = request("POST", "", {{"HTTP_SEC_FETCH_SITE", "same-origin"},
                                       {"HTTP_ORIGIN", self},
                                       {"SERVER_URL", self}});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(contains(own.out, "The server https-www has started up.")) << own.out;
  EXPECT_TRUE(answers(wwwPort_));
}

}  // namespace
