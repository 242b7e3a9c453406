/*
 * Tests of the daemon's parts and of the daemon as a whole. Pure functions are checked against
 * tables: reading server.xml and tessel.conf, reading token passwords, mapping request paths,
 * choosing content types, building responses and formatting error-log times. StandinDocRootTest
 * builds a document root containing links that point in and out of it and a FIFO.
 * StandinDaemonTest adds an instance config directory and a free loopback port. It runs either
 * runStandin or serveUntilStopped in a forked child whose standard error goes to a file, drives it
 * over loopback and with signals, and kills any child still left in TearDown.
 */
#include "product/daemon/standin_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

// realpath with a null buffer returns memory from malloc, so it is freed here. Returns empty when
// the path cannot be resolved. The fixture uses it so the document root is named by its resolved
// path.
static std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string real = resolved != nullptr ? resolved : "";
  ::free(resolved);
  return real;
}

// Flattens a parsed config into one string, so each table row can hold a single expected text
// whether reading succeeds or fails.
static std::string describe(const StandinConfig& c) {
  return "port=" + std::to_string(c.port) + " docroot=" + c.docRoot + " pidlog=" + c.pidFile +
         (c.isSecure ? " secure" : " plain");
}

// The server-level docroot property lies outside the VS element. Every successful row expects the
// VS value, which shows that only a docroot directly inside VS is taken.
static std::string serverXml(const std::string& ls, const std::string& vsBody) {
  return "<?xml version=\"1.0\"?>\n<SERVER>\n  <PROPERTY name=\"docroot\" value=\"/server-level\"/>\n  " + ls +
         "\n  <VSCLASS id=\"c\">\n    <VS id=\"v\" connections=\"ls1\">\n" + vsBody +
         "    </VS>\n  </VSCLASS>\n</SERVER>\n";
}

// A valid LS element; the rows that test the port swap it for broken ones.
static const std::string kGoodLs = "<LS id=\"ls1\" port=\"8080\" ip=\"any\"/>";
static const std::string kGoodVs = "      <PROPERTY name=\"docroot\" value=\"/srv/docs\"/>\n";

