/*
 * Checks directiveLines on a text that mixes comments, empty and indented lines, tab and
 * carriage-return blanks and a last line without a line feed, and checks that a text of only
 * blanks and comments gives no line at all.
 */
#include "base/directive_lines.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DirectiveLines, SplitsKeyAndValueAndSkipsCommentsAndEmptyLines) {
  const std::string text =
      "# a comment\n"
      "\n"
      "  ServerName   host.example  \r\n"
      "Security\ton\n"
      "Lone\n"
      "   # indented comment\n"
      "Init fn=x a=\"b c\"\n"
      "Key\rvalue\n"
      "Last line";
  std::vector<DirectiveLine> lines = directiveLines(text);
  // Nine lines go in; the comment, the empty line and the indented comment leave six, whose
  // numbers keep the gaps.
  ASSERT_EQ(lines.size(), 6u);
  const struct {
    const char* text;
    const char* key;
    const char* value;
    int number;
  } expected[] = {
      {"ServerName   host.example", "ServerName", "host.example", 3},
      {"Security\ton", "Security", "on", 4},
      {"Lone", "Lone", "", 5},
      {"Init fn=x a=\"b c\"", "Init", "fn=x a=\"b c\"", 7},
      {"Key\rvalue", "Key", "value", 8},
      {"Last line", "Last", "line", 9},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i].text) << i;
    EXPECT_EQ(lines[i].key, expected[i].key) << i;
    EXPECT_EQ(lines[i].value, expected[i].value) << i;
    EXPECT_EQ(lines[i].number, expected[i].number) << i;
  }
}

TEST(DirectiveLines, NothingInABlankText) {
  EXPECT_TRUE(directiveLines("").empty());
  EXPECT_TRUE(directiveLines("\n\n \t\r\n#x").empty());
}

}  // namespace
