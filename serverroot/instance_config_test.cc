/*
 * Tests pin down how an instance's configuration files are judged and read. judged() renders one
 * tessel.conf parse as a single compact line, and problems() joins every message
 * tesselConfProblems gives. Table rows then cover key case, the last line of a key winning, value
 * kinds, the builder's own fixture files, the fields kept before a refused line, server.xml port
 * and docroot lookup, agreement of the three server names, pid file paths, and the values refused
 * before they are written.
 */
#include "serverroot/instance_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serverroot/directive_file.h"
#include "tests/testutil.h"

// The judgement of one tessel.conf, as one compact line.
static std::string judged(const std::string& text) {
  // The path "t" makes every message begin "t:N:", as the expected rows spell it.
  InstanceConfig config;
  Status status = parseTesselConf(text, "t", &config);
  // A refusal is rendered as "error " followed by the message, which the later test strips again
  // by its six characters.
  if (!status.ok()) return "error " + status.message;
  return std::string(config.isSecure ? "secure" : "plain") + " pidlog=" + config.pidLog +
         " user=" + config.user + " name=" + config.serverName;
}

// The second row shows that the last line of a key wins, whatever its letter case. The fifth shows
// that a comment line sets nothing and the later User replaces the earlier one.
TEST(InstanceConfig, TesselConfIsJudgedOnceForEveryProgram) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"Security on\n", "secure pidlog= user= name="},
      {"security ON\nSECURITY off\nSecurity oN\n", "secure pidlog= user= name="},
      // A carriage return ends a key as a blank does, wherever it is.
      {"Security\ron\r\n", "secure pidlog= user= name="},
      {"  User\tweb \r\nServerName  www.example.com\nPidLog logs/other.pid\n",
       "plain pidlog=logs/other.pid user=web name=www.example.com"},
      {"# Security on\n\nUser a\nUser b\n", "plain pidlog= user=b name="},
      {"Security yes\n", "error t:1: Security must be on or off, not [yes]"},
      {"Security\n", "error t:1: Security must be on or off, not []"},
      {"User web\nPidLog\n", "error t:2: PidLog names no file"},
      {"PidLog \r\n", "error t:1: PidLog names no file"},
      {"Sec.urity on\n", "error t:1: [Sec.urity on] is not a directive"},
      {"Init fn=\"open\n", "error t:1: " + [] {
         // The message for an unterminated Init quote comes from parseTesselDirectives itself,
         // dropping what precedes its first ": ", so the row follows that parser's wording.
         std::vector<Directive> unused;
         std::string err = parseTesselDirectives("Init fn=\"open\n", "t", &unused);
         return err.substr(err.find(": ") + 2);
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(judged(row.text), row.expected);
  }
}

// Every problem of one tessel.conf, one a line.
static std::string problems(const std::string& text) {
  std::string lines;
  for (const std::string& problem : tesselConfProblems(text, "t")) lines += problem + "\n";
  return lines;
}

