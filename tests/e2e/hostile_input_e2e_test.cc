// Hostile values for install (command line and form) and startall: each row
// has one exact outcome, nothing is made outside the server root, no command
// hidden in a value runs, and the instances that were there stay as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// Each message constant is matched in two ways: command-line rows compare it exactly as one line
// of the error stream, after a field title, and form rows look for it as a substring of the HTML
// page.
const char kControl[] = "Line breaks and other control characters are not accepted.";
const char kMarkup[] = "The characters < > & and \" are not accepted.";
const char kPort[] = "The port must be a number from 1 to 65535.";
const char kBadId[] = "Invalid character(s) in server id";
// The startall tests set this as the certificate database password, and every row checks that it
// never shows up in the page or the error stream.
const char kTokenPassword[] = "t0ken pw";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Bytes in [A-Za-z0-9._/-] pass through unchanged, and every other byte becomes '%' plus two
// uppercase hex digits, so a space becomes %20 and a newline %0A. A space is never sent as '+', so
// the program must decode %20 itself.
std::string urlEncoded(const std::string& value) {
  std::string encoded;
  // Reading the bytes as unsigned char keeps isalnum defined for bytes at or above 0x80, and makes
  // %02X print exactly two digits for them instead of a sign-extended value.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      // Four bytes hold '%', two hex digits and the terminating NUL.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// Pairs are joined in the given order with '&' between them. Names are copied as they are, so only
// names that need no encoding may be passed.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=' + urlEncoded(value);
  }
  return body;
}

// Gives the form that a document root with quotes or apostrophes should take inside server.xml, so
// rows can look for the escaped text and not the raw value. The apostrophe is escaped too, so the
// result only matches a writer that escapes all five characters.
std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Runs a CGI program with its standard input read from `bodyFile`, so bodies
// larger than a pipe can hold, or ones the program never reads, cannot stall
// or break the test.
RunResult runCgi(const std::string& program, const std::map<std::string, std::string>& env,
                 const std::string& bodyFile) {
  // Under sh -c, "$0" is the program and "$1" the body file, and the quoting keeps paths with
  // spaces as one word. Because of exec, the exit status is the CGI program's own and not the
  // shell's.
  return runProgram({"/bin/sh", "-c", "exec \"$0\" <\"$1\"", program, bodyFile}, env);
}

