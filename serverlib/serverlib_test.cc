/*
 * Tests the CGI support library: form decoding, page-template reading, HTML and plain-line
 * reports, input checks, port validation, and which symbols its shared object exports. Output is
 * captured by pointing the library's two streams at temporary files through setCgiStreams.
 * REQUEST_METHOD, CONTENT_LENGTH and TARNIC_ROOT are set per case with ScopedEnv, since the
 * library reads them to choose between web-page and command-line reporting, to size a POST body
 * and to find templates. Paths that end the process are checked as death tests against
 * kReportErrorStatus and the text the child prints. Port tests open real loopback listeners to
 * make a port busy and then free it.
 */
#include "serverlib/serverlib.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder/env.h"
#include "tests/testutil.h"

using testing::HasSubstr;

namespace {

// Reads the whole file from offset 0 with pread, so the stream's own position is left alone and
// the helper can be called any number of times. The fflush first pushes buffered stdio output to
// the descriptor; without it, recent writes would be missing. The loop stops at end of file (0) or
// on an error (-1).
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  while ((n = pread(fileno(file), buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// Sends the response and the plain-line reports to temporary files.
class CapturedStreams {
 public:
  // Both files are opened before the library is redirected to them. The destructor resets the
  // library's streams to nullptr before closing the files, so the library is not left pointing at
  // closed streams.
  CapturedStreams() : out_(std::tmpfile()), err_(std::tmpfile()) { setCgiStreams(out_, err_); }
  ~CapturedStreams() {
    setCgiStreams(nullptr, nullptr);
    std::fclose(out_);
    std::fclose(err_);
  }
  // Copying is deleted because two copies would each close the same FILE pointers.
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  // Each call returns everything written so far, counted from the file's start.
  std::string out() const { return contents(out_); }
  std::string err() const { return contents(err_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
};

// A temporary file holding `text`, positioned at its start.
std::FILE* inputFile(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  // Without the rewind, a reader would start at end of file and see no data.
  std::rewind(file);
  return file;
}

// The header the library writes before its first web-mode output, ended by the blank line that
// separates CGI headers from the body.
const std::string kHeader = "Content-type: text/html;charset=UTF-8\n\n";

// The full page the first web-mode report produces: heading serves as both title and h1, and
// message becomes the paragraph. Callers pass text already escaped where a test needs it.
std::string page(const std::string& heading, const std::string& message) {
  return "<html><head><title>" + heading +
         "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<link rel=\"stylesheet\" href=\"/https-admserv/css/admin.css\"></head><body><h1>" + heading + "</h1><p>" +
         message + "</p></body></html>\n";
}

// A report written after the response has started.
std::string section(const std::string& heading, const std::string& message) {
  return "<h2>" + heading + "</h2><p>" + message + "</p>\n";
}

// An IPv4 TCP socket listening on 127.0.0.1:port (0: any free port).
FileDescriptor listenOnLoopback(int port) {
  // SOCK_CLOEXEC keeps the listener from being inherited across an exec.
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port; boundPort reads back the one chosen.
  address.sin_port = htons(static_cast<uint16_t>(port));
  // On a bind or listen failure the socket is closed and an empty FileDescriptor is returned, so
  // callers must check isOpen.
  if (::bind(socket.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    return FileDescriptor();
  }
  return socket;
}

int boundPort(const FileDescriptor& socket) {
  struct sockaddr_in address = {};
  socklen_t size = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<struct sockaddr*>(&address), &size);
  // Converts from network byte order back to a plain port number.
  return ntohs(address.sin_port);
}

}  // namespace

// --- CGI input -----------------------------------------------------------------

TEST(CgiInput, DecodesNamesAndValues) {
  // Each row decodes one form and looks up one name; nullopt means the name is absent. The rows
  // fix these rules: + is a space; %XX with hex digits of either case is one byte; a malformed or
  // truncated % sequence is kept literally (so "%%41" gives "%A"); names are decoded like values;
  // only the first = splits; the first of duplicate names wins; empty pairs are skipped; %00
  // yields an embedded NUL.
  struct Row {
    std::string form;
    std::string name;
    std::optional<std::string> expected;
  } rows[] = {
      {"a=b+c", "a", "b c"},
      {"a=1%2B1", "a", "1+1"},
      {"a=%4A%4a", "a", "JJ"},
      {"a=%zz", "a", "%zz"},
      {"a=50%", "a", "50%"},
      {"a=%4", "a", "%4"},
      {"a=%%41", "a", "%A"},
      {"my+name=x", "my name", "x"},
      {"my%3Dname=x", "my=name", "x"},
      {"a=b=c", "a", "b=c"},
      {"a=", "a", ""},
      {"flag&a=1", "flag", ""},
      {"a=1&a=2", "a", "1"},
      {"&&a=1&&", "a", "1"},
      {"a=x%00y", "a", std::string("x\0y", 3)},
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form + " / " + row.name);
    // Each get_begin replaces the earlier variables, so rows do not see each other's forms.
    get_begin(row.form);
    EXPECT_EQ(get_cgi_var(row.name), row.expected);
  }
}

TEST(CgiInput, EachFormReplacesTheVariablesBefore) {
  get_begin("a=1");
  get_begin("b=2");
  EXPECT_EQ(get_cgi_var("a"), std::nullopt);
  EXPECT_EQ(get_cgi_var("b"), "2");
}

TEST(CgiInput, PostReadsExactlyContentLengthBytes) {
  std::string form = "servname=a+b&servport=80";
  // The form is 24 bytes and CONTENT_LENGTH says 24, so the "&extra=1" written after it is never
  // read.
  ScopedEnv length("CONTENT_LENGTH", std::to_string(form.size()));
  std::FILE* in = inputFile(form + "&extra=1");
  post_begin(in);
  // The file can be closed right after post_begin because the variables are already decoded.
  std::fclose(in);
  EXPECT_EQ(get_cgi_var("servname"), "a b");
  EXPECT_EQ(get_cgi_var("servport"), "80");
  EXPECT_EQ(get_cgi_var("extra"), std::nullopt);
}

TEST(CgiInput, PostAcceptsTheLargestBodyAndAnEmptyOne) {
  // "a=" plus kMaxPostBody - 2 bytes makes a body of exactly kMaxPostBody bytes, the largest
  // accepted.
  std::string value(kMaxPostBody - 2, 'x');
  {
    ScopedEnv length("CONTENT_LENGTH", std::to_string(kMaxPostBody));
    std::FILE* in = inputFile("a=" + value);
    post_begin(in);
    std::fclose(in);
    EXPECT_EQ(get_cgi_var("a"), value);
  }
  // A zero length reads nothing even though the file holds "a=1", leaving no variables.
  ScopedEnv length("CONTENT_LENGTH", "0");
  std::FILE* in = inputFile("a=1");
  post_begin(in);
  std::fclose(in);
  EXPECT_EQ(get_cgi_var("a"), std::nullopt);
}

TEST(CgiInputDeathTest, PostRefusesABadLengthOrAShortBody) {
  const std::string notANumber = "Form data: CONTENT_LENGTH is missing or not a number.\n";
  const std::string tooLarge = "Form data: The form data is larger than 65536 bytes.\n";
  // CONTENT_LENGTH must be plain decimal digits: signs, leading spaces, trailing text, an empty
  // value or an unset one all give the same message. Values past the limit, even ones too large
  // for any integer, give the size message. A body shorter than the declared length reports how
  // many bytes arrived, here 3 of 10.
  struct Row {
    std::optional<std::string> length;
    std::string body;
    std::string message;
  } rows[] = {
      {std::nullopt, "a=1", notANumber},
      {"", "a=1", notANumber},
      {"12abc", "a=1", notANumber},
      {"-1", "a=1", notANumber},
      {"+3", "a=1", notANumber},
      {" 3", "a=1", notANumber},
      {"65537", "a=1", tooLarge},
      {"99999999999999999999999", "a=1", tooLarge},
      {"10", "a=1", "Form data: The form data ended after 3 of 10 bytes.\n"},
  };
  // REQUEST_METHOD is cleared so the exit report is a plain line, which EXPECT_EXIT matches
  // against the child's standard error.
  ScopedEnv method("REQUEST_METHOD", std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length.value_or("(unset)"));
    ScopedEnv length("CONTENT_LENGTH", row.length);
    EXPECT_EXIT(post_begin(inputFile(row.body)), testing::ExitedWithCode(kReportErrorStatus),
                HasSubstr(row.message));
  }
}

// --- Page templates ------------------------------------------------------------

TEST(HtmlTemplate, DirectiveIsOnlyTheWholeLine) {
  // A line is a directive only when it is exactly "<!-- NAME -->", with one space inside each
  // delimiter and the name matched in full and in the same case. Spaces or tabs may surround it,
  // and it may end with \n or \r\n.
  struct Row {
    std::string line;
    std::string name;
    bool expected;
  } rows[] = {
      {"<!-- SERVER_NAME -->\n", "SERVER_NAME", true},
      {"<!-- SERVER_NAME -->", "SERVER_NAME", true},
      {"<!-- SERVER_NAME -->\r\n", "SERVER_NAME", true},
      {"  \t<!-- SERVER_NAME --> \t\n", "SERVER_NAME", true},
      {"<!-- SERVER_NAMES -->\n", "SERVER_NAME", false},
      {"<!-- SERVER_NAME -->\n", "SERVER_NAMES", false},
      {"<!-- SERVER_NAME -->\n", "SERVER", false},
      {"<!--SERVER_NAME-->\n", "SERVER_NAME", false},
      {"<!--  SERVER_NAME -->\n", "SERVER_NAME", false},
      {"<!-- server_name -->\n", "SERVER_NAME", false},
      {"<!-- SERVER_NAME --> text\n", "SERVER_NAME", false},
      {"x<!-- SERVER_NAME -->\n", "SERVER_NAME", false},
      {"\n", "SERVER_NAME", false},
      {"", "SERVER_NAME", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line + " / " + row.name);
    EXPECT_EQ(directive_is(row.line, row.name), row.expected);
  }
}

TEST(HtmlTemplate, ParseLineSkipsHelpTextOnlyInExpressMode) {
  // parse_line returns 0, dropping the line, only when the line starts with the HELP marker (no
  // leading space) and the first config string begins with '0'. An empty list or an empty first
  // string keeps the line.
  struct Row {
    std::string line;
    std::vector<std::string> strings;
    int expected;
  } rows[] = {
      {"<!-- HELP -->Some help\n", {"0"}, 0},
      {"<!-- HELP -->", {"0 docs"}, 0},
      {"<!-- HELP -->Some help\n", {"1"}, 1},
      {"<!-- HELP -->Some help\n", {}, 1},
      {"<!-- HELP -->Some help\n", {""}, 1},
      {" <!-- HELP -->Some help\n", {"0"}, 1},
      {"<!-- HELPER -->\n", {"0"}, 1},
      {"<!-- SERVER_NAME -->\n", {"0"}, 1},
      {"plain text\n", {"0"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line + " / " + (row.strings.empty() ? "(none)" : row.strings[0]));
    EXPECT_EQ(parse_line(row.line, AdmConfig{row.strings}), row.expected);
  }
}

TEST(HtmlTemplate, ReadsLinesOfAnyLengthWhole) {
  // FIXTURES_DIR is a string literal pasted onto the suffix at compile time.
  std::string root = FIXTURES_DIR "/serverlib";
  ScopedEnv tarnicRoot("TARNIC_ROOT", root);
  // open_html_file resolves the name under TARNIC_ROOT/bin/https/httpadmin/html, as the expected
  // path below shows.
  HtmlFileHandle file = open_html_file("long_line.html");
  std::vector<std::string> lines;
  // next_html_line returns false at end of file and otherwise fills line with the whole next line,
  // newline included.
  for (std::string line; next_html_line(*file, line);) lines.push_back(line);

  ASSERT_EQ(lines.size(), 4u);
  std::string joined;
  for (const std::string& line : lines) joined += line;
  EXPECT_EQ(joined, readFile(root + "/bin/https/httpadmin/html/long_line.html"));
  // The second line is over 1024 bytes, yet it comes back in one piece with its only newline at
  // the end and is still recognised as a help line.
  EXPECT_GT(lines[1].size(), 1024u);
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
  EXPECT_EQ(parse_line(lines[1], AdmConfig{{"0"}}), 0);
  EXPECT_TRUE(directive_is(lines[2], "SERVER_NAME"));
  // The last line has no newline in the file and is returned without one.
  EXPECT_EQ(lines[3], "</html>");
}

TEST(HtmlTemplateDeathTest, OpenRefusesUnsafeNamesAndMissingTemplates) {
  std::string root = FIXTURES_DIR "/serverlib";
  // Names that contain a slash, are "..", or are empty are refused before any file is opened. "."
  // passes the name check but is refused as not a file. An unset or empty TARNIC_ROOT is refused.
  // Every message carries the "Missing page template: " prefix.
  struct Row {
    std::string name;
    std::optional<std::string> root;
    std::string message;
  } rows[] = {
      {"../x", root, "The page template name \"../x\" is not acceptable."},
      {"..", root, "The page template name \"..\" is not acceptable."},
      {"a/b", root, "The page template name \"a/b\" is not acceptable."},
      {"", root, "The page template name \"\" is not acceptable."},
      {"missing.html", root,
       "Cannot open " + root + "/bin/https/httpadmin/html/missing.html: No such file"},
      {".", root, "Cannot open " + root + "/bin/https/httpadmin/html/.: not a file"},
      {"long_line.html", std::nullopt, "TARNIC_ROOT is not set."},
      {"long_line.html", "", "TARNIC_ROOT is not set."},
  };
  ScopedEnv method("REQUEST_METHOD", std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv tarnicRoot("TARNIC_ROOT", row.root);
    EXPECT_EXIT(open_html_file(row.name), testing::ExitedWithCode(kReportErrorStatus),
                HasSubstr("Missing page template: " + row.message));
  }
}

TEST(AdmConfig, BothGettersShareOneFullDocsConfiguration) {
  // get_mult_adm_config(-1) and get_adm_config return one shared object whose single string is
  // "1", so help text is kept. The test edits that object to show parse_line follows it, then
  // restores the '1' so later tests in this process see the default.
  AdmConfig& config = get_mult_adm_config(-1);
  EXPECT_EQ(&config, &get_adm_config());
  EXPECT_EQ(config.strings, std::vector<std::string>{"1"});
  EXPECT_EQ(parse_line("<!-- HELP -->help\n", config), 1);

  config.strings[0][0] = '0';
  EXPECT_EQ(parse_line("<!-- HELP -->help\n", get_adm_config()), 0);
  config.strings[0][0] = '1';
}

TEST(HtmlTemplate, OutputInputEscapesEverythingButTheAttributes) {
  // Name and value are HTML-escaped into quoted attributes. A nullopt value omits the value
  // attribute, while an empty one keeps value="". The attributes string is appended after one
  // space exactly as given, so its own leading space doubles.
  struct Row {
    std::string type;
    std::string name;
    std::optional<std::string> value;
    std::string attributes;
    std::string expected;
  } rows[] = {
      {"text", "servname", "a.example.com", "size=\"40\"",
       "<input type=\"text\" name=\"servname\" value=\"a.example.com\" size=\"40\">\n"},
      {"text", "servid", std::nullopt, "size=\"40\" title=\"Enter server identifier\"",
       "<input type=\"text\" name=\"servid\" size=\"40\" title=\"Enter server identifier\">\n"},
      {"text", "docroot", "\"><script>", "",
       "<input type=\"text\" name=\"docroot\" value=\"&quot;&gt;&lt;script&gt;\">\n"},
      {"text", "a'b&", "", "", "<input type=\"text\" name=\"a&#39;b&amp;\" value=\"\">\n"},
      {"radio", "dns", "off", "checked title=\"access control & CGI\"",
       "<input type=\"radio\" name=\"dns\" value=\"off\" checked title=\"access control & CGI\">\n"},
      {"radio", "dns", "on", " title=\"t\"",
       "<input type=\"radio\" name=\"dns\" value=\"on\"  title=\"t\">\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    CapturedStreams streams;
    output_input(row.type, row.name, row.value, row.attributes);
    EXPECT_EQ(streams.out(), row.expected);
    // output_input writes no header, yet it marks the response as started.
    EXPECT_TRUE(cgiResponseStarted());
  }
}

// --- Reports -------------------------------------------------------------------

TEST(Reports, WebPagesSendTheHeaderOnlyWhenNothingWasWritten) {
  // In web mode an empty cgiWrite does not start the response. Once the caller has written its own
  // header and body, a warning is appended as an h2 section with no second header. A fresh capture
  // starts with nothing written, so there the warning sends kHeader and a whole page, and the
  // following success becomes a section.
  ScopedEnv method("REQUEST_METHOD", "POST");
  {
    CapturedStreams streams;
    EXPECT_FALSE(cgiResponseStarted());
    cgiWrite("");
    EXPECT_FALSE(cgiResponseStarted());
    cgiWrite("Content-type: text/html\n\n<p>before</p>\n");
    report_warning(kGeneralError, "Server Port", "Port 80 is already in use.");
    EXPECT_EQ(streams.out(), "Content-type: text/html\n\n<p>before</p>\n" +
                                 section("Warning: Server Port", "Port 80 is already in use."));
    // Web-mode reports go only to the output stream.
    EXPECT_EQ(streams.err(), "");
  }
  CapturedStreams streams;
  report_warning(kGeneralError, "Server Port", "Port 80 is already in use.");
  return_success("Done.");
  EXPECT_EQ(streams.out(), kHeader + page("Warning: Server Port", "Port 80 is already in use.") +
                               section("Success", "Done."));
}

TEST(Reports, WebPagesEscapeTitleAndMessage) {
  ScopedEnv webMode("REQUEST_METHOD", "GET");
  CapturedStreams streams;
  // Title and message are escaped for &, <, >, " and ', both in the first page and in later
  // sections.
  report_warning(kGeneralError, "<script>alert(1)</script>", "\"'&");
  return_success("<b>");
  EXPECT_EQ(streams.out(), kHeader +
                               page("Warning: &lt;script&gt;alert(1)&lt;/script&gt;",
                                    "&quot;&#39;&amp;") +
                               section("Success", "&lt;b&gt;"));
}

TEST(Reports, CommandLineReportsArePlainLinesOnTheErrorStream) {
  // Without a web request, each report is one unescaped line on the error stream. A non-empty
  // title becomes the prefix; otherwise the kind chooses it, and an unknown kind such as 42 falls
  // back to "Error".
  struct Row {
    int kind;
    std::string title;
    std::string expected;
  } rows[] = {
      {kGeneralError, "Server Port", "Server Port: <in use> & \"busy\"\n"},
      {kSystemError, "", "System error: <in use> & \"busy\"\n"},
      {kMissingInput, "", "Missing information: <in use> & \"busy\"\n"},
      {kIncorrectUsage, "", "Incorrect input: <in use> & \"busy\"\n"},
      {kGeneralError, "", "Error: <in use> & \"busy\"\n"},
      {42, "", "Error: <in use> & \"busy\"\n"},
  };
  // Both an unset and an empty REQUEST_METHOD count as command line.
  for (std::optional<std::string> method : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv commandLine("REQUEST_METHOD", method);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.expected);
      CapturedStreams streams;
      report_warning(row.kind, row.title, "<in use> & \"busy\"");
      EXPECT_EQ(streams.err(), row.expected);
      EXPECT_EQ(streams.out(), "");
      EXPECT_FALSE(cgiResponseStarted());
    }
  }
  ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
  CapturedStreams streams;
  // return_success prints its message alone as one line.
  return_success("Created.");
  EXPECT_EQ(streams.err(), "Created.\n");
  EXPECT_EQ(streams.out(), "");
}

// report_error exits with kReportErrorStatus after printing its report. Its title is used as
// given, without the "Warning: " prefix a warning gets; with no title, the kind's label is used.
TEST(ReportsDeathTest, ErrorEndsTheProgramWithItsReport) {
  {
    ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
    EXPECT_EXIT(report_error(kIncorrectUsage, std::nullopt, "Bad <port>."),
                testing::ExitedWithCode(kReportErrorStatus), HasSubstr("Incorrect input: Bad <port>.\n"));
    EXPECT_EXIT(report_error(kSystemError, "Server Name", "Bad name."),
                testing::ExitedWithCode(kReportErrorStatus), HasSubstr("Server Name: Bad name.\n"));
  }
  ScopedEnv webMode("REQUEST_METHOD", "POST");
  // The child sends its page to standard error, where the death test sees it.
  EXPECT_EXIT(
      {
        setCgiStreams(stderr, stderr);
        report_error(kGeneralError, "<script>alert(1)</script>", "\"'&");
      },
      testing::ExitedWithCode(kReportErrorStatus),
      HasSubstr(kHeader + page("&lt;script&gt;alert(1)&lt;/script&gt;", "&quot;&#39;&amp;")));
  // If the response has already started, the error is appended as a section after what was
  // written.
  EXPECT_EXIT(
      {
        setCgiStreams(stderr, stderr);
        cgiWrite("<p>started</p>\n");
        report_error(kMissingInput, std::nullopt, "No port.");
      },
      testing::ExitedWithCode(kReportErrorStatus),
      HasSubstr("<p>started</p>\n" + section("Missing information", "No port.")));
}

// --- Checks --------------------------------------------------------------------

TEST(Checks, IsGoodFlagsEveryByteOutsidePrintableAscii) {
  // is_good returns 1 when any byte lies outside space through tilde (tab, newline, DEL, NUL, or
  // bytes of 0x80 and up such as UTF-8) and returns 0 otherwise, including for the empty string.
  struct Row {
    std::string text;
    int expected;
  } rows[] = {
      {"", 0},
      {"www.example.com", 0},
      {" !~", 0},
      {"a\tb", 1},
      {"line\n", 1},
      {"\x1f", 1},
      {"\x7f", 1},
      {std::string("x\0y", 3), 1},
      {"caf\xc3\xa9", 1},
      {"\xff", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_good(row.text), row.expected);
  }
}

TEST(ValidatePort, WarnsAboutAPortThatIsNotANumberInRange) {
  ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
  // Every value that is not plain decimal digits within 1 to 65535 returns 1 with the same range
  // warning. This covers signs, spaces, overflow and the empty string.
  for (std::string port : {"", "abc", "0", "65536", "80abc", "-1", "+80", " 80", "8 0",
                           "99999999999999999999"}) {
    SCOPED_TRACE(port);
    CapturedStreams streams;
    EXPECT_EQ(ValidatePort(port, "/srv/root"), 1);
    EXPECT_EQ(streams.err(), "Server Port: The port must be a number from 1 to 65535.\n");
  }
}

TEST(ValidatePort, WarnsAboutAPortInUseAndAcceptsItWhenFree) {
  ScopedEnv webMode("REQUEST_METHOD", "POST");
  // The kernel picks a free port, which stays busy while the listener holds it.
  FileDescriptor listener = listenOnLoopback(0);
  ASSERT_TRUE(listener.isOpen());
  std::string port = std::to_string(boundPort(listener));
  {
    CapturedStreams streams;
    EXPECT_EQ(ValidatePort(port, "/srv/root"), 1);
    EXPECT_EQ(streams.out(),
              kHeader + page("Warning: Server Port", "Port " + port + " is already in use."));
  }
  // Closing the listener frees the port, after which ValidatePort returns 0 and writes nothing, so
  // the response never starts.
  listener.reset();
  CapturedStreams streams;
  EXPECT_EQ(ValidatePort(port, "/srv/root"), 0);
  EXPECT_EQ(streams.out(), "");
  EXPECT_FALSE(cgiResponseStarted());
}

TEST(ValidatePort, PortsBelow1024NeedRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ScopedEnv commandLine("REQUEST_METHOD", std::nullopt);
  // As root a low port passes the privilege check and meets the in-use probe.
  FileDescriptor listener;
  int port = 1023;
  // Searches down from 1023 for a low port this process can bind, trying no lower than 901.
  for (; port > 900 && !listener.isOpen(); --port) listener = listenOnLoopback(port);
  ASSERT_TRUE(listener.isOpen());
  // The loop decrements port once more after a successful bind, so the real port is read back from
  // the socket.
  port = boundPort(listener);
  {
    CapturedStreams streams;
    EXPECT_EQ(ValidatePort(std::to_string(port), "/srv/root"), 1);
    EXPECT_EQ(streams.err(), "Server Port: Port " + std::to_string(port) + " is already in use.\n");
  }
  listener.reset();
  {
    CapturedStreams streams;
    EXPECT_EQ(ValidatePort(std::to_string(port), "/srv/root"), 0);
    EXPECT_EQ(streams.err(), "");
  }

  // The port is free at this point, so as "nobody" only the privilege check can refuse it. The
  // lambda returns 0 on the expected refusal, and 2 or 3 to show which expectation failed.
  int status = runAsUser("nobody", [port] {
    CapturedStreams streams;
    if (ValidatePort(std::to_string(port), "/srv/root") != 1) return 2;
    std::string expected = "Server Port: Port " + std::to_string(port) +
                           " is below 1024; only a server started by root can listen on it.\n";
    return streams.err() == expected ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// --- Digest --------------------------------------------------------------------

TEST(ServerLibrary, ExportsThePasswordDigestButNotTheBuilder) {
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they are reached only
  // through dlsym here.
  void* library = dlopen(SERVERLIB_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Digest = std::optional<std::string> (*)(std::optional<std::string_view>);
  // The function is looked up by its mangled C++ name; the cast holds only while Digest matches
  // the exported signature.
  auto digest = reinterpret_cast<Digest>(
      dlsym(library, "_Z17https_sha1_pw_encB5cxx11St8optionalISt17basic_string_viewIcSt11char_traitsIcEEE"));
  ASSERT_NE(digest, nullptr) << dlerror();
  Dl_info info = {};
  // dladdr confirms the symbol came from the loaded library file, not from another object already
  // in the process.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(digest), &info), 0);
  EXPECT_THAT(info.dli_fname, HasSubstr("libzedov-odaze40.so"));

  // A non-empty password yields a "{SHA}"-prefixed digest; an empty or absent one yields nullopt.
  EXPECT_EQ(digest("abc"), "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(digest(""), std::nullopt);
  EXPECT_EQ(digest(std::nullopt), std::nullopt);
  // The Base64 helper must not be exported, while cgiWrite must be.
  EXPECT_EQ(dlsym(library, "_Z12encodeBase64B5cxx11St17basic_string_viewIcSt11char_traitsIcEEi"), nullptr);
  EXPECT_NE(dlsym(library, "_Z8cgiWriteSt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);
  dlclose(library);
}