// In the fourth row the empty ServerName gets no message because any text, even none, is accepted
// for it. The number rows show that a sign, a hex prefix and a value above the int maximum are
// each refused.
TEST(InstanceConfig, EveryTesselDirectiveIsJudgedByItsKeyAndValue) {
  const struct {
    std::string text;
    std::string problems;
  } rows[] = {
      // Keys in any letter case; numbers and switches as the builder writes them.
      {"rqthrottle 128\nRQTHROTTLEMIN 8\nThreadIncrement 4\nStackSize 131072\ndns ON\nDNS off\n", ""},
      {"TarnicRoot /r\nServerName a\nServerID https-a\nAdminUsers /r/admpw\nTempDir /tmp/x\n"
       "DefaultLanguage fr\nUser\nInit fn=flex-init\ninit fn=\"load-modules\" shlib=\"/x y.so\"\n",
       ""},
      {"Security on\nKeepAlive on\nServerRoot /r\n",
       "t:2: unknown directive [KeepAlive]\nt:3: unknown directive [ServerRoot]\n"},
      {"RqThrottle\nServerID\nTempDir \r\nPidLog\nSecurity\nServerName\n",
       "t:1: RqThrottle has no value\nt:2: ServerID has no value\nt:3: TempDir has no value\n"
       "t:4: PidLog names no file\nt:5: Security must be on or off, not []\n"},
      {"RqThrottle many\nThreadIncrement -4\nStackSize 0x20000\nRqThrottleMin 99999999999\n",
       "t:1: RqThrottle must be a whole number, not [many]\nt:2: ThreadIncrement must be a whole number, not [-4]\n"
       "t:3: StackSize must be a whole number, not [0x20000]\n"
       "t:4: RqThrottleMin must be a whole number, not [99999999999]\n"},
      {"DNS nolog\nSecurity maybe\n",
       "t:1: DNS must be on or off, not [nolog]\nt:2: Security must be on or off, not [maybe]\n"},
      {"Init access=x\nInit fn=\nInit fn=\"\"\nInit\n",
       "t:1: Init names no function (fn=)\nt:2: Init has fn= without a function\n"
       "t:3: Init has fn= without a function\nt:4: Init names no function (fn=)\n"},
      {"Sec.urity on\nInit fn=a shlib\n",
       "t:1: [Sec.urity on] is not a directive\nt:2: parameter [shlib] is not name=value\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(problems(row.text), row.problems);
    // The first problem is the one every program refuses the file with.
    std::string first = row.problems.substr(0, row.problems.find('\n'));
    EXPECT_EQ(judged(row.text).starts_with("error ") ? judged(row.text).substr(6) : "", first);
  }
}

// Files as the builder writes them must give no problem at all, and the expected pid paths keep
// the fixtures' @INSTANCES@ text as written.
TEST(InstanceConfig, TheTesselConfsTheBuilderWritesAreAccepted) {
  const struct {
    const char* fixture;
    std::string expected;
  } rows[] = {
      {"admin_tessel.conf", "plain pidlog=@INSTANCES@/https-admserv/logs/pid user=nobody name=www.example.com"},
      {"http_tessel.conf", "plain pidlog=@INSTANCES@/https-www/logs/pid user=webuser name=www.example.com"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture);
    // The fixtures are read from FIXTURES_DIR/main_conf.
    const std::string text = readFile(std::string(FIXTURES_DIR) + "/main_conf/" + row.fixture);
    EXPECT_EQ(problems(text), "");
    EXPECT_EQ(judged(text), row.expected);
  }
}

// The third line is refused, so the Security and User of the first two lines are kept and the
// PidLog of line four is never applied.
TEST(InstanceConfig, FieldsBeforeARefusedLineAreKept) {
  InstanceConfig config;
  EXPECT_FALSE(parseTesselConf("Security on\nUser web\nSecurity maybe\nPidLog x\n", "t", &config).ok());
  EXPECT_TRUE(config.isSecure);
  EXPECT_EQ(config.user, "web");
  EXPECT_EQ(config.pidLog, "");
}

TEST(InstanceConfig, ServerXmlGivesTheFirstListenerPortAndTheVirtualServerDocumentRoot) {
  // The docroot value holds "&amp;", which every row expects decoded to "/srv/a&b".
  const std::string vs = "<VS id=\"v\"><PROPERTY name=\"docroot\" value=\"/srv/a&amp;b\"/></VS>";
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"<SERVER><LS port=\"8080\"/><LS port=\"81\"/>" + vs + "</SERVER>", "8080 /srv/a&b"},
      {"<SERVER><LS\r\nport='0443'/>" + vs + "</SERVER>", "443 /srv/a&b"},
      {"<SERVER><LS port=\"0\"/>" + vs + "</SERVER>",
       "error x: port [0] of the LS element is not a number from 1 to 65535"},
      {"<SERVER><LS id=\"a\"/>" + vs + "</SERVER>", "error x: the LS element has no port attribute"},
      {"<SERVER><LS port=\"80\"/><VS/></SERVER>", "error x: no docroot property in the VS element"},
      {"<SERVER>" + vs + "</SERVER>", "error x: no LS element gives the port"},
      {"<SERVER>\n<!-- <LS port=\"80\"/>", "error x:2: unterminated <!--"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    InstanceConfig config;
    Status status = parseServerXml(row.text, "x", &config);
    EXPECT_EQ(status.ok() ? std::to_string(config.port) + " " + config.docRoot : "error " + status.message,
              row.expected);
  }
}