// A server root with https-admserv and https-www made by coresetup, plus a
// directory outside it where injected commands would leave their marks.
class HostileBase : public ::testing::Test {
 protected:
  // The port is chosen before coresetup runs, so https-www is configured to listen on wwwPort_.
  // The startall tests probe that port to see whether a row started the server.
  void SetUp() override {
    wwwPort_ = freeLoopbackPort();
    RunResult r = installCore(root_.path(), wwwPort_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The marker name is built from the last component of the outside directory, so each run gets
    // its own name. For example, an outside path ending in /abc12 gives /tmp/abc12-escaped. The
    // traversal rows aim their identifiers at this file.
    tmpName_ = "/tmp/" + outside_.path().substr(outside_.path().rfind('/') + 1) + "-escaped";
    // The baseline is taken after setup has finished, so every later comparison sees only what the
    // rows themselves changed.
    before_ = snapshot();
  }

  // Every entry of the existing instances with size, mtime and mode.
  std::string snapshot() {
    // find prints each path with its size, its mtime in fractional seconds and its octal mode.
    // sort makes the order stable, so plain string equality shows that any file was added,
    // removed, rewritten or had its mode changed.
    return runProgram({"/bin/sh", "-c",
                       "cd \"$0\" && find https-admserv https-www -printf '%p %s %T@ %m\\n' | sort",
                       root_.path()})
        .out;
  }
  std::string instances() {
    // LC_ALL=C makes ls sort by bytes, and CommandLineValues relies on that order. broken.* also
    // lists directories that a failed creation moved aside. The 2>/dev/null hides the complaint
    // about a pattern that matches nothing.
    return runProgram({"/bin/sh", "-c", "cd \"$0\" && LC_ALL=C ls -d https-* broken.* 2>/dev/null",
                       root_.path()})
        .out;
  }
  // Nothing appeared outside the server root and the old instances are untouched.
  void expectContained() {
    // Every injected touch targets a file in this directory, so any entry here means a hidden
    // command ran.
    EXPECT_EQ(runProgram({"/bin/ls", "-A", outside_.path()}).out, "");
    EXPECT_FALSE(fileExists(tmpName_)) << tmpName_;
    // This is the file beside the server root that the "../../../escaped" identifier rows would
    // create if the identifier reached the filesystem unchecked.
    EXPECT_FALSE(fileExists(root_.path() + "/../escaped"));
    EXPECT_EQ(snapshot(), before_);
  }
  // Removes what a row created, so the next row starts from the same root.
  void removeNew() {
    // The loop deletes every https-* and broken.* entry except the two made in SetUp. A pattern
    // that matches nothing reaches rm -rf as a literal name, which -f tolerates, and the final
    // true fixes the status at 0. The ASSERT stops the test rather than let later rows see
    // leftovers.
    ASSERT_EQ(runProgram({"/bin/sh", "-c",
                          "cd \"$0\" && for d in https-* broken.*; do case \"$d\" in "
                          "https-admserv|https-www) ;; *) rm -rf -- \"$d\" ;; esac; done; true",
                          root_.path()})
                  .status,
              0);
  }
  // Rows embed a touch of this path in their values, so the file exists only if some shell ran the
  // value as a command.
  std::string mark(const std::string& name) const { return outside_ / name; }

  ServerRoot root_;
  TempDir outside_;
  std::string tmpName_;
  std::string before_;
  int wwwPort_ = 0;
};

class HostileInstall : public HostileBase {
 protected:
  // The same binary serves both the command-line mode and the CGI form mode, depending on its
  // environment.
  std::string program() const { return root_ / "bin/https/httpadmin/bin/install"; }

  RunResult commandLine(const std::vector<std::string>& options) {
    std::vector<std::string> argv = options;
    argv.insert(argv.begin(), program());
    return runProgram(argv, {{"OVQS_SERVER_HOME", root_.path()}});
  }

