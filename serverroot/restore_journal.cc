/*
 * Writes and reads a restore journal: a format line, a record line "tag N undo M", then for each
 * file a count of places, that many place fields and the file text, all as data fields, ending
 * with an "end" field. parseRestoreJournal returns kNotAJournal when the header or record is
 * wrong. It returns kCut when the fields stop early, a count is bad or bytes follow "end", and it
 * fills journal->files only on kWhole.
 */
#include "serverroot/restore_journal.h"

#include <charconv>
#include <utility>

#include "tree/as_account.h"

namespace {

constexpr std::string_view kFormatLine = "larkinctl restore journal 1\n";
constexpr std::string_view kEnd = "end";
// A file goes to its live place and the store's own copy; more is garbage.
constexpr long kMaxPlaces = 4;

// The number `text` is, whole; nullopt for anything else.
std::optional<long> wholeNumber(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring end to reach the end of the text rejects "12a", and the empty check rejects "".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Takes the next " WORD NUMBER" (or "WORD NUMBER" at the start) off `text`.
std::optional<long> takeWord(std::string_view* text, std::string_view word) {
  // The word must be followed by a space, and its number must end at a space or newline: for "tag
  // 3 undo 9\n", 3 is taken and "undo 9\n" is left.
  if (!text->starts_with(word) || text->size() <= word.size() || (*text)[word.size()] != ' ') return std::nullopt;
  text->remove_prefix(word.size() + 1);
  size_t end = text->find_first_of(" \n");
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<long> number = wholeNumber(text->substr(0, end));
  text->remove_prefix(end);
  if (!text->empty() && text->front() == ' ') text->remove_prefix(1);
  return number;
}

}  // namespace

std::string restoreRecordText(const RestoreRecord& record) {
  return "tag " + std::to_string(record.tag) + " undo " + std::to_string(record.undo) + "\n";
}

std::optional<RestoreRecord> parseRestoreRecord(std::string_view text) {
  RestoreRecord record;
  std::optional<long> tag = takeWord(&text, "tag");
  // undo is read only when tag parsed, so a bad tag stops the parse there.
  std::optional<long> undo = tag ? takeWord(&text, "undo") : std::nullopt;
  // Exactly the newline must be left, and both numbers must be at least 1.
  if (!undo || text != "\n" || *tag < 1 || *undo < 1) return std::nullopt;
  record.tag = *tag;
  record.undo = *undo;
  return record;
}

std::string restoreJournalText(const RestoreJournal& journal) {
  std::string text = std::string(kFormatLine) + restoreRecordText(journal.record);
  for (const JournalFile& file : journal.files) {
    appendDataField(&text, std::to_string(file.places.size()));
    for (const std::string& place : file.places) appendDataField(&text, place);
    appendDataField(&text, file.text);
  }
  appendDataField(&text, kEnd);
  return text;
}

JournalState parseRestoreJournal(std::string_view text, RestoreJournal* journal) {
  if (!text.starts_with(kFormatLine)) return JournalState::kNotAJournal;
  text.remove_prefix(kFormatLine.size());
  size_t eol = text.find('\n');
  std::optional<RestoreRecord> record =
      eol == std::string_view::npos ? std::nullopt : parseRestoreRecord(text.substr(0, eol + 1));
  if (!record) return JournalState::kNotAJournal;
  journal->record = *record;
  // Files are cleared early, so after kCut the record is set and files stays empty.
  journal->files.clear();
  text.remove_prefix(eol + 1);
  std::vector<JournalFile> files;
  for (std::string field; takeDataField(&text, &field);) {
    if (field == kEnd) {
      // Anything after "end" marks the journal as cut, not whole.
      if (!text.empty()) return JournalState::kCut;
      journal->files = std::move(files);
      return JournalState::kWhole;
    }
    std::optional<long> count = wholeNumber(field);
    // A negative count or one above kMaxPlaces is read as damage, not as a file.
    if (!count || *count < 0 || *count > kMaxPlaces) return JournalState::kCut;
    JournalFile file;
    file.places.resize(static_cast<size_t>(*count));
    for (std::string& place : file.places) {
      if (!takeDataField(&text, &place)) return JournalState::kCut;
    }
    if (!takeDataField(&text, &file.text)) return JournalState::kCut;
    files.push_back(std::move(file));
  }
  // The fields ran out before "end", as happens when a write was cut short.
  return JournalState::kCut;
}
