/*
 * Checks the restore journal and record formats: a journal is written exactly as the header's
 * example shows, every prefix of a written journal reads as no journal or as cut with no files
 * while only the full text reads as whole, and the record parser accepts nothing but its own exact
 * line.
 */
#include "serverroot/restore_journal.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The second file's text holds a NUL and looks like the end field, so only the length prefix can
// place the end; the empty file's text is written as the field "0:".
RestoreJournal sample() {
  RestoreJournal journal;
  journal.record = {6, 9};
  journal.files = {{{"https-www/config/obj.conf", "https-www/conf_bk/obj.conf"}, "Init\n"},
                   {{"httpacl/generated.https-www.acl"}, std::string("a\0b:3:end", 9)},
                   {{"https-www/config/empty"}, ""}};
  return journal;
}

TEST(RestoreJournal, IsWrittenAsDocumented) {
  RestoreJournal journal;
  journal.record = {6, 9};
  journal.files = {{{"https-www/config/obj.conf", "https-www/conf_bk/obj.conf"}, "Init\n"}};
  EXPECT_EQ(restoreJournalText(journal),
            "larkinctl restore journal 1\ntag 6 undo 9\n"
            "1:225:https-www/config/obj.conf26:https-www/conf_bk/obj.conf5:Init\n3:end");
}

// A journal is written whole, but its account may cut it: every shorter text
// must read as cut (its record known) or as no journal, never as whole with
// fewer files, which would leave a mix of old and new files.
TEST(RestoreJournal, EveryTruncationIsCutOrNoJournalAndOnlyTheWholeTextIsWhole) {
  const RestoreJournal written = sample();
  const std::string text = restoreJournalText(written);
  // Just past the second line feed, where the record line ends: the format line is 28 bytes and
  // "tag 6 undo 9\n" is 13, so recordEnd is 41.
  const size_t recordEnd = text.find('\n', text.find('\n') + 1) + 1;
  for (size_t size = 0; size <= text.size(); ++size) {
    RestoreJournal read;
    JournalState state = parseRestoreJournal(std::string_view(text).substr(0, size), &read);
    if (size == text.size()) {
      ASSERT_EQ(state, JournalState::kWhole);
      ASSERT_EQ(read.files.size(), written.files.size());
      for (size_t i = 0; i < read.files.size(); ++i) {
        EXPECT_EQ(read.files[i].places, written.files[i].places);
        EXPECT_EQ(read.files[i].text, written.files[i].text);
      }
    } else {
      EXPECT_EQ(state, size < recordEnd ? JournalState::kNotAJournal : JournalState::kCut) << size;
      EXPECT_TRUE(read.files.empty()) << size;
    }
    if (state != JournalState::kNotAJournal) {
      EXPECT_EQ(read.record.tag, 6);
      EXPECT_EQ(read.record.undo, 9);
    }
  }
  RestoreJournal read;
  // Bytes after the end field make the journal cut, not whole.
  EXPECT_EQ(parseRestoreJournal(text + "1:x", &read), JournalState::kCut);
}

TEST(RestoreRecord, ReadsOnlyItsOwnLine) {
  struct {
    std::string text;
    // A tag of 0 marks a row that must be refused, and its undo is then unchecked.
    long tag;  // 0: refused
    long undo;
  } rows[] = {
      {"tag 6 undo 9\n", 6, 9},     {"tag 12 undo 12\n", 12, 12}, {"tag 6 undo 9", 0, 0},
      {"tag 6 undo 9\nx", 0, 0},    {"tag 0 undo 9\n", 0, 0},     {"tag 6 undo -1\n", 0, 0},
      {"tag six undo 9\n", 0, 0},   {"tag 6  undo 9\n", 0, 0},    {"undo 9 tag 6\n", 0, 0},
      {"tag 99999999999999999999 undo 1\n", 0, 0},
  };
  for (const auto& row : rows) {
    std::optional<RestoreRecord> record = parseRestoreRecord(row.text);
    EXPECT_EQ(record.has_value(), row.tag != 0) << row.text;
    if (record) {
      EXPECT_EQ(record->tag, row.tag);
      EXPECT_EQ(record->undo, row.undo);
      // Accepted rows must come back byte for byte, line feed included.
      EXPECT_EQ(restoreRecordText(*record), row.text);
    }
  }
}

}  // namespace