  RunResult post(const std::string& body, const std::string& contentLength) {
    // The body file lives in the outside directory and is unlinked right after the run. Without
    // that step, expectContained would find it and report an escape.
    writeFile(outside_ / "body", body);
    std::map<std::string, std::string> env = {{"REQUEST_METHOD", "POST"},
                                              {"TARNIC_ROOT", root_.path()},
                                              {"SERVER_URL", "http://127.0.0.1:8888"},
                                              {"SCRIPT_NAME", "/https-admserv/bin/install"},
                                              {"JAVA_HOME", "/usr/lib/jvm/default"},
                                              {"CONTENT_LENGTH", contentLength}};
    RunResult r = runCgi(program(), env, outside_ / "body");
    ::unlink((outside_ / "body").c_str());
    return r;
  }
  // This overload sends the true body length. The two-argument form lets
  // FormDataLengthAndDuplicates send a CONTENT_LENGTH that disagrees with the body.
  RunResult post(const std::string& body) { return post(body, std::to_string(body.size())); }
};

// One hostile value in one field; `created` names the instance the run
// makes (empty: none), `inServerXml` what its server.xml then holds.
struct Row {
  // This index is the position in the option list (command line) or the field list (form) whose
  // value the row replaces.
  int field;
  std::string value;
  // This is the expected exit status: 0 for a created instance, 1 for a refused value.
  int status;
  // command line: the whole error stream (for a made instance, the warnings
  // before its summary); form: part of the page
  std::string message;
  std::string created;
  // The test only checks that server.xml contains this text as a substring, so an escaped or
  // partial form of the value is enough.
  std::string inServerXml;
};

TEST_F(HostileInstall, CommandLineValues) {
  // Positions of the values in the option list below.
  enum { kName = 1, kPortValue = 3, kId = 5, kUser = 7, kDocs = 9, kJava = 11 };
  // A 100 KiB server name: the command line has no form size limit, so the row expects it to be
  // accepted and written whole into server.xml.
  const std::string big(100 * 1024, 'a');
  const std::string docs = root_ / "it's my \"docs\"";
  // This value holds $(...) and backticks but none of < > & ", so it passes validation. The row
  // expects an instance to be made and neither m6 nor m7 to appear.
  const std::string quotedDocs = root_ / "d $(touch " + mark("m6") + ")`touch " + mark("m7") + "`";
  // In the kJava row that names a missing directory, status 0 and a non-empty message together
  // mean the program only warns before its summary and still creates the instance.
  const Row rows[] = {
      {kId, "a;touch " + mark("m1"), 1, "System error: " + std::string(kBadId) + "\n", "", ""},
      {kId, "$(touch " + mark("m2") + ")", 1, "System error: " + std::string(kBadId) + "\n", "", ""},
      {kId, "`touch " + mark("m3") + "`", 1, "System error: " + std::string(kBadId) + "\n", "", ""},
      {kId, "../../../escaped", 1, "System error: " + std::string(kBadId) + "\n", "", ""},
      {kId, "../../../../../../../../.." + tmpName_, 1, "System error: " + std::string(kBadId) + "\n", "", ""},
      {kId, "a\nb", 1, "Server Identifier: " + std::string(kControl) + "\n", "", ""},
      {kId, "a\"b", 1, "Server Identifier: " + std::string(kMarkup) + "\n", "", ""},
      {kId, "", 1, "Server Identifier: Please give your server a short identifier.\n", "", ""},
      {kId, "\xC3\xA9t\xC3\xA9", 0, "", "https-\xC3\xA9t\xC3\xA9", "https-\xC3\xA9t\xC3\xA9"},
      {kName, "h;touch " + mark("m4"), 0, "", "https-new", "h;touch " + mark("m4")},
      {kName, "x\ry", 1, "Server Name: " + std::string(kControl) + "\n", "", ""},
      {kName, "x\x01y", 1, "Server Name: " + std::string(kControl) + "\n", "", ""},
      {kName, "<b>x</b>", 1, "Server Name: " + std::string(kMarkup) + "\n", "", ""},
      {kName, "caf\xC3\xA9.example.com", 0, "", "https-new", "caf\xC3\xA9.example.com"},
      {kName, "", 0, "", "https-new", "servername=\"\""},
      {kName, big, 0, "", "https-new", big},
      {kPortValue, "0", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kPortValue, "65536", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kPortValue, "-1", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kPortValue, "80abc", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kPortValue, "", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kPortValue, "18080\n", 1, "Server Port: " + std::string(kPort) + "\n", "", ""},
      {kUser, "$(touch " + mark("m5") + ")", 1,
       "System error: The server can't find user $(touch " + mark("m5") + "), please create it.\n", "", ""},
      {kUser, "nobody\tx", 1, "User to run as: " + std::string(kControl) + "\n", "", ""},
      {kUser, "", 1, "System error: The server can't find user , please create it.\n", "", ""},
      {kDocs, docs, 1, "Document Root: " + std::string(kMarkup) + "\n", "", ""},
      {kDocs, root_ / "it's my docs", 0, "", "https-new", xmlEscaped(root_ / "it's my docs")},
      {kDocs, quotedDocs, 0, "", "https-new", xmlEscaped(quotedDocs)},
      {kDocs, "docs", 1, "System error: Document root must be an absolute path.\n", "", ""},
      {kDocs, "", 1, "System error: Document root must be an absolute path.\n", "", ""},
      {kDocs, "/d\x7f", 1, "Document Root: " + std::string(kControl) + "\n", "", ""},
      {kJava, "/j;touch " + mark("m8"), 0, "Java Home: Java home /j;touch " + mark("m8") + " does not exist.\n",
       "https-new", "/j;touch " + mark("m8")},
      {kJava, "/j\nx", 1, "Java Home: " + std::string(kControl) + "\n", "", ""},
      {kJava, "/j&x", 1, "Java Home: " + std::string(kMarkup) + "\n", "", ""},
  };
  // A Java home that exists: only a row that names a missing one is warned.
  ASSERT_EQ(::mkdir((root_ / "jdk").c_str(), 0755), 0);
  // Each row starts from the same root, because removeNew at the end of the loop deletes whatever
  // the previous row made.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.field) + ": " + row.value.substr(0, 80));
    // The values sit at odd positions, after their flags, which matches the enum, so
    // options[row.field] always replaces a value and never a flag.
    std::vector<std::string> options = {"-s", "new.example.com",    "-p", "18080",
                                        "-i", "new",                "-u", "nobody",
                                        "-d", root_ / "docs",       "-J", root_ / "jdk"};
    options[row.field] = row.value;
    RunResult r = commandLine(options);
    EXPECT_EQ(r.status, row.status) << r.err.substr(0, 300);
    if (row.status == 0) {
      const std::string id = row.created;
      // On success the error stream holds any warnings first and then the summary, built from the
      // options that were actually sent. For the empty-name row this gives "Created new Server
      // (https-new)".
      EXPECT_EQ(r.err, row.message + "Created new Server " + options[kName] + " (" + id + "), \nlistening to port " +
                           options[kPortValue] + " \n and serving documents from " +
                           options[kDocs] + " directory.\n");
    } else {
      EXPECT_EQ(r.err, row.message);
    }
    EXPECT_EQ(r.out, "");
    if (row.created.empty()) {
      EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
    } else {
      EXPECT_EQ(instances(), row.created < "https-www"
                                 ? "https-admserv\n" + row.created + "\nhttps-www\n"
                                 : "https-admserv\nhttps-www\n" + row.created + "\n");
      EXPECT_TRUE(contains(readFile(root_ / (row.created + "/config/server.xml")), row.inServerXml));
    }
    // Containment is checked after every row, including successful ones, because an accepted value
    // may still hide a command.
    expectContained();
    removeNew();
  }
}

