#ifndef SERVERROOT_RESTORE_JOURNAL_H_
#define SERVERROOT_RESTORE_JOURNAL_H_

// The two records a restore keeps in an instance's backup store beside the
// catalogue (builder/backup/backup_catalog.h names them):
//
// restore.last, which tag the newest restore put back and which tag holds
// the files it replaced (its undo tag), one line:
//
//   tag 6 undo 9
//
// restore.journal, the intent of a restore in progress: written whole (and
// synced) before the first live file changes, removed after the last one
// changed. Whoever finds it writes every file it holds again; writing a file
// twice does no harm, so a journal can be replayed any number of times. Its
// first line names the format, its second is a restore.last line; then, as
// data fields (length in decimal, ':', the bytes; tree/as_account.h), for
// each file the number of places it goes to, those places (paths below the
// server root) and its text; then the field "end", without which the journal
// counts as cut. A journal of one file put in two places:
//
//   larkinctl restore journal 1
//   tag 6 undo 9
//   1:225:https-www/config/obj.conf26:https-www/conf_bk/obj.conf5:Init\n3:end
//
// (the "\n" being the text's own line feed).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A restore: the tag it puts back and its undo tag.
struct RestoreRecord {
  long tag = 0;
  long undo = 0;
};

// "tag T undo U\n".
std::string restoreRecordText(const RestoreRecord& record);
// The record of such a line (its line feed included); nullopt for any other
// text, or numbers below 1.
std::optional<RestoreRecord> parseRestoreRecord(std::string_view text);

struct JournalFile {
  std::vector<std::string> places;  // paths below the server root
  std::string text;
};

struct RestoreJournal {
  RestoreRecord record;
  std::vector<JournalFile> files;
};

std::string restoreJournalText(const RestoreJournal& journal);

enum class JournalState {
  kNotAJournal,  // not even the record can be read
  kCut,          // the record is there, the files are not all there
  kWhole,
};

// Reads `text` into `journal`: the record when it is there, the files only
// when the whole journal is.
JournalState parseRestoreJournal(std::string_view text, RestoreJournal* journal);

#endif  // SERVERROOT_RESTORE_JOURNAL_H_
