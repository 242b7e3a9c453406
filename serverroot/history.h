#ifndef SERVERROOT_HISTORY_H_
#define SERVERROOT_HISTORY_H_

// The configuration history of one instance, its backup store (conf_bk), as
// data: its tags and files, a snapshot of the live files, a restore of a tag,
// the difference between a tag and the live files or another tag, and the
// limits the store prunes itself by. Each operation takes the server root
// (without a trailing '/') and the instance's id; those that make tags or
// prune also the platform seam, for the clock and the sizes of the copies.
// Nothing here prints: `larkinctl backups` prints what these return and the
// console shows it.
//
// The instance tree belongs to the server account: the work in it is done by
// a child that has become that account (tree/as_account.h) and hands its
// results back as data. Only the ACL files in the server root's httpacl
// directory, which root keeps, are read and written by the calling process.
//
// Every operation but readBackupTags holds the store's lock while it works,
// and first finishes a restore an earlier run left unfinished: until then the
// live files may be part old, part new. What that did is in the outcome's
// `note` (empty when none was pending), also when the operation itself then
// fails. What the account's work wrote on its standard streams (diff's own
// complaints, why it could not become the account) is in the outcome's
// `accountOutput`, escaped as below; larkinctl shows it on its standard
// error before the note.
//
// Error convention: every operation returns a Status (base/status.h). Its
// code is kBadBackupRequest when the request itself is wrong (a bad time,
// too many tags, a prune that names no limit: what larkinctl reports with
// its usage line), EBUSY when a restore meets a running instance and is not
// forced, and another errno value (EIO when no call failed) for every other
// failure; the message is for people. Texts that come from the files of the
// instance's account (its diff, messages quoting its files) arrive with
// every control character but line feed and tab as "\xNN", as everything
// the account's work says does (tree/as_account.h); tag comments and file
// names arrive as the store holds them.

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "serverroot/restore_journal.h"

class Env;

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

// A tag number or a count as the user wrote it: a whole decimal number, not
// negative; nullopt for anything else.
std::optional<long> parseBackupNumber(std::string_view text);

// A tag's time (seconds since the epoch) in UTC through strftime's `format`;
// "?" when it cannot be shown.
std::string tagTimeText(long time, const char* format);

// The tags of instance `id`'s backup store, oldest first. A plain read: it
// takes no lock and finishes nothing; what the account's work wrote is
// dropped, a failure's message says what went wrong.
[[nodiscard]] Status readBackupTags(const std::string& root, const std::string& id,
                                    std::vector<BackupTagSummary>* tags);

// What finishing an interrupted restore did.
struct RecoveryOutcome {
  std::string note;  // empty when none was pending
  std::string accountOutput{};
};

// Finishes a restore of instance `id` that was interrupted (killed, or a
// failed write), or, where it cannot, puts back the files it had saved
// before it started; does nothing when none is pending.
[[nodiscard]] Status finishInterruptedRestore(const std::string& root, const std::string& id,
                                              RecoveryOutcome* outcome);

// What a snapshot did.
struct SnapshotOutcome {
  std::string note;             // an interrupted restore finished first
  bool isMade = false;          // a new tag holds the live files
  bool isCommentAdded = false;  // nothing changed; the comment went to the newest tag
  long tag = 0;                 // the new tag, or the newest one when nothing changed
  std::string accountOutput{};
};

// Copies the live files of instance `id` that differ from its newest tag
// (all of them with `isForced`) into a new tag with `comment`, then prunes
// by the store's limits. When nothing changed no tag is made: a comment is
// then added to the newest tag.
[[nodiscard]] Status snapshotBackup(const std::string& root, Env& env, const std::string& id,
                                    const std::optional<std::string>& comment, bool isForced,
                                    SnapshotOutcome* outcome);

// Which tag a restore puts back: `tag` or `before`, exactly one of them.
struct RestoreRequest {
  std::optional<std::string> tag;     // its number, as the user wrote it
  std::optional<std::string> before;  // the newest tag at or before this time: seconds
                                      // since the epoch or YYYY-MM-DDTHH:MM:SS[Z], UTC
  bool isForced = false;              // even while the instance runs
  bool isRunning = false;             // the caller found the instance running
};

// What a restore did.
struct RestoreOutcome {
  std::string note;  // an interrupted restore finished first
  long tag = 0;      // the tag put back
  long undo = 0;     // the tag holding the files as they were before
  // Where each file of the tag went, relative to the server root; the first
  // place of each.
  std::vector<std::string> written;
  std::string accountOutput{};
};