TEST_F(HostileInstall, FormValues) {
  // These positions index the field vector built in the loop; unlike the command-line enum they
  // count pairs, not argv entries.
  enum { kName = 0, kPortValue = 1, kId = 2, kUser = 3, kDns = 4, kDocs = 5 };
  const std::string big(60 * 1024, 'a');  // fits the form limit; 100 KB rows are below
  // An apostrophe and $(...) contain none of the refused markup characters, so the form accepts
  // this document root, and f6 must not appear.
  const std::string docs = root_ / "it's my docs $(touch " + mark("f6") + ")";
  // The form reports a newline or an escape sequence as non-ASCII rather than as a control
  // character, unlike the command line. Its markup message is itself HTML-escaped, because it is
  // matched inside the page.
  const Row rows[] = {
      {kId, "a;touch " + mark("f1"), 1, kBadId, "", ""},
      {kId, "$(touch " + mark("f2") + ")", 1, kBadId, "", ""},
      {kId, "`touch " + mark("f3") + "`", 1, kBadId, "", ""},
      {kId, "../../../escaped", 1, kBadId, "", ""},
      {kId, "../../../../../../../../.." + tmpName_, 1, kBadId, "", ""},
      {kId, "a\nb", 1, "Non-ASCII characters are not accepted", "", ""},
      {kId, "a<b", 1, "The characters &lt; &gt; &amp; and &quot; are not accepted.", "", ""},
      {kId, "\xC3\xA9t\xC3\xA9", 1, "Non-ASCII characters are not accepted", "", ""},
      {kId, "", 1, "Please give your server a short identifier.", "", ""},
      {kId, big, 1, "File name too long", "", ""},
      {kName, "h;touch " + mark("f4"), 0, "", "https-new", "h;touch " + mark("f4")},
      {kName, "x\x1b[2Jy", 1, "Non-ASCII characters are not accepted", "", ""},
      {kName, "", 0, "", "https-new", "servername=\"\""},
      {kName, big, 0, "", "https-new", big},
      {kPortValue, "0", 1, kPort, "", ""},
      {kPortValue, "65536", 1, kPort, "", ""},
      {kPortValue, "-1", 1, kPort, "", ""},
      {kPortValue, "80abc", 1, kPort, "", ""},
      {kUser, "$(touch " + mark("f5") + ")", 1,
       "The server can&#39;t find user $(touch " + mark("f5") + "), please create it.", "", ""},
      {kUser, "nobody\r", 1, kControl, "", ""},
      {kDns, "off\n", 1, "The DNS level must be on, nolog or off.", "", ""},
      {kDns, "", 1, "The DNS level must be on, nolog or off.", "", ""},
      {kDocs, docs, 0, "", "https-new", xmlEscaped(docs)},
      {kDocs, "/d\x01", 1, kControl, "", ""},
      {kDocs, "", 1, "Document root must be an absolute path.", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.field) + ": " + row.value.substr(0, 80));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"servname", "web.example.com"}, {"servport", "18081"}, {"servid", "new"},
        {"servuser", "nobody"},          {"dns", "off"},        {"docroot", root_ / "docs"}};
    // Only the value changes; the field names and their order stay as in the well-formed form.
    fields[row.field].second = row.value;
    RunResult r = post(formBody(fields));
    EXPECT_EQ(r.status, row.status) << r.out.substr(0, 600);
    // Every response, refused or not, must start with its CGI header, so a failure never produces
    // a broken page.
    EXPECT_TRUE(r.out.starts_with("Content-type: text/html")) << r.out.substr(0, 300);
    if (row.status == 0) {
      EXPECT_TRUE(contains(r.out, "(https-new)</b>")) << r.out.substr(0, 600);
    } else {
      EXPECT_TRUE(contains(r.out, row.message)) << r.out.substr(0, 600);
    }
    if (row.created.empty()) {
      EXPECT_EQ(instances(), "https-admserv\nhttps-www\n");
    } else {
      EXPECT_EQ(instances(), "https-admserv\n" + row.created + "\nhttps-www\n");
      EXPECT_TRUE(contains(readFile(root_ / (row.created + "/config/server.xml")), row.inServerXml));
    }
    expectContained();
    removeNew();
  }
}

