#include "serverroot/instance_config.h"

#include <string>

#include <gtest/gtest.h>

#include "serverroot/directive_file.h"

// The judgement of one tessel.conf, as one compact line.
static std::string judged(const std::string& text) {
  InstanceConfig config;
  Status status = parseTesselConf(text, "t", &config);
  if (!status.ok()) return "error " + status.message;
  return std::string(config.isSecure ? "secure" : "plain") + " pidlog=" + config.pidLog +
         " user=" + config.user + " name=" + config.serverName;
}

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

TEST(InstanceConfig, FieldsBeforeARefusedLineAreKept) {
  InstanceConfig config;
  EXPECT_FALSE(parseTesselConf("Security on\nUser web\nSecurity maybe\nPidLog x\n", "t", &config).ok());
  EXPECT_TRUE(config.isSecure);
  EXPECT_EQ(config.user, "web");
  EXPECT_EQ(config.pidLog, "");
}

TEST(InstanceConfig, ServerXmlGivesTheFirstListenerPortAndTheVirtualServerDocumentRoot) {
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

TEST(InstanceConfig, PidFileIsTakenFromTheInstanceUnlessAbsolute) {
  EXPECT_EQ(pidFilePath("/r/https-a", ""), "/r/https-a/logs/pid");
  EXPECT_EQ(pidFilePath("/r/https-a", "run/x.pid"), "/r/https-a/run/x.pid");
  EXPECT_EQ(pidFilePath("/r/https-a", "/var/run/a.pid"), "/var/run/a.pid");
}