// Puts back the files of a tag of instance `id`: the live files are first
// kept as a tag (a new one, unless they equal the newest), then a journal of
// the files to write is committed and replayed, so that a killed restore
// ends, once finished by the next operation, as the old or the new files.
// Refused with EBUSY when the request says the instance runs, unless forced.
[[nodiscard]] Status restoreBackup(const std::string& root, Env& env, const std::string& id,
                                   const RestoreRequest& request, RestoreOutcome* outcome);

// How two sides of a comparison differ.
struct DiffOutcome {
  std::string note;          // an interrupted restore finished first
  bool isDifferent = false;  // some file differs, or one side lacks it
  // `diff -u` of each file that differs, in the catalogue's order; a file
  // one side lacks is compared with /dev/null. On a failure, what was
  // compared before it.
  std::string text;
  std::string accountOutput{};
};

// Compares tags of instance `id`, each named by its number as the user
// wrote it: none, the tag the live files were last made from (the restored
// tag right after a restore, else the newest) against the live files; one,
// that tag against the live files; two, the first against the second. The
// live side holds the files of the tag and the configuration files no tag
// holds yet. More than two tags is a bad request.
[[nodiscard]] Status diffBackup(const std::string& root, const std::string& id,
                                const std::vector<std::string>& tags, DiffOutcome* outcome);

// The limits a store prunes itself by after every new tag; 0: none.
struct BackupLimits {
  int keep = 0;    // the most tags kept
  long quota = 0;  // the most KiB the copies take
};

// One file the store keeps copies of.
struct BackupFileSummary {
  std::string name;
  std::string live;  // its live file, relative to the server root; empty when it has none
  std::vector<std::pair<int, long long>> copies;  // the numbered copies on disk: version, bytes
};

// A whole store, as `backups list` shows it.
struct BackupList {
  std::string note;  // an interrupted restore finished first
  std::vector<BackupTagSummary> tags;    // oldest first
  std::vector<BackupFileSummary> files;  // in the catalogue's order
  BackupLimits limits;
  // The tag the newest restore put back, while no tag was made after its
  // undo tag: the live files are that tag then.
  std::optional<RestoreRecord> restored;
  std::string accountOutput{};
};

// The tags, files, copies and limits of instance `id`'s store.
[[nodiscard]] Status listBackups(const std::string& root, const std::string& id, BackupList* list);

// Limits to prune by once, or to store: each count as the user gave it.
struct BackupLimitRequest {
  std::optional<long> keep;   // tags
  std::optional<long> quota;  // KiB
};

// What a prune did.
struct PruneOutcome {
  std::string note;  // an interrupted restore finished first
  size_t removed = 0;
  size_t kept = 0;
  std::string accountOutput{};
};

// Removes the oldest tags of instance `id` (never the newest) until at most
// `request.keep` are left, or their copies take at most `request.quota`
// KiB; the store's own limits stay as they were. A request that names not
// exactly one of them, or a count below 1 or above INT_MAX, is a bad
// request, refused once the store is open.
[[nodiscard]] Status pruneBackupStore(const std::string& root, Env& env, const std::string& id,
                                      const BackupLimitRequest& request, PruneOutcome* outcome);

// The limits of a store, and what changing them did.
struct LimitsOutcome {
  std::string note;  // an interrupted restore finished first
  BackupLimits limits;
  long usedKiB = 0;    // read: what the copies take (builder/backup/backup_store.h)
  size_t removed = 0;  // set: the tags the new limits pruned at once
  std::string accountOutput{};
};

// The stored limits of instance `id`'s store and what its copies take.
[[nodiscard]] Status readBackupLimits(const std::string& root, Env& env, const std::string& id,
                                      LimitsOutcome* outcome);

// Stores the limits `request` names (0: none; those it leaves out stay) and
// prunes by them at once. A request that names neither, or a count above
// INT_MAX, is a bad request, refused once the store is open.
[[nodiscard]] Status setBackupLimits(const std::string& root, Env& env, const std::string& id,
                                     const BackupLimitRequest& request, LimitsOutcome* outcome);

// What `larkinctl backups ID snapshot` and `restore` print when they
// succeed, for a page to show the same words: one line for a snapshot; a
// line per file written, then the tags, for a restore.
std::string snapshotReport(const std::string& id, const SnapshotOutcome& outcome);
std::string restoreReport(const std::string& id, const RestoreOutcome& outcome);

#endif  // SERVERROOT_HISTORY_H_