TEST_F(HostileInstall, FormDataLengthAndDuplicates) {
  const std::string good = formBody({{"servname", "web.example.com"}, {"servport", "18081"},
                                     {"servid", "new"}, {"servuser", "nobody"}, {"dns", "off"},
                                     {"docroot", root_ / "docs"}});
  // A body of exactly 64 KiB: the good form padded with a variable nobody reads.
  std::string full = good + "&pad=";
  // The padding makes the body exactly 65536 bytes. If good plus "&pad=" is N bytes, 65536 - N 'x'
  // characters are appended. over adds one more byte to reach 65537, the smallest size that is
  // refused.
  full += std::string(64 * 1024 - full.size(), 'x');
  const std::string over = full + "x";
  const struct {
    std::string body;
    std::string contentLength;
    int status;
    std::string message;
    std::string created;
  } rows[] = {
      {good, std::to_string(good.size() + 10), 1,
       "The form data ended after " + std::to_string(good.size()) + " of " +
           std::to_string(good.size() + 10) + " bytes.", ""},
      {good, "1000000000000000000000000000000", 1, "The form data is larger than 65536 bytes.", ""},
      {good, "-5", 1, "CONTENT_LENGTH is missing or not a number.", ""},
      {good, "", 1, "CONTENT_LENGTH is missing or not a number.", ""},
      {good, " 12", 1, "CONTENT_LENGTH is missing or not a number.", ""},
      {over, std::to_string(over.size()), 1, "The form data is larger than 65536 bytes.", ""},
      {good + "&servname=" + std::string(100 * 1024, 'a'), "102400", 1,
       "The form data is larger than 65536 bytes.", ""},
      {full, std::to_string(full.size()), 0, "(https-new)</b>", "https-new"},
      // A shorter length cuts the body: only what it covers counts.
      {good + "&servid=late", std::to_string(good.size()), 0, "(https-new)</b>", "https-new"},
      {"servid=first&" + good + "&servid=last", "", 1, "", "https-first"},
  };
  // The duplicate-variable row leaves its length empty in the table; the true size is filled in
  // here. Its outcome is checked in a separate branch, so the row's status and message fields are
  // not used.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contentLength + " / " + row.body.substr(0, 60));
    std::string length = row.contentLength;
    if (row.body.starts_with("servid=first")) length = std::to_string(row.body.size());
    RunResult r = post(row.body, length);
    if (row.body.starts_with("servid=first")) {
      // The first of several variables with one name wins.
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 600);
      EXPECT_TRUE(contains(r.out, "(https-first)</b>")) << r.out.substr(0, 600);
    } else {
      EXPECT_EQ(r.status, row.status) << r.out.substr(0, 600);
      EXPECT_TRUE(contains(r.out, row.message)) << r.out.substr(0, 600);
    }
    EXPECT_EQ(instances(), row.created.empty() ? "https-admserv\nhttps-www\n"
                                               : "https-admserv\n" + row.created + "\nhttps-www\n");
    expectContained();
    removeNew();
  }
}

