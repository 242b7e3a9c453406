#ifndef SERVERROOT_HISTORY_STORE_H_
#define SERVERROOT_HISTORY_STORE_H_

// An instance's backup store as the history's work sees it from inside the
// child that has become the instance's account (tree/as_account.h): the
// store open on the instance's directory, its catalogue and its one commit,
// the reads and replacements of the live files and the copies, a snapshot,
// a comparison of tags, the start of a restore and the replay of its
// journal. The ACL files in the server root's httpacl directory belong to
// root: `AclFiles` holds them as read before the child starts and writes
// what the child asked for once it has ended. history.cc runs this work as
// the account, holds the lock, and turns what it hands back into the
// records of history.h.
//
// Error convention: a Status (base/status.h; TreeStatus is the same type).
// Its code is kBadBackupRequest (history.h) only when the request itself is
// wrong (badRequest); every other failure carries the errno value of what
// failed, EIO when no call failed, EPERM for a file that is not the
// instance's to touch (storeFailure turns a code that would read as a
// wrong request into EIO). Messages quote the account's files
// unescaped; the caller escapes them.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_staging.h"
#include "serverroot/history.h"
#include "serverroot/restore_journal.h"
#include "tree/tree_dir.h"

// The child works from the instance directory, reached through the
// descriptor root opened: the account may lack the right to search the
// directories above it (a private scratch root), and needs none.
inline constexpr char kStoreInInstance[] = "conf_bk";
inline constexpr char kCatalogInInstance[] = "conf_bk/backups.conf";
inline const std::string kJournalInInstance =
    std::string(kStoreInInstance) + "/" + std::string(kRestoreJournalName);
inline const std::string kLastRestoreInInstance =
    std::string(kStoreInInstance) + "/" + std::string(kLastRestoreName);

// The ACL files an instance keeps in the server root's httpacl directory,
// which belongs to root: read before the child starts, written after it
// ends from what it asked for, by name, and only these two names.
class AclFiles {
 public:
  explicit AclFiles(const std::string& id)
      : names_(instanceAclNames(id)) {}

  // Reads the instance's ACL files from `root`'s httpacl; a file or a
  // directory that is not there is no error.
  [[nodiscard]] Status read(const std::string& root);
  // Writes the files `requests` names (Store::aclRequests()), refusing any
  // that is not one of the instance's or is larger than a file is read.
  [[nodiscard]] Status write(const std::string& root, std::string_view requests) const;

  // The text of httpacl/NAME as read, or nullptr.
  const std::string* text(std::string_view name) const {
    auto found = texts_.find(std::string(name));
    return found == texts_.end() ? nullptr : &found->second;
  }
  bool isAcl(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::string> texts_;
};

// A failure of the store or its files. Only a wrong request carries
// kBadBackupRequest: an EINVAL of a call is a failure like any other.
TreeStatus storeFailure(std::string message, int code = EIO);
TreeStatus storeFailure(const Status& status);

// A request that is wrong in itself: code kBadBackupRequest.
TreeStatus badRequest(std::string message);

// How a snapshot treats a comment when nothing changed.
enum class Unchanged { kAddComment, kKeepQuiet };

// One instance's store, open for the length of an operation, in the child
// that runs as the instance's account. `root`, `instance` and `acl` must
// outlive it.
class Store {
 public:
  Store(const std::string& root, std::string id, const TreeDir& instance, const AclFiles& acl)
      : root_(root), id_(std::move(id)), instance_(instance), acl_(acl) {}

  // Changes reach the disk only through commit(); the catalogue is never
  // written on the way out.
  [[nodiscard]] Status open(bool readOnly);
  BackupCatalog& catalog() { return *catalog_; }
  const BackupCatalog& catalog() const { return *catalog_; }
  const std::string& id() const { return id_; }
  const TreeDir& instance() const { return instance_; }

