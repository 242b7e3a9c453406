#include "serverroot/history.h"

// The catalogue's format, parsing and pruning are the store's engine's; what
// is built on top keeps the history safe: every change reaches the catalogue
// by one atomic replacement made after the copies it names are written, a
// snapshot copies only what changed, and a restore first commits its undo
// tag and a journal of the files it writes (history_store.cc), which any
// later operation replays before anything else (here), so a killed restore
// always ends as the old or the new set of files.

#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/error_text.h"
#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/env.h"
#include "serverroot/history_store.h"
#include "serverroot/layout.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

// What the work done as the account writes on its standard streams, kept
// for the caller instead of shown: the history prints nothing.
class CapturedOutput {
 public:
  CapturedOutput() : file_(::open_memstream(&data_, &size_)) {}
  ~CapturedOutput() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // nullptr when no stream could be made.
  std::FILE* get() const { return file_; }
  std::string text() {
    return file_ != nullptr && std::fflush(file_) == 0 ? std::string(data_, size_) : std::string();
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// What runs on an instance's open store, in the child that has become the
// instance's account: it hands back data. Failures come back as its result,
// never printed.
using StoreWork = std::function<TreeStatus(Store& store, std::string* handed)>;

// Runs `work` on the open store of instance `id` as the account that owns
// the instance, then writes what it asked of root's ACL files. Returns the
// work's status, its message escaped as everything the account says is, or
// why the store could not be reached or the ACL files written (after the
// work's own message, when both failed). `handed`, when given, receives
// what the work handed back, also when it failed; `said` gets what the
// account's work wrote on its standard streams appended, escaped.
TreeStatus withStore(const std::string& root, const std::string& id, bool readOnly, const StoreWork& work,
                     std::string* handed, std::string* said) {
  TreeDir instance;
  if (auto status = TreeDir::open(root + "/" + id, &instance); !status.ok())
    return storeFailure(status.code == ENOENT ? "no instance " + id + " in " + root : status.message, status.code);
  // The instance directory is root's; the store and the live files in it
  // belong to the server account, whose rights the work runs with.
  TreeDir storeDir;
  TreeAccount owner;
  if (auto status = instance.openDir(kStoreInInstance, &storeDir); !status.ok()) {
    return storeFailure(
        status.code == ENOENT ? "no backup store " + instance.pathOf(kStoreInInstance) : status.message, status.code);
  }
  if (auto status = treeOwner(storeDir, &owner); !status.ok()) return storeFailure(status.message, status.code);
  AclFiles acl(id);
  if (auto status = acl.read(root); !status.ok()) return storeFailure(status);
  CapturedOutput output;
  if (output.get() == nullptr) {
    const int code = errno;
    return storeFailure("cannot keep what the account's work says: " + systemErrorText(code), code);
  }
  AccountRunResult run = runAsAccount(owner, output.get(), output.get(),
                                      [&](std::FILE*, std::FILE*, std::string* result) {
    Store store(root, id, instance, acl);
    std::string handedBack;
    TreeStatus status;
    if (auto opened = store.open(readOnly); !opened.ok()) {
      status = storeFailure(opened);
    } else {
      status = work(store, &handedBack);
    }
    appendDataField(result, std::to_string(status.code));
    appendDataField(result, status.message);
    appendDataField(result, store.aclRequests());
    appendDataField(result, handedBack);
    return status.ok() ? 0 : 1;
  });
  *said += output.text();
  if (run.status < 0) return storeFailure(run.error);
  std::string_view fields = run.data;
  std::string code, message, aclRequests, handedBack;
  std::optional<long> number;
  if (!takeDataField(&fields, &code) || !(number = parseBackupNumber(code)) || *number > INT_MAX ||
      !takeDataField(&fields, &message) || !takeDataField(&fields, &aclRequests) ||
      !takeDataField(&fields, &handedBack)) {
    return storeFailure("the backup store's account handed back unreadable data");
  }
  TreeStatus status;
  if (*number != 0) status = TreeStatus::failure(static_cast<int>(*number), escapeControlChars(message));
  if (auto written = acl.write(root, aclRequests); !written.ok())
    status = status.ok() ? storeFailure(written)
                         : TreeStatus::failure(status.code, status.message + "\n" + written.message);
  if (handed != nullptr) *handed = std::move(handedBack);
  return status;
}

// Holds an flock on an instance's store directory while one operation works
// on it, so that a console page and a command line cannot interleave their
// changes, nor a restore meet another half done. The account owns the
// directory and can take the lock too: root waits a bounded time for it.
class StoreLock {
 public:
  // Why the lock was not taken, if it was not. A store that is not there
  // needs no lock: the operation itself says it is missing.
  [[nodiscard]] Status acquire(const std::string& root, const std::string& id) {
    TreeDir instance;
    if (!TreeDir::open(root + "/" + id, &instance).ok() || !instance.openDir(kStoreInInstance, &store_).ok())
      return {};
    for (int tries = 0; ::flock(store_.fd(), LOCK_EX | LOCK_NB) != 0; ++tries) {
      if (errno != EWOULDBLOCK) return Status::failure(errno, "cannot lock " + store_.path() + ": " + systemErrorText(errno));
      if (tries == kTries)
        return Status::failure(EBUSY, "the backup store " + store_.path() + " stays busy; another command works on it");
      ::usleep(kPauseMicroseconds);
    }
    return {};
  }

 private:
  static constexpr int kTries = 200;
  static constexpr useconds_t kPauseMicroseconds = 50 * 1000;
  TreeDir store_;
};

// Finishes the restore of instance `id` whose journal is in its store:
// the account writes the instance's files, root the ACL files, and only
// then is the journal removed. `done->tag` stays 0 when none was pending.
TreeStatus finishRestore(const std::string& root, const std::string& id, FinishedRestore* done, std::string* said) {
  std::string data;
  if (auto status = withStore(root, id, true, replayJournal, &data, said); !status.ok()) return status;
  if (data.empty()) return {};
  std::string_view fields = data;
  std::string tag, undo, how, path;
  if (!takeDataField(&fields, &tag) || !takeDataField(&fields, &undo) || !takeDataField(&fields, &how))
    return storeFailure("the backup store's account handed back unreadable data");
  while (takeDataField(&fields, &path)) done->written.push_back(path);
  done->tag = parseBackupNumber(tag).value_or(0);
  done->undo = parseBackupNumber(undo).value_or(0);
  done->isRolledBack = how != "finished";
  auto close = [&](Store& store, std::string*) { return closeJournal(store, *done); };
  return withStore(root, id, true, close, nullptr, said);
}

// Whether the store of `id` holds a restore's journal. Root only looks.
bool hasJournal(const std::string& root, const std::string& id) {
  TreeDir instance;
  struct stat st;
  return TreeDir::open(root + "/" + id, &instance).ok() && instance.stat(kJournalInInstance, &st).ok();
}

// Finishes a restore an earlier run left pending; `*note` receives what it
// did. The caller holds the store's lock.
TreeStatus finishPending(const std::string& root, const std::string& id, std::string* note, std::string* said) {
  if (!hasJournal(root, id)) return {};
  FinishedRestore done;
  if (auto status = finishRestore(root, id, &done, said); !status.ok()) return status;
  if (done.tag == 0) return {};
  const std::string tag = std::to_string(done.tag), undo = std::to_string(done.undo);
  *note = done.isRolledBack ? id + ": an interrupted restore of tag " + tag +
                                  " could not be finished; the files before it, tag " + undo + ", were put back"
                            : id + ": finished an interrupted restore of tag " + tag +
                                  "; the files before it are tag " + undo;
  return {};
}

// Takes the lock of the store of `id` and finishes a restore left pending,
// as every operation on a store does first: until then the live files may be
// part old, part new. `*note` receives what that did.
TreeStatus lockStore(const std::string& root, const std::string& id, StoreLock* lock, std::string* note,
                     std::string* said) {
  if (auto status = lock->acquire(root, id); !status.ok()) return storeFailure(status);
  return finishPending(root, id, note, said);
}

void appendTags(const BackupCatalog& catalog, std::string* data) {
  for (const BackupTagSummary& tag : tagSummaries(catalog)) {
    appendDataField(data, std::to_string(tag.number));
    appendDataField(data, std::to_string(tag.time));
    appendDataField(data, tag.comment);
    appendDataField(data, tag.isCreation ? "1" : "0");
    appendDataField(data, std::to_string(tag.files.size()));
    for (const auto& [name, version] : tag.files) {
      appendDataField(data, name);
      appendDataField(data, std::to_string(version));
    }
  }
}

bool takeNumber(std::string_view* data, long* value) {
  std::string field;
  if (!takeDataField(data, &field)) return false;
  std::optional<long> number = parseBackupNumber(field);
  if (number) *value = *number;
  return number.has_value();
}

bool takeTags(std::string_view data, std::vector<BackupTagSummary>* tags) {
  while (!data.empty()) {
    BackupTagSummary tag;
    long number = 0, isCreation = 0, count = 0;
    if (!takeNumber(&data, &number) || !takeNumber(&data, &tag.time) ||
        !takeDataField(&data, &tag.comment) || !takeNumber(&data, &isCreation) || !takeNumber(&data, &count)) {
      return false;
    }
    tag.number = static_cast<int>(number);
    tag.isCreation = isCreation != 0;
    for (long k = 0; k < count; ++k) {
      std::string name;
      long version = 0;
      if (!takeDataField(&data, &name) || !takeNumber(&data, &version)) return false;
      tag.files.emplace_back(std::move(name), static_cast<int>(version));
    }
    tags->push_back(std::move(tag));
  }
  return true;
}

Status noInstance(const std::string& root, const std::string& id) {
  return storeFailure("no instance " + id + " in " + root, ENOENT);
}

Status unreadableData() { return storeFailure("the backup store's account handed back unreadable data"); }

// Takes the lock of the store of `id`, finishes a restore left pending and
// runs `work` on the open store as the account: what list, prune and limits
// do. `*handed` receives what the work handed back.
Status onLockedStore(const std::string& root, const std::string& id, bool readOnly, const StoreWork& work,
                     std::string* note, std::string* handed, std::string* said) {
  if (!isInstanceName(id)) return noInstance(root, id);
  StoreLock lock;
  if (auto status = lockStore(root, id, &lock, note, said); !status.ok()) return status;
  return withStore(root, id, readOnly, work, handed, said);
}

// The files of the store, their live paths and the copies still on disk,
// as data fields.
void appendFiles(const Store& store, std::string* data) {
  for (size_t i = 0; i < store.catalog().files.size(); ++i) {
    const std::vector<std::pair<int, long long>> copies = copiesOf(store, i);
    appendDataField(data, store.catalog().files[i].name);
    appendDataField(data, store.livePath(i));
    appendDataField(data, std::to_string(copies.size()));
    for (const auto& [version, size] : copies) {
      appendDataField(data, std::to_string(version));
      appendDataField(data, std::to_string(size));
    }
  }
}

bool takeFiles(std::string_view data, std::vector<BackupFileSummary>* files) {
  while (!data.empty()) {
    BackupFileSummary file;
    long count = 0;
    if (!takeDataField(&data, &file.name) || !takeDataField(&data, &file.live) || !takeNumber(&data, &count))
      return false;
    for (long k = 0; k < count; ++k) {
      long version = 0, size = 0;
      if (!takeNumber(&data, &version) || !takeNumber(&data, &size)) return false;
      file.copies.emplace_back(static_cast<int>(version), size);
    }
    files->push_back(std::move(file));
  }
  return true;
}

BackupLimits limitsOf(const BackupCatalog& catalog) {
  return {std::max(0, catalog.maxTags), std::max(0L, catalog.diskQuota)};
}

}  // namespace

std::optional<long> parseBackupNumber(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string tagTimeText(long time, const char* format) {
  std::time_t t = time;
  struct tm parts;
  char text[32] = "?";
  if (::gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, format, &parts);
  return text;
}

Status readBackupTags(const std::string& root, const std::string& id, std::vector<BackupTagSummary>* tags) {
  if (!isInstanceName(id)) return noInstance(root, id);
  std::string data, said;
  auto read = [](Store& store, std::string* handed) {
    appendTags(store.catalog(), handed);
    return TreeStatus{};
  };
  if (Status status = withStore(root, id, true, read, &data, &said); !status.ok()) return status;
  tags->clear();
  if (!takeTags(data, tags)) return storeFailure("the backup store of " + id + " handed back unreadable tags");
  return {};
}

Status finishInterruptedRestore(const std::string& root, const std::string& id, RecoveryOutcome* outcome) {
  *outcome = {};
  if (!isInstanceName(id) || !hasJournal(root, id)) return {};
  StoreLock lock;
  std::string note;
  if (Status status = lockStore(root, id, &lock, &note, &outcome->accountOutput); !status.ok()) return status;
  outcome->note = std::move(note);
  return {};
}

Status snapshotBackup(const std::string& root, Env& env, const std::string& id,
                      const std::optional<std::string>& comment, bool isForced, SnapshotOutcome* outcome) {
  *outcome = {};
  if (!isInstanceName(id)) return noInstance(root, id);
  StoreLock lock;
  if (auto status = lockStore(root, id, &lock, &outcome->note, &outcome->accountOutput); !status.ok())
    return status;
  std::string data;
  auto snapshot = [&](Store& store, std::string* handed) {
    SnapshotOutcome made;
    if (auto status = store.snapshot(env, comment, isForced, Unchanged::kAddComment, &made); !status.ok())
      return storeFailure(status);
    appendDataField(handed, made.isMade ? "1" : "0");
    appendDataField(handed, made.isCommentAdded ? "1" : "0");
    appendDataField(handed, std::to_string(made.tag));
    return TreeStatus{};
  };
  if (Status status = withStore(root, id, false, snapshot, &data, &outcome->accountOutput); !status.ok())
    return status;
  std::string_view fields = data;
  long isMade = 0, isCommentAdded = 0;
  if (!takeNumber(&fields, &isMade) || !takeNumber(&fields, &isCommentAdded) || !takeNumber(&fields, &outcome->tag))
    return unreadableData();
  outcome->isMade = isMade != 0;
  outcome->isCommentAdded = isCommentAdded != 0;
  return {};
}

Status restoreBackup(const std::string& root, Env& env, const std::string& id, const RestoreRequest& request,
                     RestoreOutcome* outcome) {
  *outcome = {};
  if (!isInstanceName(id)) return noInstance(root, id);
  if (request.tag.has_value() == request.before.has_value())
    return badRequest("restore takes a TAG or --before TIME");
  if (request.isRunning && !request.isForced)
    return TreeStatus::failure(EBUSY, id + " is running; stop it first, or give --force");
  StoreLock lock;
  if (auto status = lockStore(root, id, &lock, &outcome->note, &outcome->accountOutput); !status.ok())
    return status;
  auto start = [&](Store& store, std::string*) { return startRestore(env, store, request); };
  if (auto status = withStore(root, id, false, start, nullptr, &outcome->accountOutput); !status.ok())
    return status;
  FinishedRestore done;
  if (auto status = finishRestore(root, id, &done, &outcome->accountOutput); !status.ok()) return status;
  outcome->tag = done.tag;
  outcome->undo = done.undo;
  outcome->written = std::move(done.written);
  return {};
}

Status diffBackup(const std::string& root, const std::string& id, const std::vector<std::string>& tags,
                  DiffOutcome* outcome) {
  *outcome = {};
  if (!isInstanceName(id)) return noInstance(root, id);
  StoreLock lock;
  if (auto status = lockStore(root, id, &lock, &outcome->note, &outcome->accountOutput); !status.ok())
    return status;
  std::string data;
  auto compare = [&](Store& store, std::string* handed) {
    DiffOutcome compared;
    TreeStatus status = diffTags(store, tags, &compared);
    appendDataField(handed, compared.isDifferent ? "1" : "0");
    appendDataField(handed, compared.text);
    return status;
  };
  TreeStatus status = withStore(root, id, true, compare, &data, &outcome->accountOutput);
  std::string_view fields = data;
  std::string isDifferent, text;
  if (takeDataField(&fields, &isDifferent) && takeDataField(&fields, &text)) {
    outcome->isDifferent = isDifferent == "1";
    // The files are the account's: their bytes reach a terminal or a page
    // only escaped.
    outcome->text = escapeControlChars(text);
  } else if (status.ok()) {
    return unreadableData();
  }
  return status;
}

Status listBackups(const std::string& root, const std::string& id, BackupList* list) {
  *list = {};
  std::string data;
  auto describe = [](Store& store, std::string* handed) {
    std::string tags, files;
    appendTags(store.catalog(), &tags);
    appendFiles(store, &files);
    const BackupLimits limits = limitsOf(store.catalog());
    std::optional<RestoreRecord> restored = currentRestore(store);
    appendDataField(handed, tags);
    appendDataField(handed, files);
    appendDataField(handed, std::to_string(limits.keep));
    appendDataField(handed, std::to_string(limits.quota));
    appendDataField(handed, restored ? restoreRecordText(*restored) : "");
    return TreeStatus{};
  };
  if (Status status = onLockedStore(root, id, true, describe, &list->note, &data, &list->accountOutput);
      !status.ok()) {
    return status;
  }
  std::string_view fields = data;
  std::string tags, files, restored;
  long keep = 0;
  if (!takeDataField(&fields, &tags) || !takeDataField(&fields, &files) || !takeNumber(&fields, &keep) ||
      !takeNumber(&fields, &list->limits.quota) || !takeDataField(&fields, &restored) ||
      !takeTags(tags, &list->tags) || !takeFiles(files, &list->files) || keep > INT_MAX) {
    return unreadableData();
  }
  list->limits.keep = static_cast<int>(keep);
  if (!restored.empty() && !(list->restored = parseRestoreRecord(restored))) return unreadableData();
  return {};
}

Status pruneBackupStore(const std::string& root, Env& env, const std::string& id, const BackupLimitRequest& request,
                        PruneOutcome* outcome) {
  *outcome = {};
  std::string data;
  auto prune = [&](Store& store, std::string* handed) {
    std::optional<long> value = request.keep ? request.keep : request.quota;
    if (request.keep.has_value() == request.quota.has_value())
      return badRequest("a prune takes a number of tags to keep or a quota");
    if (*value < 1 || *value > INT_MAX) return badRequest("a prune takes a positive number");
    BackupCatalog& catalog = store.catalog();
    const size_t before = catalog.tags.size();
    // A one-off prune: the store's own limits stay as they were.
    const long quota = catalog.diskQuota;
    const int maxTags = catalog.maxTags;
    if (request.keep) {
      (void)setBackupMaxTags(catalog, static_cast<int>(*value));
    } else {
      (void)setBackupDiskQuota(catalog, *value);
    }
    std::vector<std::string> unneeded;
    pruneBackups(env, catalog, &unneeded);
    (void)setBackupDiskQuota(catalog, quota);
    (void)setBackupMaxTags(catalog, maxTags);
    const size_t removed = before - catalog.tags.size();
    if (auto status = store.commit(unneeded); !status.ok()) return storeFailure(status);
    appendDataField(handed, std::to_string(removed));
    appendDataField(handed, std::to_string(before - removed));
    return TreeStatus{};
  };
  if (Status status = onLockedStore(root, id, false, prune, &outcome->note, &data, &outcome->accountOutput);
      !status.ok()) {
    return status;
  }
  std::string_view fields = data;
  long removed = 0, kept = 0;
  if (!takeNumber(&fields, &removed) || !takeNumber(&fields, &kept)) return unreadableData();
  outcome->removed = static_cast<size_t>(removed);
  outcome->kept = static_cast<size_t>(kept);
  return {};
}

Status readBackupLimits(const std::string& root, Env& env, const std::string& id, LimitsOutcome* outcome) {
  *outcome = {};
  std::string data;
  auto read = [&](Store& store, std::string* handed) {
    const BackupLimits limits = limitsOf(store.catalog());
    appendDataField(handed, std::to_string(limits.keep));
    appendDataField(handed, std::to_string(limits.quota));
    appendDataField(handed, std::to_string(std::max(0L, backupDiskUsage(env, store.catalog()))));
    return TreeStatus{};
  };
  if (Status status = onLockedStore(root, id, true, read, &outcome->note, &data, &outcome->accountOutput);
      !status.ok()) {
    return status;
  }
  std::string_view fields = data;
  long keep = 0;
  if (!takeNumber(&fields, &keep) || keep > INT_MAX || !takeNumber(&fields, &outcome->limits.quota) ||
      !takeNumber(&fields, &outcome->usedKiB)) {
    return unreadableData();
  }
  outcome->limits.keep = static_cast<int>(keep);
  return {};
}

Status setBackupLimits(const std::string& root, Env& env, const std::string& id, const BackupLimitRequest& request,
                       LimitsOutcome* outcome) {
  *outcome = {};
  std::string data;
  auto set = [&](Store& store, std::string* handed) {
    if (!request.keep && !request.quota) return badRequest("new limits take a number of tags to keep or a quota");
    for (const std::optional<long>& value : {request.keep, request.quota}) {
      if (value && (*value < 0 || *value > INT_MAX))
        return badRequest("a limit is a number from 0 to " + std::to_string(INT_MAX));
    }
    BackupCatalog& catalog = store.catalog();
    if (request.keep) (void)setBackupMaxTags(catalog, static_cast<int>(*request.keep));
    if (request.quota) (void)setBackupDiskQuota(catalog, *request.quota);
    const size_t before = catalog.tags.size();
    std::vector<std::string> unneeded;
    pruneBackups(env, catalog, &unneeded);
    if (auto status = store.commit(unneeded); !status.ok()) return storeFailure(status);
    const BackupLimits limits = limitsOf(catalog);
    appendDataField(handed, std::to_string(limits.keep));
    appendDataField(handed, std::to_string(limits.quota));
    appendDataField(handed, std::to_string(before - catalog.tags.size()));
    return TreeStatus{};
  };
  if (Status status = onLockedStore(root, id, false, set, &outcome->note, &data, &outcome->accountOutput);
      !status.ok()) {
    return status;
  }
  std::string_view fields = data;
  long keep = 0, removed = 0;
  if (!takeNumber(&fields, &keep) || keep > INT_MAX || !takeNumber(&fields, &outcome->limits.quota) ||
      !takeNumber(&fields, &removed)) {
    return unreadableData();
  }
  outcome->limits.keep = static_cast<int>(keep);
  outcome->removed = static_cast<size_t>(removed);
  return {};
}

std::string snapshotReport(const std::string& id, const SnapshotOutcome& outcome) {
  const std::string tag = std::to_string(outcome.tag);
  if (outcome.isMade) return id + ": tag " + tag + " made\n";
  if (outcome.isCommentAdded) return id + ": nothing changed since tag " + tag + "; the comment was added to it\n";
  return id + ": nothing changed since tag " + tag + "; no tag made\n";
}

std::string restoreReport(const std::string& id, const RestoreOutcome& outcome) {
  std::string report;
  for (const std::string& path : outcome.written) report += "restored " + path + "\n";
  return report + id + ": restored tag " + std::to_string(outcome.tag) + "; the files before it are tag " +
         std::to_string(outcome.undo) + "\n";
}
