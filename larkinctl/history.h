#ifndef LARKINCTL_HISTORY_H_
#define LARKINCTL_HISTORY_H_

// The configuration history of one instance, its backup store (conf_bk), as
// data: its tags, a snapshot of the live files, a restore of a tag, and the
// difference between a tag and the live files or another tag. `larkinctl
// backups` prints what these return; the console shows it.
//
// A snapshot, a restore and a diff hold the store's lock while they work,
// and first finish a restore an earlier run left unfinished: until then the
// live files may be part old, part new. What that did is in the outcome's
// `note` (empty when none was pending), also when the operation itself then
// fails.
//
// Error convention: the operations that change or compare return a Status
// (base/status.h). Its code is kBadBackupRequest when the request itself is
// wrong (a bad time, too many tags: what larkinctl reports with its usage
// line), EBUSY when a restore meets a running instance and is not forced,
// and another errno value (EIO when no call failed) for every other failure;
// the message is for people. Texts that come from the
// files of the instance's account (its diff, messages quoting its files)
// arrive with every control character but line feed and tab as "\xNN", as
// everything the account's work says does (tree/as_account.h). The older
// readers return an error text, empty on success.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

struct Ctl;

// The code of a request that is wrong in itself, whatever the store holds.
inline constexpr int kBadBackupRequest = EINVAL;

// One tag of an instance's backup store, as `backups list` shows it.
struct BackupTagSummary {
  int number = 0;       // never changes, never reused; 1 is the first ever made
  long time = 0;        // seconds since the epoch
  std::string comment;  // without its final line feed
  std::vector<std::pair<std::string, int>> files;  // file name, version
  // One of the partial tags the creation of the instance made (the k-th
  // holds its first k files); shown together as one "created" entry.
  bool isCreation = false;
};

// A tag's time (seconds since the epoch) in UTC through strftime's `format`;
// "?" when it cannot be shown.
std::string tagTimeText(long time, const char* format);

// The tags of instance `id`'s backup store, oldest first; an error text when
// the store cannot be opened.
[[nodiscard]] std::string readBackupTags(const Ctl& ctl, const std::string& id,
                                         std::vector<BackupTagSummary>* tags);

// Finishes a restore of instance `id` that was interrupted (killed, or a
// failed write), or, where it cannot, puts back the files it had saved
// before it started; does nothing when none is pending. Returns the note to
// show (empty when there was nothing to do); `*error` receives what went
// wrong.
std::string finishInterruptedRestore(const Ctl& ctl, const std::string& id, std::string* error);

// What a snapshot did.
struct SnapshotOutcome {
  std::string note;             // an interrupted restore finished first
  bool isMade = false;          // a new tag holds the live files
  bool isCommentAdded = false;  // nothing changed; the comment went to the newest tag
  long tag = 0;                 // the new tag, or the newest one when nothing changed
};

// Copies the live files of instance `id` that differ from its newest tag
// (all of them with `isForced`) into a new tag with `comment`. When nothing
// changed no tag is made: a comment is then added to the newest tag.
[[nodiscard]] Status snapshotBackup(const Ctl& ctl, const std::string& id,
                                        const std::optional<std::string>& comment, bool isForced,
                                        SnapshotOutcome* outcome);

// Which tag a restore puts back: `tag` or `before`, exactly one of them.
struct RestoreRequest {
  std::optional<std::string> tag;     // its number, as the user wrote it
  std::optional<std::string> before;  // the newest tag at or before this time: seconds
                                      // since the epoch or YYYY-MM-DDTHH:MM:SS[Z], UTC
  bool isForced = false;              // even while the instance runs
};

// What a restore did.
struct RestoreOutcome {
  std::string note;  // an interrupted restore finished first
  long tag = 0;      // the tag put back
  long undo = 0;     // the tag holding the files as they were before
  // Where each file of the tag went, relative to the server root; the first
  // place of each.
  std::vector<std::string> written;
};

// Puts back the files of a tag of instance `id`: the live files are first
// kept as a tag (a new one, unless they equal the newest), then a journal of
// the files to write is committed and replayed, so that a killed restore
// ends, once finished by the next operation, as the old or the new files.
// Refused with EBUSY while the instance runs, unless forced.
[[nodiscard]] Status restoreBackup(const Ctl& ctl, const std::string& id, const RestoreRequest& request,
                                       RestoreOutcome* outcome);

// How two sides of a comparison differ.
struct DiffOutcome {
  std::string note;          // an interrupted restore finished first
  bool isDifferent = false;  // some file differs, or one side lacks it
  // `diff -u` of each file that differs, in the catalogue's order; a file
  // one side lacks is compared with /dev/null. On a failure, what was
  // compared before it.
  std::string text;
};

// Compares tags of instance `id`, each named by its number as the user
// wrote it: none, the tag the live files were last made from (the restored
// tag right after a restore, else the newest) against the live files; one,
// that tag against the live files; two, the first against the second. The
// live side holds the files of the tag and the configuration files no tag
// holds yet. More than two tags is a bad request.
[[nodiscard]] Status diffBackup(const Ctl& ctl, const std::string& id, const std::vector<std::string>& tags,
                                    DiffOutcome* outcome);

// What `larkinctl backups ID snapshot` and `restore` print when they
// succeed, for a page to show the same words: one line for a snapshot; a
// line per file written, then the tags, for a restore.
std::string snapshotReport(const std::string& id, const SnapshotOutcome& outcome);
std::string restoreReport(const std::string& id, const RestoreOutcome& outcome);

#endif  // LARKINCTL_HISTORY_H_