class HostileStartall : public HostileBase {
 protected:
  // Runs the stop script of each instance that has one, so a server started by a row does not
  // outlive it. stopAll calls this same code between rows.
  void TearDown() override {
    for (const char* id : {"https-www", "https-other"}) {
      if (fileExists(root_ / (std::string(id) + "/stop"))) runProgram({root_ / (std::string(id) + "/stop")});
    }
  }

  void requireTokenPassword() {
    // Turns security on in the www instance, so that startall must be given the token password
    // before it can start it.
    std::string conf = root_ / "https-www/config/tessel.conf";
    std::string text = readFile(conf);
    size_t at = text.find("\nSecurity off\n");
    ASSERT_NE(at, std::string::npos);
    // The length 14 covers "\nSecurity off\n": one newline, eight letters, a space, "off" and a
    // second newline.
    text.replace(at, 14, "\nSecurity on\n");
    writeFile(conf, text);
    writeFile(outside_ / "pw.txt", std::string(kTokenPassword) + "\n");
    // certutil -N creates the certificate database in the root's alias directory, and the sql:
    // prefix selects the SQLite format. -f reads the password from the file written just before.
    RunResult r = runProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + root_ / "alias", "-f",
                              outside_ / "pw.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The password file is removed at once, because later checks require the outside directory to
    // be empty.
    ASSERT_EQ(::unlink((outside_ / "pw.txt").c_str()), 0);
    // Both the configuration and the database changed, so the baseline is taken again after them.
    before_ = snapshot();
  }

  RunResult request(const std::string& method, const std::string& body,
                    const std::string& scriptName = "/https-admserv/bin/startall") {
    writeFile(outside_ / "body", body);
    std::map<std::string, std::string> env = {{"REQUEST_METHOD", method},
                                              {"TARNIC_ROOT", root_.path()},
                                              {"SCRIPT_NAME", scriptName},
                                              {"CONTENT_LENGTH", std::to_string(body.size())}};
    RunResult r = runCgi(root_ / "bin/https/httpadmin/bin/startall", env, outside_ / "body");
    ::unlink((outside_ / "body").c_str());
    return r;
  }

  // A server counts as up when its answer to GET / contains "200" anywhere.
  bool answers(int port) { return contains(httpGet(port, "/"), "200"); }
  void stopAll() { TearDown(); }
};

