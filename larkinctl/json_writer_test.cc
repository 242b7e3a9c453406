/*
 * Checks jsonQuoted row by row, from escapes and control bytes to valid multibyte text and
 * rejected sequences, where each rejected byte becomes one U+FFFD. Also checks that JsonWriter
 * puts commas between members, none after a key, and a final line feed after a finished document.
 */
#include "larkinctl/json_writer.h"

#include <gtest/gtest.h>

TEST(JsonWriter, QuotesEveryKindOfByte) {
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},                // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},     // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  // Streaming the input into the failure message shows which row failed.
  for (const auto& row : rows) EXPECT_EQ(jsonQuoted(row.in), row.out) << row.in;
}

TEST(JsonWriter, PlacesCommasInNestedDocuments) {
  JsonWriter json;
  json.beginObject();
  json.key("a");
  json.beginArray();
  json.number(1);
  json.beginObject();
  json.endObject();
  json.null();
  json.endArray();
  json.key("b");
  json.boolean(false);
  json.key("c\n");
  json.string("x");
  json.endObject();
  EXPECT_EQ(json.text(), "{\"a\":[1,{},null],\"b\":false,\"c\\n\":\"x\"}\n");
}

TEST(JsonWriter, WritesAnEmptyArrayAsADocument) {
  JsonWriter json;
  json.beginArray();
  json.endArray();
  EXPECT_EQ(json.text(), "[]\n");
}