// Each row is spliced into one LS and one VS element, with a fixed port and docroot, so only the
// names vary.
TEST(InstanceConfig, TheThreeCopiesOfTheServerNameMustAgree) {
  const struct {
    std::string tessel;
    std::string ls;  // attributes of the LS element besides its port
    std::string vs;  // attributes of the VS element
    std::string expected;
  } rows[] = {
      {"ServerName www.example.com", "servername=\"www.example.com\"", "urlhosts=\"www.example.com\"", ""},
      {"ServerName WWW.example.com", "servername=\"www.Example.com\"", "urlhosts=\"a.example www.example.com\"",
       ""},
      // A copy that is not written is not compared.
      {"# no name", "servername=\"a\"", "urlhosts=\"a\"", ""},
      {"ServerName a", "", "", ""},
      {"ServerName a", "servername=\"b\"", "urlhosts=\"a\"",
       "server names disagree: tessel.conf ServerName [a], server.xml LS servername [b], VS urlhosts [a]"},
      {"ServerName a", "servername=\"a\"", "urlhosts=\"b c\"",
       "server names disagree: tessel.conf ServerName [a], server.xml LS servername [a], VS urlhosts [b c]"},
      {"# no name", "servername=\"a&amp;\"", "urlhosts=\"b\"",
       "server names disagree: tessel.conf ServerName [], server.xml LS servername [a&], VS urlhosts [b]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tessel + " / " + row.ls + " / " + row.vs);
    InstanceConfig config;
    // The line "# no name" is a comment, so ServerName stays empty and the LS servername stands
    // for the name.
    ASSERT_TRUE(parseTesselConf(row.tessel + "\n", "t", &config).ok());
    const std::string xml = "<SERVER><LS port=\"80\" " + row.ls + "/><VS " + row.vs +
                            "><PROPERTY name=\"docroot\" value=\"/d\"/></VS></SERVER>";
    ASSERT_TRUE(parseServerXml(xml, "x", &config).ok());
    EXPECT_EQ(serverNamesProblem(config), row.expected);
  }
}

// The three cases are an empty PidLog, a relative one joined to the instance directory, and an
// absolute one kept as written.
TEST(InstanceConfig, PidFileIsTakenFromTheInstanceUnlessAbsolute) {
  EXPECT_EQ(pidFilePath("/r/https-a", ""), "/r/https-a/logs/pid");
  EXPECT_EQ(pidFilePath("/r/https-a", "run/x.pid"), "/r/https-a/run/x.pid");
  EXPECT_EQ(pidFilePath("/r/https-a", "/var/run/a.pid"), "/var/run/a.pid");
}

// Apostrophes, spaces, an empty value and UTF-8 bytes are accepted. The NUL row is built with an
// explicit length of 5 so that the zero byte and the 'x' after it stay in the value.
TEST(InstanceConfigValues, ValuesThatWouldBreakAConfigurationLineOrMarkupAreRefused) {
  const std::string control = "Line breaks and other control characters are not accepted.";
  const std::string markup = "The characters < > & and \" are not accepted.";
  const struct {
    std::string value;
    std::string reason;
  } rows[] = {
      {"www.example.com", ""},
      {"/srv/my docs/it's", ""},
      {"", ""},
      {"caf\xC3\xA9", ""},
      {"a\nUser root", control},
      {"a\r", control},
      {"tab\there", control},
      {std::string("nul\0x", 5), control},
      {"del\x7F", control},
      {"a<b", markup},
      {"x\" port=\"1", markup},
      {"R&D", markup},
      {"a>b", markup},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(unacceptableValueReason(row.value), row.reason);
  }
}