TEST_F(HostileStartall, TokenPasswordVariables) {
  requireTokenPassword();
  const std::string missing =
      "<h2>Password missing</h2><p>Please provide password for NSS Certificate DB</p>";
  const std::string wrong =
      "<h2>Password did not match</h2><p>Please check password for NSS Certificate DB</p>";
  const std::string started = "<dd>The server https-www has started up.</dl>";
  std::string others;  // "c".."p" with hostile values, which nobody reads
  // Variables c to p each carry a touch command, a newline and markup. In the accepted last row
  // none of them may run or be echoed.
  for (char name = 'c'; name <= 'p'; ++name) {
    others += std::string("&") + name + "=" + urlEncoded("$(touch " + mark(std::string(1, name)) + ")\n<x>");
  }
  const struct {
    std::string body;
    int status;
    std::string page;
  } rows[] = {
      {"a=" + urlEncoded("t0ken pw\n"), 1, wrong},
      {"a=" + urlEncoded("t0ken pw\nUser root"), 1, wrong},
      {"a=" + urlEncoded("t0ken pw\r"), 1, wrong},
      {"a=" + urlEncoded(std::string(kTokenPassword) + '\0' + "junk"), 1, wrong},
      {"a=" + std::string(60 * 1024, 'p'), 1, wrong},
      {"a=" + std::string(100 * 1024, 'p'), 1, "The form data is larger than 65536 bytes."},
      {"a=" + urlEncoded("$(touch " + mark("a") + ")"), 1, wrong},
      {"a=" + urlEncoded("<script>alert(1)</script>"), 1, wrong},
      {"a=", 1, wrong},
      {"b=t0ken+pw", 1, missing},
      {"a=wrong&a=t0ken+pw", 1, wrong},
      {"A=t0ken+pw", 1, missing},
      {"b=x" + others, 1, missing},
      {"a=t0ken+pw&a=wrong" + others, 0, started},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 80));
    RunResult r = request("POST", row.body);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(contains(r.out, row.page)) << r.out.substr(0, 800);
    EXPECT_FALSE(contains(r.out, "<script>"));
    // The password must never be echoed into the page or the logs, in any row.
    EXPECT_FALSE(contains(r.out + r.err, kTokenPassword));
    // www must answer only after the one row that succeeds, and stopAll ensures each row starts
    // with it down.
    EXPECT_EQ(answers(wwwPort_), row.status == 0);
    EXPECT_EQ(runProgram({"/bin/ls", "-A", outside_.path()}).out, "");
    // The instance tree is compared only for refused rows; the started row is not held to the
    // baseline.
    if (row.status != 0) {
      EXPECT_EQ(snapshot(), before_);
    }
    stopAll();
  }
}

TEST_F(HostileStartall, RequestPathCanOnlyNameAListedServer) {
  int otherPort = freeLoopbackPort();
  // The "other" instance gets the Java home from the environment, whether or not it exists; only
  // status 0 is required.
  RunResult made = runProgram({root_ / "bin/https/httpadmin/bin/install", "-s", "h.example.com",
                               "-p", std::to_string(otherPort), "-i", "other", "-u", "nobody",
                               "-d", root_ / "docs", "-J", "/usr/lib/jvm/default"},
                              {{"OVQS_SERVER_HOME", root_.path()}});
  ASSERT_EQ(made.status, 0) << made.err;
  // A directory beside the server root that looks like an instance: no
  // request path may reach it.
  ASSERT_EQ(runProgram({"/bin/cp", "-a", root_ / "https-other", root_.path() + "/../https-x"}).status, 0);
  const struct {
    std::string scriptName;
    bool www;
    bool other;
  } rows[] = {
      {"/https-../bin/startall", false, false},
      {"/https-www/../../x/bin/startall", true, false},
      {"/https-../https-x/bin/startall", false, false},
      {"/https-/bin/startall", false, false},
      {"/https-nosuch/bin/startall", false, false},
      {"/https-other/bin/startall", false, true},
      {"/https-admserv/../https-x/bin/startall", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scriptName);
    RunResult r = request("GET", "", row.scriptName);
    // Whatever the path, startall exits 0 and prints only its no-cache and content-type headers.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Pragma: no-cache\nCache-Control: no-cache\nContent-type: text/html\n\n");
    EXPECT_EQ(answers(wwwPort_), row.www);
    EXPECT_EQ(answers(otherPort), row.other);
    // The copy beside the root must never get a pid file, which would show that it had been
    // started.
    EXPECT_FALSE(fileExists(root_.path() + "/../https-x/logs/pid"));
    stopAll();
  }
  // The copy lies outside the server root's own cleanup, so the test removes it itself.
  ASSERT_EQ(runProgram({"/bin/rm", "-rf", root_.path() + "/../https-x"}).status, 0);
}

}  // namespace