// Each row rewrites both files in the same directory and reads them again, so no row depends on
// files left by another.
TEST(StandinConfig, ReadsPortDocRootPidLogAndSecurity) {
  TempDir dir;
  const std::string config = dir / "https-x/config";
  const std::string xml = config + "/server.xml";
  const std::string conf = config + "/tessel.conf";
  // With no PidLog line, the pid file defaults to logs/pid beside the config directory, giving
  // <dir>/https-x/logs/pid here.
  const std::string pidDefault = " pidlog=" + dir.path() + "/https-x/logs/pid";
  // The rows show these rules. Keywords match in any case, and trailing blanks and CR are trimmed
  // while inner spaces stay ("/a b/pid"). A later line overrides an earlier one (on, then off,
  // gives plain). A relative PidLog is resolved against the instance directory. The first LS wins,
  // even with single quotes. Docroots inside comments or nested elements are skipped, and &amp; is
  // decoded. A port must be plain digits from 1 to 65535, so "+80" and "" fail. An XML error names
  // the line where the bad construct begins.
  struct Row {
    std::string xml;
    std::string conf;
    std::string expected;  // describe() of the result, or the error text
  } rows[] = {
      {serverXml(kGoodLs, kGoodVs), "Security off\nPidLog /run/x.pid\n",
       "port=8080 docroot=/srv/docs pidlog=/run/x.pid plain"},
      {serverXml(kGoodLs, kGoodVs), "# PidLog /commented\nsecurity   ON  \npidlog  /a b/pid \r\n",
       "port=8080 docroot=/srv/docs pidlog=/a b/pid secure"},
      {serverXml(kGoodLs, kGoodVs), "Security on\nSECURITY off\nPIDLOG logs/other\n",
       "port=8080 docroot=/srv/docs pidlog=" + dir.path() + "/https-x/logs/other plain"},
      {serverXml(kGoodLs, kGoodVs), "ServerID https-x\n", "port=8080 docroot=/srv/docs" + pidDefault + " plain"},
      {serverXml("<LS port='1' id=\"a\"/><LS port=\"2\"/>",
                 "      <!-- <PROPERTY name=\"docroot\" value=\"/commented\"/> -->\n"
                 "      <SEARCH><PROPERTY name=\"docroot\" value=\"/nested\"/></SEARCH>\n"
                 "      <PROPERTY name=\"docroot\" value=\"/a&amp;b\"/>\n"),
       "", "port=1 docroot=/a&b" + pidDefault + " plain"},
      {serverXml("<LS id=\"ls1\"/>", kGoodVs), "", xml + ": the LS element has no port attribute"},
      {serverXml("", kGoodVs), "", xml + ": no LS element gives the port"},
      {serverXml("<!-- <LS port=\"80\"/> -->", kGoodVs), "", xml + ": no LS element gives the port"},
      {serverXml("<LS port=\"0\"/>", kGoodVs), "",
       xml + ": port [0] of the LS element is not a number from 1 to 65535"},
      {serverXml("<LS port=\"70000\"/>", kGoodVs), "",
       xml + ": port [70000] of the LS element is not a number from 1 to 65535"},
      {serverXml("<LS port=\"abc\"/>", kGoodVs), "",
       xml + ": port [abc] of the LS element is not a number from 1 to 65535"},
      {serverXml("<LS port=\"+80\"/>", kGoodVs), "",
       xml + ": port [+80] of the LS element is not a number from 1 to 65535"},
      {serverXml("<LS port=\"\"/>", kGoodVs), "",
       xml + ": port [] of the LS element is not a number from 1 to 65535"},
      {serverXml(kGoodLs, ""), "", xml + ": no docroot property in the VS element"},
      {serverXml(kGoodLs, "      <SEARCH><PROPERTY name=\"docroot\" value=\"/nested\"/></SEARCH>\n"), "",
       xml + ": no docroot property in the VS element"},
      {serverXml(kGoodLs, "      <PROPERTY name=\"docroot\" value=\"\"/>\n"), "",
       xml + ": no docroot property in the VS element"},
      {"<SERVER>\n<!-- never closed\n<LS port=\"80\"/>", "", xml + ":2: unterminated <!--"},
      {"<SERVER>\n\n<LS port=\"80/>\n</SERVER>", "", xml + ":3: malformed tag"},
      {serverXml(kGoodLs, kGoodVs), "Security maybe\n", conf + ":1: Security must be on or off, not [maybe]"},
      {serverXml(kGoodLs, kGoodVs), "#\nPidLog   \n", conf + ":2: PidLog names no file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml + "---\n" + row.conf);
    // Creating the directories again is harmless when they exist, and it keeps each iteration
    // self-contained.
    std::filesystem::create_directories(config);
    writeFile(xml, row.xml);
    writeFile(conf, row.conf);
    StandinConfig read;
    std::string err = readStandinConfig(config, &read);
    EXPECT_EQ(row.expected, err.empty() ? describe(read) : err);
  }
}

TEST(StandinConfig, UnreadableFilesAreNamed) {
  TempDir dir;
  StandinConfig config;
  EXPECT_EQ("cannot read " + dir.path() + "/server.xml: No such file or directory",
            readStandinConfig(dir.path(), &config));
  writeFile(dir / "server.xml", serverXml(kGoodLs, kGoodVs));
  EXPECT_EQ("cannot read " + dir.path() + "/tessel.conf: No such file or directory",
            readStandinConfig(dir.path(), &config));
  // A link planted for a configuration file is not followed, whatever it names.
  writeFile(dir / "decoy.conf", "Security off\n");
  // The link points at a readable regular file, yet the read is refused as "not a regular file":
  // the link itself is examined, not its target.
  ASSERT_EQ(0, symlink((dir / "decoy.conf").c_str(), (dir / "tessel.conf").c_str()));
  EXPECT_EQ("cannot read " + dir.path() + "/tessel.conf: not a regular file", readStandinConfig(dir.path(), &config));
  ASSERT_EQ(0, unlink((dir / "tessel.conf").c_str()));
  // Only root can switch to another account. Root also reads a 0600 file regardless of mode, so
  // the permission error is observed as nobody.
  if (geteuid() == 0) {
    writeFile(dir / "tessel.conf", "");
    ASSERT_EQ(0, chmod((dir / "tessel.conf").c_str(), 0600));
    // The directory is made searchable so that nobody reaches the file and the failure comes from
    // the file's own mode.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    // The lambda's 0 or 1 becomes the child's status, so a mismatch seen as nobody fails this
    // expectation.
    EXPECT_EQ(0, runAsUser("nobody", [&] {
                StandinConfig asNobody;
                return readStandinConfig(dir.path(), &asNobody) ==
                               "cannot read " + dir.path() + "/tessel.conf: Permission denied"
                           ? 0
                           : 1;
              }));
  }
}

TEST(StandinConfig, TokenPasswordsAreReadOnePerLine) {
  TempDir dir;
  struct Row {
    std::string input;
    std::vector<std::string> expected;
  } rows[] = {
      {"", {}},
      {"\n\n", {}},
      {"secret\n", {"secret"}},
      {"one\r\ntwo words\nthree", {"one", "two words", "three"}},
  };
  // The rows show that blank lines are skipped, CRLF is trimmed, inner spaces are kept, and a
  // final line without a newline still counts.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    writeFile(dir / "input", row.input);
    int fd = open((dir / "input").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> passwords;
    EXPECT_EQ("", readTokenPasswords(fd, &passwords));
    close(fd);
    EXPECT_EQ(row.expected, passwords);
  }
  // 65536 'x' plus one newline is 65537 bytes, over the 64 KiB limit, so the whole read fails
  // rather than being truncated.
  writeFile(dir / "input", std::string(64 * 1024, 'x') + "\n");
  int fd = open((dir / "input").c_str(), O_RDONLY);
  std::vector<std::string> passwords;
  EXPECT_EQ("more than 64 KiB on standard input; expected token passwords, one per line",
            readTokenPasswords(fd, &passwords));
  close(fd);
}

// A document root with files, directories and links in and out of it.
class StandinDocRootTest : public ::testing::Test {
 protected:
  // "out" and "outdir" lead outside the document root, a file and its parent directory. "in" is a
  // relative link that stays inside. linkedindex/index.html makes a directory's index a link
  // outside. The FIFO is neither file nor directory.
  void SetUp() override {
    // Resolved first, so docs_ and the expected paths built from it contain no link components of
    // their own.
    base_ = realPath(dir_.path());
    docs_ = base_ + "/docs";
    std::filesystem::create_directories(docs_ + "/a");
    std::filesystem::create_directories(docs_ + "/sub");
    std::filesystem::create_directories(docs_ + "/noindex");
    std::filesystem::create_directories(docs_ + "/linkedindex");
    writeFile(docs_ + "/index.html", "<html>home</html>\n");
    writeFile(docs_ + "/a/b.txt", "bee\n");
    writeFile(docs_ + "/sub/index.html", "sub\n");
    writeFile(base_ + "/secret", "outside\n");
    std::filesystem::create_symlink(base_ + "/secret", docs_ + "/out");
    std::filesystem::create_symlink(base_, docs_ + "/outdir");
    std::filesystem::create_symlink("a/b.txt", docs_ + "/in");
    std::filesystem::create_symlink(base_ + "/secret", docs_ + "/linkedindex/index.html");
    ASSERT_EQ(0, mkfifo((docs_ + "/fifo").c_str(), 0644));
  }
  TempDir dir_;
  std::string base_;
  std::string docs_;
};

TEST_F(StandinDocRootTest, RequestPathsMapInsideTheDocumentRootOnly) {
  // Slashes collapse, "." goes, and query and fragment are dropped, all after percent-decoding.
  // Any "..", even one that stays inside ("/a/../index.html"), encoded in any case or next to an
  // encoded slash, is 403. Links must resolve inside to a regular file, or the result is 403. A
  // missing file, a directory without an index, or a slash after a file gives 404. A bad or short
  // escape, an encoded NUL, or a target that does not start with "/" gives 400.
  struct Row {
    const char* target;
    int status;
    std::string file;  // relative to the document root, for 200
  } rows[] = {
      {"/", 200, "index.html"},
      {"/index.html", 200, "index.html"},
      {"//a///b.txt", 200, "a/b.txt"},
      {"/a/b.txt?x=../..", 200, "a/b.txt"},
      {"/a/%62.txt#frag", 200, "a/b.txt"},
      {"/sub", 200, "sub/index.html"},
      {"/sub/./", 200, "sub/index.html"},
      {"/in", 200, "a/b.txt"},
      {"/a/../../secret", 403, ""},
      {"/a/../index.html", 403, ""},
      {"/%2e%2e/secret", 403, ""},
      {"/a/%2E%2E/%2e%2e/secret", 403, ""},
      {"/..%2fsecret", 403, ""},
      {"/out", 403, ""},
      {"/outdir/secret", 403, ""},
      {"/linkedindex/", 403, ""},
      {"/fifo", 403, ""},
      {"/missing", 404, ""},
      {"/noindex/", 404, ""},
      {"/a/b.txt/", 404, ""},
      {"/bad%zz", 400, ""},
      {"/short%4", 400, ""},
      {"/nul%00", 400, ""},
      {"relative", 400, ""},
      {"", 400, ""},
      {"http://localhost/", 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // file is filled only for 200 and is otherwise empty, as the expectation below checks.
    MappedPath mapped = mapRequestPath(docs_, row.target);
    EXPECT_EQ(row.status, mapped.status);
    EXPECT_EQ(row.status == 200 ? docs_ + "/" + row.file : "", mapped.file);
  }
}

TEST(StandinResponse, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> rows[] = {
      {"/d/index.html", "text/html"},  {"x.HTM", "text/html"},   {"notes.txt", "text/plain"},
      {"s.css", "text/css"},           {"app.js", "text/javascript"}, {"p.PNG", "image/png"},
      {"g.gif", "image/gif"},          {"j.jpg", "image/jpeg"},   {"j.jpeg", "image/jpeg"},
      {"archive.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  // Only the last path component's final extension counts, in any case: "tar.gz" ends in the
  // unknown gz, and "dir.html/file" has no extension.
  for (const auto& [name, type] : rows) EXPECT_EQ(type, contentTypeFor(name)) << name;
}

// Text up to the first CRLF, or the whole response when there is none.
static std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST_F(StandinDocRootTest, ResponsesCarryStatusLengthTypeAndBody) {
  // Content-Length 18 is the body "<html>home</html>\n": 17 characters plus the newline.
  const std::string head = "Server: lanternd-wdog (stand-in)\r\nContent-Type: text/html\r\nContent-Length: 18\r\n"
                           "Connection: close\r\n\r\n";
  EXPECT_EQ("HTTP/1.0 200 OK\r\n" + head + "<html>home</html>\n",
            respondTo("GET / HTTP/1.0\r\nHost: x\r\n\r\n", docs_));
  // HEAD keeps the full GET headers, including Content-Length 18, but sends no body. The answer is
  // HTTP/1.0 even to an HTTP/1.1 request.
  EXPECT_EQ("HTTP/1.0 200 OK\r\n" + head, respondTo("HEAD / HTTP/1.1\r\n\r\n", docs_));
  // Bare LF line endings are accepted as well as CRLF.
  EXPECT_EQ("HTTP/1.0 200 OK\r\nServer: lanternd-wdog (stand-in)\r\nContent-Type: text/plain\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nbee\n",
            respondTo("GET /a/b.txt HTTP/1.0\n\n", docs_));

  // Method names are case-sensitive, so "get" is 405 like POST. The request line must be exactly
  // three single-space-separated fields, with HTTP/<major>.<minor> and a valid method token, or
  // the answer is 400.
  struct Row {
    const char* request;
    const char* statusLine;
  } rows[] = {
      {"GET /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /out HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"GET /%2e%2e/secret HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 405 Method Not Allowed"},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET  / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.0 more\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / FTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"G(T / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /bad%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  // Every error answer is an HTML body with Connection: close and a Content-Length matching its
  // body, and never carries the contents of the outside file.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    std::string response = respondTo(row.request, docs_);
    EXPECT_EQ(row.statusLine, statusLine(response));
    EXPECT_NE(std::string::npos, response.find("Content-Type: text/html\r\n")) << response;
    EXPECT_NE(std::string::npos, response.find("Connection: close\r\n")) << response;
    EXPECT_EQ(std::string::npos, response.find("outside")) << response;
    // The body starts after the first blank line, 4 bytes past the start of "\r\n\r\n".
    size_t bodyStart = response.find("\r\n\r\n") + 4;
    EXPECT_NE(std::string::npos, response.find("Content-Length: " + std::to_string(response.size() - bodyStart) +
                                               "\r\n"))
        << response;
  }
  // A 405 answer names the allowed methods.
  EXPECT_NE(std::string::npos, respondTo("PUT / HTTP/1.0\r\n\r\n", docs_).find("\r\nAllow: GET, HEAD\r\n"));
  std::string headMissing = respondTo("HEAD /missing HTTP/1.0\r\n\r\n", docs_);
  EXPECT_EQ("HTTP/1.0 404 Not Found", statusLine(headMissing));
  // For HEAD the header end is the end of the response, so no error body follows.
  EXPECT_EQ(headMissing.size(), headMissing.find("\r\n\r\n") + 4) << "a HEAD answer has no body";
}

TEST(StandinPidFile, WrittenByRenameAndRemovedOnlyWhenOurs) {
  TempDir dir;
  const std::string pidFile = dir / "pid";
  writeFile(dir / "elsewhere", "keep\n");
  // A link planted at the pid file's path, pointing at a file that must survive.
  ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), pidFile.c_str()));
  ASSERT_EQ("", writePidFile(pidFile, 4242));
  EXPECT_EQ("4242\n", readFile(pidFile));
  EXPECT_EQ("keep\n", readFile(dir / "elsewhere")) << "a link is replaced, not followed";
  // The new file's mode is 0644.
  EXPECT_EQ(0644, fileMode(pidFile));
  // The directory holds exactly "elsewhere" and "pid", so the temporary file was renamed away.
  EXPECT_EQ(2u, std::distance(std::filesystem::directory_iterator(dir.path()), {}))
      << "no temporary file is left";

  // A different pid leaves the file in place; only the exact pid removes it.
  removePidFileIfItHolds(pidFile, 4243);
  EXPECT_TRUE(fileExists(pidFile));
  removePidFileIfItHolds(pidFile, 4242);
  EXPECT_FALSE(fileExists(pidFile));

  // A missing directory fails the temporary-file step, and the error names the pid file's path.
  EXPECT_EQ("cannot write the pid file " + dir.path() + "/no/pid: No such file or directory",
            writePidFile(dir / "no/pid", 1));
}

// Runs `body` in a child process with standard input from `input` and
// standard error into `errPath`; the child exits with body's result.
static pid_t startChild(const std::function<int()>& body, const std::string& input, const std::string& errPath) {
  // Standard input comes from a pipe, so the test decides what the child reads and when it sees
  // end of file.
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    // Truncated on each start, so errors() holds only this child's output.
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in[0], 0);
    dup2(err, 2);
    close(in[0]);
    close(in[1]);
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test
    // framework's exit work or repeat the parent's buffered output.
    _exit(body());
  }
  // The parent keeps only the write end.
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
  // Closing the write end gives the child end of file after the input, which ends a token-password
  // read.
  close(in[1]);
  return child;
}

static int exitStatus(pid_t child) {
  int status = 0;
  // -2 when the wait fails and -1 when the child died from a signal, so neither case can pass as
  // exit status 0.
  if (waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits, boundedly, until the file holds `text`.
static bool waitForFile(const std::string& path, const std::string& text) {
  // 200 tries of 50 ms, up to ten seconds. The whole content, newline included, must match.
  for (int i = 0; i < 200; ++i) {
    if (fileExists(path) && readFile(path) == text) return true;
    usleep(50 * 1000);
  }
  return false;
}

// An instance config directory for the daemon and a child running it.
class StandinDaemonTest : public StandinDocRootTest {
 protected:
  void SetUp() override {
    StandinDocRootTest::SetUp();
    // A port chosen free on loopback; the config below makes the daemon listen on it.
    port_ = freeLoopbackPort();
    ASSERT_GT(port_, 0);
    std::filesystem::create_directories(base_ + "/inst/config");
    std::filesystem::create_directories(base_ + "/inst/logs");
    writeConfig("off");
  }
  void TearDown() override {
    // A child is still set when an assertion ended the test before stop(); SIGKILL and waitpid end
    // and reap it.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  void writeConfig(const std::string& security) {
    writeFile(base_ + "/inst/config/server.xml",
              serverXml("<LS id=\"ls1\" port=\"" + std::to_string(port_) + "\"/>",
                        "<PROPERTY name=\"docroot\" value=\"" + docs_ + "\"/>"));
    // PidLog names the default location logs/pid, so a single pid file is written.
    writeFile(base_ + "/inst/config/tessel.conf", "Security " + security + "\nPidLog " + pidFile() + "\n");
  }
  std::string pidFile() const { return base_ + "/inst/logs/pid"; }
  std::string errors() const { return readFile(base_ + "/errors"); }

  // The connection loop alone on the test's port, in a child, after
  // `prepare` has run there.
  void serveInChild(const ServeLimits& limits, const std::function<void()>& prepare = {}) {
    const std::string docs = docs_;
    int listenFd = -1;
    // The socket is bound in the parent, so clients can connect as soon as startChild returns,
    // before the child begins serving.
    ASSERT_EQ("", listenOnLoopback(port_, &listenFd));
    child_ = startChild(
        [&] {
          // prepare runs before the signals are blocked and the loop starts, e.g. to lower the
          // child's descriptor limit.
          if (prepare) prepare();
          // serveUntilStopped requires these signals to be blocked before it is called.
          blockServerSignals();
          serveUntilStopped(listenFd, docs, limits);
          return 0;
        },
        "", base_ + "/errors");
    // The parent's copy of the listener is closed, leaving the child as its only holder.
    close(listenFd);
  }

  void start(const std::string& input = "", const std::string& errorLog = "", int readyFd = -1) {
    // passwordFd 0 is standard input, which startChild fills with `input`.
    StandinOptions options{base_ + "/inst/config", 0, errorLog, readyFd};
    child_ = startChild([options] { return runStandin(options); }, input, base_ + "/errors");
    ASSERT_GT(child_, 0);
  }
  // Ends the child with `signal` and returns its exit status.
  int stop(int signal = SIGTERM) {
    // child_ is reset so TearDown does not signal an already reaped process.
    kill(child_, signal);
    int status = exitStatus(child_);
    child_ = -1;
    return status;
  }

  int port_ = 0;
  pid_t child_ = -1;
};

TEST_F(StandinDaemonTest, ServesUntilTerminatedAndRemovesItsPidFile) {
  // Both stop signals end the daemon the same way: status 0, pid file removed, "stopped" logged.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start();
    // The child is the daemon process itself, so its pid file holds child_. The file's appearance
    // shows the daemon got past startup.
    ASSERT_TRUE(waitForFile(pidFile(), std::to_string(child_) + "\n")) << errors();
    std::string response = loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", statusLine(response));
    EXPECT_EQ("<html>home</html>\n", response.substr(response.find("\r\n\r\n") + 4));
    EXPECT_EQ("HTTP/1.0 405 Method Not Allowed",
              statusLine(loopbackRoundTrip(port_, "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello")));
    EXPECT_EQ(0, stop(signal));
    EXPECT_FALSE(fileExists(pidFile()));
    // With no error log given, messages go to the child's standard error.
    EXPECT_NE(std::string::npos, errors().find("lanternd-wdog: stopped\n")) << errors();
  }
}

// Polls the daemon's messages until `part` shows, for up to two seconds.
bool waitForText(const std::function<std::string()>& text, const std::string& part) {
  // 200 tries of 10 ms, about two seconds. The text is read anew on each try.
  for (int i = 0; i < 200; ++i) {
    if (text().find(part) != std::string::npos) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

TEST_F(StandinDaemonTest, AReloadTakesANewDocumentRootAndRefusesWhatNeedsARestart) {
  start();
  ASSERT_TRUE(waitForFile(pidFile(), std::to_string(child_) + "\n")) << errors();
  auto messages = [this] { return errors(); };
  // SIGUSR1 only produces a log line.
  kill(child_, SIGUSR1);
  EXPECT_TRUE(waitForText(messages, "no logs of its own to rotate")) << errors();

  const std::string other = base_ + "/other";
  std::filesystem::create_directories(other);
  writeFile(other + "/page.txt", "from the other root\n");
  writeFile(base_ + "/inst/config/server.xml",
            serverXml("<LS id=\"ls1\" port=\"" + std::to_string(port_) + "\"/>",
                      "<PROPERTY name=\"docroot\" value=\"" + other + "\"/>"));
  // SIGHUP makes the daemon read server.xml again; the new docroot serves later connections.
  kill(child_, SIGHUP);
  ASSERT_TRUE(waitForText(messages, "configuration reloaded: serving " + other)) << errors();
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET /page.txt HTTP/1.0\r\n\r\n")));
  // A file of the old root is no longer found, so the switch is complete rather than merged.
  EXPECT_EQ("HTTP/1.0 404 Not Found", statusLine(loopbackRoundTrip(port_, "GET /a/b.txt HTTP/1.0\r\n\r\n")));

  // A new port is not taken by a reload: the server goes on as it was.
  writeFile(base_ + "/inst/config/server.xml",
            serverXml("<LS id=\"ls1\" port=\"" + std::to_string(port_ + 1) + "\"/>",
                      "<PROPERTY name=\"docroot\" value=\"" + docs_ + "\"/>"));
  // The only change is the port, which needs a restart, so the reload is refused and the previous
  // root (other) stays in use.
  kill(child_, SIGHUP);
  ASSERT_TRUE(waitForText(messages, "configuration not reloaded (a new port, user or security setting needs a "
                                    "restart); serving as before"))
      << errors();
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET /page.txt HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(0, stop());
}

TEST_F(StandinDaemonTest, AStalledOrOversizedClientDoesNotWedgeTheServer) {
  // A 200 ms deadline per client, with the head limit at 8192.
  serveInChild(ServeLimits{200, 8192});
  int stalled = connectLoopback(port_);
  ASSERT_GE(stalled, 0);
  // One byte of a request that is never finished; the server must not wait on it before serving
  // another client.
  ASSERT_EQ(1, send(stalled, "G", 1, MSG_NOSIGNAL));
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  close(stalled);
  // A 9000-character path pushes the head past 8192 bytes, giving 400.
  EXPECT_EQ("HTTP/1.0 400 Bad Request",
            statusLine(loopbackRoundTrip(port_, "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(0, stop());
}

TEST_F(StandinDaemonTest, IdleClientsDoNotHoldOffOthers) {
  serveInChild(ServeLimits());
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connectLoopback(port_));
    ASSERT_GE(idle.back(), 0);
  }
  // One client has begun a request, the other two have sent nothing.
  ASSERT_EQ(1, send(idle[0], "G", 1, MSG_NOSIGNAL));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  began = std::chrono::steady_clock::now();
  // The default ten-second deadline is not waited out: a stop drops the open connections at once.
  EXPECT_EQ(0, stop()) << "a stop ends the idle connections too";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  for (int fd : idle) close(fd);
}

// A thousand clients that connect and send nothing cost the server no
// thread: a request still gets its answer at once. At the bound the oldest
// of them makes room.
TEST_F(StandinDaemonTest, AThousandIdleClientsHoldUpNobodyAndTheOldestMakesRoom) {
  // Both sides need over 1000 descriptors: the test holds the client ends and the child, which
  // inherits this limit across fork, holds the server ends.
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  ASSERT_GE(limit.rlim_cur, 1100u) << "this account may not open enough descriptors";
  // A bound of 1001 clients, one above the 1000 idle ones.
  serveInChild(ServeLimits{10000, 8192, 1001});
  std::vector<int> idle;
  // None of them send anything.
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(connectLoopback(port_));
    ASSERT_GE(idle.back(), 0) << i;
  }
  auto began = std::chrono::steady_clock::now();
  // Answered within 500 ms despite the 1000 idle clients.
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  // The 1,001st and 1,002nd clients: each makes the oldest idle one go.
  int extra = connectLoopback(port_);
  ASSERT_GE(extra, 0);
  // By this connection 1001 clients are held, so room is made by dropping the oldest one still
  // sending, idle[0].
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  // A dropped connection becomes readable, and the read then returns 0 (end of file).
  pollfd oldest{idle[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&oldest, 1, 2000));
  char c;
  EXPECT_EQ(0, read(idle[0], &c, 1)) << "the oldest idle client was dropped";
  // A zero timeout: nothing is readable on the newest idle socket, so it is still open.
  pollfd newest{idle[999], POLLIN, 0};
  EXPECT_EQ(0, poll(&newest, 1, 0)) << "a newer one was kept";
  EXPECT_EQ(0, stop());
  close(extra);
  for (int fd : idle) close(fd);
}

// Under a descriptor limit below the bound, the bound gives way: the
// oldest idle client makes room, and the loop never runs out of
// descriptors (which would leave the listener ready and the loop spinning).
TEST_F(StandinDaemonTest, ALowDescriptorLimitLowersTheBoundInsteadOfStarvingTheLoop) {
  rlimit own{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  // Raised for the test process, which itself holds 300 client sockets.
  own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
  serveInChild(ServeLimits(), [] {
    // 200 descriptors in the child, far below the default bound of 4096, so the limit rather than
    // the bound decides when room is made.
    rlimit low{200, 200};
    setrlimit(RLIMIT_NOFILE, &low);
  });
  std::vector<int> idle;
  // More clients than the child can hold, so it must drop old ones instead of running out of
  // descriptors.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connectLoopback(port_));
    ASSERT_GE(idle.back(), 0) << i;
  }
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ("HTTP/1.0 200 OK", statusLine(loopbackRoundTrip(port_, "GET / HTTP/1.0\r\n\r\n")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  pollfd oldest{idle[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&oldest, 1, 2000));
  char c;
  EXPECT_EQ(0, read(idle[0], &c, 1)) << "the oldest idle client was dropped";
  EXPECT_EQ(0, stop());
  for (int fd : idle) close(fd);
}

TEST_F(StandinDaemonTest, ReportsReadyOnceBothPidFilesAreWritten) {
  // PidLog is relative, resolving to inst/run/server.pid; since that is not logs/pid, logs/pid is
  // written as well.
  std::filesystem::create_directories(base_ + "/inst/run");
  const std::string pidLog = base_ + "/inst/run/server.pid";
  writeFile(base_ + "/inst/config/tessel.conf", "Security off\nPidLog run/server.pid\n");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // An error log and the write end of the ready pipe are handed to the daemon.
  start("", base_ + "/inst/logs/errors", ready[1]);
  // The parent closes its write end, so end of file on the read end means the daemon has closed
  // its copy.
  close(ready[1]);
  std::string line(16, '\0');
  // One read of up to 16 bytes holds all of "ready\n".
  ssize_t n = read(ready[0], line.data(), line.size());
  line.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ("ready\n", line);
  char more;
  EXPECT_EQ(0, read(ready[0], &more, 1)) << "the daemon lets go of the pipe";
  close(ready[0]);
  const std::string pid = std::to_string(child_) + "\n";
  // Both pid files already hold the pid once ready is read.
  EXPECT_EQ(pid, readFile(pidLog));
  EXPECT_EQ(pid, readFile(pidFile()));
  // Nothing reaches standard error, because the error log was opened before the first message.
  EXPECT_EQ("", errors()) << "messages go to the error log once it is open";
  EXPECT_NE(std::string::npos, readFile(base_ + "/inst/logs/errors").find("stand-in server (pid "));
  EXPECT_EQ(0, stop());
  EXPECT_FALSE(fileExists(pidLog));
  EXPECT_FALSE(fileExists(pidFile()));
}

TEST(StandinErrorLog, TimesAreWrittenAsTheProductsLogsWriteThem) {
  // TZ is saved and restored because errorLogTime uses local time and the test changes the zone.
  const char* zone = ::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const struct {
    std::time_t when;
    std::string text;
  } rows[] = {{0, "[01/Jan/1970:00:00:00 +0000] "}, {1797273958, "[14/Dec/2026:18:45:58 +0000] "}};
  for (const auto& row : rows) EXPECT_EQ(row.text, errorLogTime(row.when)) << row.when;
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  EXPECT_EQ("[01/Jan/1970:02:00:00 +0200] ", errorLogTime(0));
  if (zone != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(StandinDaemonTest, EachLineOfTheErrorLogBeginsWithItsTime) {
  const std::string log = base_ + "/inst/logs/errors";
  start("", log);
  ASSERT_TRUE(waitForFile(pidFile(), std::to_string(child_) + "\n")) << errors();
  // An unchanged config still reloads, adding the second of the three lines.
  ASSERT_EQ(0, kill(child_, SIGHUP));
  EXPECT_EQ(0, stop());
  // Day/month/year:time and a signed four-digit offset in brackets, then the daemon's prefix.
  const std::regex timed(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [-+]\d{4}\] lanternd-wdog: .*)");
  std::vector<std::string> lines;
  std::istringstream text(readFile(log));
  for (std::string line; std::getline(text, line);) {
    EXPECT_TRUE(std::regex_match(line, timed)) << line;
    // The time is cut off so the message text can be compared.
    lines.push_back(line.substr(line.find("] ") + 2));
  }
  // Exactly the startup, reload and stop lines.
  ASSERT_EQ(3u, lines.size()) << readFile(log);
  EXPECT_TRUE(lines[0].starts_with("lanternd-wdog: stand-in server (pid ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("lanternd-wdog: configuration reloaded: serving ")) << lines[1];
  EXPECT_EQ("lanternd-wdog: stopped", lines[2]);
  EXPECT_EQ("", errors()) << "lines before the log is open carry no time";
}

TEST_F(StandinDaemonTest, AnErrorLogThatIsNoRegularFileIsRefused) {
  const std::string log = base_ + "/inst/logs/errors";
  writeFile(base_ + "/elsewhere", "keep\n");
  const struct {
    std::function<void()> plant;
    std::string reason;
  } rows[] = {
      {[&] { ASSERT_EQ(0, symlink((base_ + "/elsewhere").c_str(), log.c_str())); }, "Too many levels of symbolic links"},
      // A FIFO without a reader: the open fails at once instead of waiting.
      {[&] { ASSERT_EQ(0, mkfifo(log.c_str(), 0644)); }, "No such device or address"},
  };
  // The path is cleared each time so the previous row's link or FIFO does not remain.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    std::filesystem::remove(log);
    row.plant();
    start("", log);
    EXPECT_EQ(1, exitStatus(child_));
    child_ = -1;
    EXPECT_EQ("lanternd-wdog: cannot open the error log " + log + ": " + row.reason + "\n", errors());
  }
  // The link target was not written to.
  EXPECT_EQ("keep\n", readFile(base_ + "/elsewhere"));
}

TEST_F(StandinDaemonTest, SecurityNeedsATokenPasswordOnStandardInput) {
  // Security on requires a token password on standard input.
  writeConfig("on");
  start();
  EXPECT_EQ(1, exitStatus(child_));
  child_ = -1;
  EXPECT_EQ("lanternd-wdog: security is on but no token password was given on standard input\n", errors());
  // The daemon ends before writing its pid file.
  EXPECT_FALSE(fileExists(pidFile()));

  // A lone blank line gives no password, since blank lines are skipped.
  start("\n");
  EXPECT_EQ(1, exitStatus(child_));
  child_ = -1;

  start("pass-word-one\n");
  ASSERT_TRUE(waitForFile(pidFile(), std::to_string(child_) + "\n")) << errors();
  EXPECT_EQ(0, stop());
  // The password never appears in the daemon's messages.
  EXPECT_EQ(std::string::npos, errors().find("pass-word-one")) << errors();
}

TEST_F(StandinDaemonTest, StartupErrorsEndTheDaemonWithOneLine) {
  struct Row {
    std::function<void()> spoil;
    std::string message;
  } rows[] = {
      {[&] { std::filesystem::remove(base_ + "/inst/config/server.xml"); },
       "lanternd-wdog: cannot read " + base_ + "/inst/config/server.xml: No such file or directory\n"},
      {[&] {
         writeFile(base_ + "/inst/config/server.xml",
                   serverXml(kGoodLs, "<PROPERTY name=\"docroot\" value=\"" + base_ + "/none\"/>"));
       },
       "lanternd-wdog: cannot use the document root " + base_ + "/none: No such file or directory\n"},
      {[&] { writeFile(base_ + "/inst/config/tessel.conf", "PidLog " + base_ + "/no/dir/pid\n"); },
       "lanternd-wdog: cannot write the pid file " + base_ + "/no/dir/pid: No such file or directory\n"},
  };
  // Each row starts from a good config and breaks one thing. The error must be the only line on
  // standard error.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    writeConfig("off");
    row.spoil();
    start();
    EXPECT_EQ(1, exitStatus(child_));
    child_ = -1;
    EXPECT_EQ(row.message, errors());
  }

  writeConfig("off");
  int busy = -1;
  // The test occupies the port first, so the daemon's listen fails with EADDRINUSE.
  ASSERT_EQ("", listenOnLoopback(port_, &busy));
  start();
  EXPECT_EQ(1, exitStatus(child_));
  child_ = -1;
  // Closed only after the daemon has exited, so the port stays taken for the whole start.
  close(busy);
  EXPECT_EQ("lanternd-wdog: cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use\n",
            errors());
}