  // Paths relative to the root, as the catalogue gives them: the live file
  // of entry `i` (empty when it has no restore path), the store's own copy,
  // a numbered copy.
  std::string livePath(size_t i) const;
  const std::string& ownPath(size_t i) const { return catalog_->files[i].file; }
  std::string copyPath(size_t i, int version) const {
    return id_ + "/" + backupCopyPath(*catalog_, static_cast<int>(i), version);
  }

  // The text of a file the catalogue names (relative to the root).
  [[nodiscard]] Status read(const std::string& path, std::string* text) const;
  // Replaces it: in the instance tree at once, in httpacl by asking root.
  [[nodiscard]] Status replace(const std::string& path, const std::string& text);
  // The status of a file of the instance tree; false when it is not there.
  bool stat(const std::string& path, struct stat* st) const;
  // False only when a file the catalogue names is known to be missing (a
  // live file removed): reading anything else says what is wrong.
  bool exists(const std::string& path) const;

  // The configuration files of config/ the catalogue lacks, by name.
  std::vector<std::string> unregisteredConfigFiles() const;

  // Copies the live files that differ from the newest tag into a new tag
  // (all of them with `force`), commits the catalogue and refreshes the
  // store's own copies. On an error before the commit the store is as it
  // was.
  [[nodiscard]] Status snapshot(Env& env, std::optional<std::string_view> comment, bool force,
                                Unchanged unchanged, SnapshotOutcome* outcome);

  // Writes the catalogue in place of the old one, then deletes the copies
  // pruning left unnamed.
  [[nodiscard]] Status commit(const std::vector<std::string>& unneeded);

  // What root is asked to write into httpacl, as data fields.
  const std::string& aclRequests() const { return aclRequests_; }

 private:
  // The path below the instance tree; empty for one outside it.
  std::string_view inInstance(std::string_view path) const;
  // Adds the configuration files of config/ the catalogue lacks, at
  // version 0: the snapshot that follows makes their first copies.
  void registerConfigFiles();

  const std::string& root_;
  std::string id_;
  const TreeDir& instance_;
  const AclFiles& acl_;
  std::unique_ptr<BackupCatalog> catalog_;
  std::string aclRequests_;
  std::map<std::string, std::string> aclWritten_;
};

// The numbered copies of file `i` still on disk, as (version, size).
std::vector<std::pair<int, long long>> copiesOf(const Store& store, size_t i);

// The tags of `catalog`, oldest first, as `backups list` shows them.
std::vector<BackupTagSummary> tagSummaries(const BackupCatalog& catalog);

// Which tag the newest restore put back, while no tag was made after its
// undo tag: the live files are that tag then.
std::optional<RestoreRecord> currentRestore(const Store& store);

// Compares the tags a user names (none, one or two) as diffBackup() does;
// `outcome->text` holds what was compared before a failure.
TreeStatus diffTags(Store& store, const std::vector<std::string>& tags, DiffOutcome* outcome);

// Makes the undo tag and commits the restore's intent; the files are
// written by replayJournal.
TreeStatus startRestore(Env& env, Store& store, const RestoreRequest& request);

// What finishing a restore did.
struct FinishedRestore {
  long tag = 0;
  long undo = 0;
  bool isRolledBack = false;  // the undo tag was put back instead
  std::vector<std::string> written;  // the first place each file went
};

// Writes the files a restore's journal holds (in the child). A journal
// whose files are cut or garbled cannot be finished: the files of its undo
// tag are written instead. Hands back what FinishedRestore holds, as data
// fields: the tag, the undo tag, "finished" or "rolled back", then the
// first place of each file written; nothing when no restore is pending.
TreeStatus replayJournal(Store& store, std::string* handed);

// Ends a restore whose files are all written: records which tag the live
// files are (unless it was rolled back), then removes the journal.
TreeStatus closeJournal(Store& store, const FinishedRestore& done);

#endif  // SERVERROOT_HISTORY_STORE_H_
