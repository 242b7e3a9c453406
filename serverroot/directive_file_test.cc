/*
 * Tests the tessel.conf reader and the obj.conf check through their public functions, each error
 * case a table row of input text and the exact message expected, path and line included.
 */
#include "serverroot/directive_file.h"

#include <gtest/gtest.h>

TEST(DirectiveFile, ReadsTesselDirectivesLastOneWinning) {
  std::vector<Directive> directives;
  ASSERT_EQ(parseTesselDirectives("# comment\n  User nobody  \n\nServerName a.example\n"
                                  "Init fn=\"load-modules\" shlib=\"/x y.so\" flags=now\n"
                                  "Init fn=flex-init format.access=\"%a% \\\"%b%\\\" [x]\"\n"
                                  "user www-data\n",
                                  "tessel.conf", &directives),
            "");
  ASSERT_EQ(directives.size(), 5u);
  EXPECT_EQ(directives[2].key, "Init");
  EXPECT_EQ(directives[4].line, 7);
  // USER matches "User nobody" and "user www-data" alike; the later one wins.
  EXPECT_EQ(directiveValue(directives, "USER"), "www-data");
  EXPECT_EQ(directiveValue(directives, "ServerName"), "a.example");
  EXPECT_EQ(directiveValue(directives, "PidLog"), "");
}

TEST(DirectiveFile, NamesFileAndLineOfABrokenTesselLine) {
  struct {
    std::string text;
    std::string error;
  } rows[] = {
      {"User nobody\n=x\n", "t.conf:2: [=x] is not a directive"},
      {"Us<er nobody\n", "t.conf:1: [Us<er nobody] is not a directive"},
      {"Init fn=\"load\n", "t.conf:1: unterminated quoted value"},
      {"Init fn=a shlib\n", "t.conf:1: parameter [shlib] is not name=value"},
  };
  // Each row must fail on its first broken line, with that line's number after the path.
  for (const auto& row : rows) {
    std::vector<Directive> directives;
    EXPECT_EQ(parseTesselDirectives(row.text, "t.conf", &directives), row.error) << row.text;
  }
}

TEST(DirectiveFile, ChecksObjConfObjectsAndParameters) {
  const std::string good =
      "# objects\n<Object name=\"default\">\nNameTrans fn=document-root root=\"$docroot\"\n"
      "Service method=(GET|HEAD) type=*~tessel-internal/* fn=send-file\n</Object>\n"
      "<Object name=cgi>\nObjectType fn=force-type type=magnus-internal/cgi\n</Object>\n";
  EXPECT_EQ(checkObjConf(good, "obj.conf"), "");
  struct {
    std::string text;
    std::string error;
  } rows[] = {
      {"<Object name=a>\nService fn=x\n", "o:1: <Object> is never closed"},
      {"</Object>\n", "o:1: </Object> without <Object>"},
      {"<Object name=a>\n<Object name=b>\n", "o:2: <Object> inside the object opened on line 1"},
      {"<Object name=a\n", "o:1: malformed tag <Object name=a"},
      {"<Client>\n", "o:1: malformed tag <Client>"},
      {"Service fn=\"x\n", "o:1: unterminated quoted value"},
      {"Service fn=\"x\\\"\n", "o:1: unterminated quoted value"},
      {"Service fn=\"x\"y\n", "o:1: text right after a quoted value"},
      {"Service fn\n", "o:1: parameter [fn] is not name=value"},
  };
  // Only the first problem comes back; in fn="x\" the backslash keeps the closing quote, so the
  // value is unterminated.
  for (const auto& row : rows) EXPECT_EQ(checkObjConf(row.text, "o"), row.error) << row.text;
}
