#include "serverroot/history_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <set>

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/process.h"
#include "builder/backup/backup_store.h"
#include "builder/env.h"
#include "tree/as_account.h"

namespace {

// Seconds since the epoch, or YYYY-MM-DDTHH:MM:SS (a trailing Z allowed) in
// UTC.
std::optional<long> parseTime(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 0) return value;
  struct tm parts = {};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (rest == nullptr || (*rest != '\0' && std::string_view(rest) != "Z")) return std::nullopt;
  return static_cast<long>(::timegm(&parts));
}

// Texts are read whole up to this size; a larger configuration file is
// refused rather than cut.
constexpr size_t kMaxFileBytes = 64 << 20;

// A private directory of the child in /tmp for the texts handed to diff,
// removed with them; empty path() when it could not be made.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/larkinctl.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    TreeDir tmp;
    if (!path_.empty() && TreeDir::open("/tmp", &tmp).ok()) (void)tmp.removeTree(path_.substr(5));
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` to a new file of `dir`; returns its path or empty.
std::string scratchFile(const ScratchDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.path() + "/" + name;
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return file.isOpen() && writeAll(file.get(), text) ? path : "";
}

std::string aclDir(const std::string& root) { return root + "/" + std::string(kAclDir); }

// "httpacl/NAME" as NAME; nullopt for a path outside that directory.
std::optional<std::string> aclName(std::string_view path) {
  const std::string prefix = std::string(kAclDir) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

// The configuration files the builder writes into an instance's config/.
// A snapshot registers those the catalogue lacks, so that every one of them
// has a history; files of other names there are the operator's own.
constexpr std::string_view kConfigFiles[] = {
    "tessel.conf",     "server.xml",          "obj.conf",          "mime.types",
    "keyfile",         "userclass.obj.conf",  "default-web.xml",   "login.conf",
    "server.policy",   "ovfc.conf",           "tessel.conf.clfilter",
    "obj.conf.clfilter", "server.xml.clfilter",
};

// A restore holds every file it writes, twice at most, in memory.
constexpr size_t kMaxJournalBytes = 4 * kMaxFileBytes;

// Messages of the engine name the catalogue as the child reaches it.
std::string withCatalogPath(std::string err, const TreeDir& instance) {
  if (size_t at = err.find(kCatalogInInstance); at != std::string::npos)
    err.replace(at, std::strlen(kCatalogInInstance), instance.pathOf(kCatalogInInstance));
  return err;
}

// The version of file `i` in `tag`; 0 when the tag lacks it.
int versionIn(const BackupTag& tag, size_t i) {
  for (const BackupTagMember& member : tag.members) {
    if (static_cast<size_t>(member.fileIndex) == i) return member.version;
  }
  return 0;
}

// The tag a user names by its number; -1 when none is kept.
long tagIndex(const BackupCatalog& catalog, const std::string& text) {
  std::optional<long> number = parseBackupNumber(text);
  return number ? backupTagIndex(catalog, *number) : -1;
}

std::string trimmedComment(const std::string& comment) {
  return comment.ends_with('\n') ? comment.substr(0, comment.size() - 1) : comment;
}

// How many tags from the first on are the partial tags of the instance's
// creation: the k-th holds the first k files, each at its first version,
// without a comment. Pruning the first of them ends the run.
size_t creationTags(const BackupCatalog& catalog) {
  if (catalog.firstTag != 1) return 0;
  size_t run = 0;
  for (const BackupTag& tag : catalog.tags) {
    if (tag.comment != "\n" || tag.members.size() != run + 1) break;
    bool isFirstVersions = true;
    for (size_t k = 0; k < tag.members.size(); ++k)
      isFirstVersions = isFirstVersions && tag.members[k].fileIndex == static_cast<int>(k) && tag.members[k].version == 1;
    if (!isFirstVersions) break;
    ++run;
  }
  return run;
}

// One side of a comparison: the files of a tag, or the live files.
struct DiffSide {
  std::string label;                               // "tag 3", "live"
  std::map<std::string, std::string> pathOfName;  // file name -> path below the root
};

DiffSide tagSide(const Store& store, size_t t) {
  const BackupCatalog& catalog = store.catalog();
  DiffSide side;
  side.label = "tag " + std::to_string(backupTagNumber(catalog, t));
  for (const BackupTagMember& member : catalog.tags[t].members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    side.pathOfName[catalog.files[i].name] = store.copyPath(i, member.version);
  }
  return side;
}

// The live files compared with tag `t`: those the tag holds, and the
// configuration files no tag holds yet, which a snapshot would add. A file
// registered after the tag is left out: restoring the tag leaves it be.
DiffSide liveSide(const Store& store, size_t t) {
  DiffSide side;
  side.label = "live";
  for (const BackupTagMember& member : store.catalog().tags[t].members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    if (!store.livePath(i).empty()) side.pathOfName[store.catalog().files[i].name] = store.livePath(i);
  }
  for (const std::string& name : store.unregisteredConfigFiles())
    side.pathOfName.emplace(name, store.id() + "/config/" + name);
  return side;
}

// Appends to `shown` how one file differs; `from` or `to` is nullopt where
// the side lacks the file, which diff then compares with /dev/null. Diff's
// own complaints go to the standard error the account's work has.
Status diffOne(const ScratchDir& dir, const std::string& name, const std::optional<std::string>& from,
               const std::string& fromLabel, const std::optional<std::string>& to, const std::string& toLabel,
               std::string* shown) {
  std::string a = scratchFile(dir, "a", from.value_or(""));
  std::string b = scratchFile(dir, "b", to.value_or(""));
  const std::string out = dir.path() + "/out";
  FileDescriptor output(::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto removeAll = [&] {
    for (const std::string& path : {a, b, out}) {
      if (!path.empty()) ::unlink(path.c_str());
    }
  };
  if (a.empty() || b.empty() || !output.isOpen()) {
    removeAll();
    return Status::failure(EIO, "cannot write the files to compare in " + dir.path());
  }
  const std::string left = from ? name + " (" + fromLabel + ")" : "/dev/null";
  const std::string right = to ? name + " (" + toLabel + ")" : "/dev/null";
  std::string err;
  int status = runWithoutShell({"diff", "-u", "--label", left, "--label", right, a, b}, output.get(), &err);
  int readError = ::lseek(output.get(), 0, SEEK_SET) == 0 ? readToEnd(output.get(), shown) : errno;
  removeAll();
  if (status < 0) return Status::failure(ECHILD, err);
  if (status > 1) return Status::failure(EIO, "diff failed on " + name);
  if (readError != 0)
    return Status::failure(readError, "cannot read what diff said of " + name + ": " + systemErrorText(readError));
  // Two empty sides print nothing, yet one of them is missing.
  if (status == 0) *shown += "--- " + left + "\n+++ " + right + "\n";
  return {};
}

// The tag `--before TIME` names: the newest whose time is not after TIME.
long tagBefore(const BackupCatalog& catalog, long time) {
  long chosen = -1;
  for (size_t t = 0; t < catalog.tags.size(); ++t) {
    if (catalog.tags[t].time <= time) chosen = static_cast<long>(t);
  }
  return chosen;
}

// The index of the tag a request names.
TreeStatus chooseTag(const BackupCatalog& catalog, const RestoreRequest& request, long* chosen) {
  if (request.tag) {
    *chosen = tagIndex(catalog, *request.tag);
    return *chosen < 0 ? storeFailure("no tag " + *request.tag, ENOENT) : TreeStatus{};
  }
  std::optional<long> time = parseTime(*request.before);
  if (!time) return badRequest("restore: bad time " + *request.before);
  *chosen = tagBefore(catalog, *time);
  return *chosen < 0 ? storeFailure("no tag at or before " + *request.before, ENOENT) : TreeStatus{};
}

// The live file and the store's own copy of every file of tag `t`, with the
// copy's text.
Status tagFiles(const Store& store, size_t t, RestoreJournal* journal) {
  for (const BackupTagMember& member : store.catalog().tags[t].members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    std::string text;
    if (auto status = store.read(store.copyPath(i, member.version), &text); !status.ok()) return status;
    JournalFile file;
    for (const std::string& place : {store.livePath(i), store.ownPath(i)}) {
      if (!place.empty()) file.places.push_back(place);
    }
    file.text = std::move(text);
    journal->files.push_back(std::move(file));
  }
  return {};
}

}  // namespace

Status AclFiles::read(const std::string& root) {
  TreeDir dir;
  if (auto status = TreeDir::open(aclDir(root), &dir); !status.ok())
    return status.code == ENOENT ? Status() : status;
  for (const std::string& name : names_) {
    std::string text;
    TreeStatus status = dir.readFile(name, kMaxFileBytes, &text);
    if (status.ok()) {
      texts_[name] = std::move(text);
    } else if (status.code != ENOENT) {
      return status;
    }
  }
  return {};
}

Status AclFiles::write(const std::string& root, std::string_view requests) const {
  TreeDir dir;
  std::string name, text;
  while (takeDataField(&requests, &name) && takeDataField(&requests, &text)) {
    if (!isAcl(name))
      return Status::failure(EPERM, "refused to write " + aclDir(root) + "/" + name + ": not a file of this instance");
    // The text comes from the account's store; root's directory takes no
    // more of it than any configuration file is read.
    if (text.size() > kMaxFileBytes)
      return Status::failure(EFBIG, "refused to write " + aclDir(root) + "/" + name + ": larger than " +
                                        std::to_string(kMaxFileBytes) + " bytes");
    if (dir.path().empty()) {
      if (auto status = TreeDir::open(aclDir(root), &dir); !status.ok()) return status;
    }
    if (auto status = dir.replaceFile(name, text); !status.ok()) return status;
  }
  return {};
}

TreeStatus storeFailure(std::string message, int code) {
  return TreeStatus::failure(code == 0 || code == kBadBackupRequest ? EIO : code, std::move(message));
}

TreeStatus storeFailure(const Status& status) { return storeFailure(status.message, status.code); }

TreeStatus badRequest(std::string message) { return TreeStatus::failure(kBadBackupRequest, std::move(message)); }

Status Store::open(bool readOnly) {
  const std::string path = instance_.pathOf(kCatalogInInstance);
  FileDescriptor probe;
  if (auto status = instance_.openFile(kCatalogInInstance, O_RDONLY, &probe); !status.ok())
    return status.code == ENOENT ? Status::failure(ENOENT, "no backup store " + path) : status;
  if (::fchdir(instance_.fd()) != 0)
    return Status::failure(errno, "cannot enter " + instance_.path() + ": " + systemErrorText(errno));
  catalog_ = openBackupCatalog(".", kCatalogInInstance, readOnly);
  if (catalog_ == nullptr) return Status::failure(EIO, "cannot open the backup store " + path);
  if (auto problem = instanceCatalogProblem(*catalog_, id_); !problem.empty())
    return Status::failure(EIO, path + ": " + problem);
  // Every entry is now known to be the instance's own or root's ACL file;
  // the engine reaches the instance's from the instance directory.
  for (BackupFileEntry& entry : catalog_->files) {
    if (entry.file.starts_with(id_ + "/")) entry.path = entry.file.substr(id_.size() + 1);
  }
  return {};
}

Status Store::commit(const std::vector<std::string>& unneeded) {
  if (auto err = writeBackupCatalog(*catalog_); !err.empty())
    return Status::failure(EIO, withCatalogPath(err, instance_));
  // On disk now: nothing left for close() to write.
  catalog_->changeCount = 1;
  for (const std::string& copy : unneeded) (void)instance_.removeTree(copy);
  return {};
}

std::string Store::livePath(size_t i) const {
  std::string restoreTo = catalog_->files[i].restoreTo;
  if (!restoreTo.empty()) restoreTo.pop_back();
  return restoreTo;
}

std::string_view Store::inInstance(std::string_view path) const {
  if (!path.starts_with(id_ + "/")) return {};
  return path.substr(id_.size() + 1);
}

Status Store::read(const std::string& path, std::string* text) const {
  if (std::optional<std::string> name = aclName(path)) {
    if (auto written = aclWritten_.find(*name); written != aclWritten_.end()) {
      *text = written->second;
      return {};
    }
    const std::string* found = acl_.isAcl(*name) ? acl_.text(*name) : nullptr;
    if (found == nullptr) return Status::failure(ENOENT, "cannot read " + root_ + "/" + path);
    *text = *found;
    return {};
  }
  std::string_view below = inInstance(path);
  if (below.empty()) return Status::failure(EPERM, "refused to read " + path + ": not a file of " + id_);
  return instance_.readFile(below, kMaxFileBytes, text);
}

Status Store::replace(const std::string& path, const std::string& text) {
  if (std::optional<std::string> name = aclName(path)) {
    if (!acl_.isAcl(*name)) return Status::failure(EPERM, "refused to write " + path + ": not a file of " + id_);
    appendDataField(&aclRequests_, *name);
    appendDataField(&aclRequests_, text);
    aclWritten_[*name] = text;
    return {};
  }
  std::string_view below = inInstance(path);
  if (below.empty()) return Status::failure(EPERM, "refused to write " + path + ": not a file of " + id_);
  return instance_.replaceFile(below, text);
}

bool Store::stat(const std::string& path, struct stat* st) const {
  std::string_view below = inInstance(path);
  return !below.empty() && instance_.stat(below, st).ok();
}

bool Store::exists(const std::string& path) const {
  if (std::optional<std::string> name = aclName(path))
    return aclWritten_.contains(*name) || acl_.text(*name) != nullptr;
  std::string_view below = inInstance(path);
  struct stat st;
  return below.empty() || instance_.stat(below, &st).code != ENOENT;
}

std::vector<std::string> Store::unregisteredConfigFiles() const {
  std::vector<std::string> names;
  for (std::string_view name : kConfigFiles) {
    const std::string live = "config/" + std::string(name);
    bool isRegistered = false;
    for (size_t i = 0; i < catalog_->files.size() && !isRegistered; ++i)
      isRegistered = livePath(i) == id_ + "/" + live;
    struct stat st;
    // Only the account's own files: what root keeps there (a password
    // file) is not the account's to copy.
    if (!isRegistered && instance_.stat(live, &st).ok() && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      names.emplace_back(name);
  }
  return names;
}

void Store::registerConfigFiles() {
  for (const std::string& name : unregisteredConfigFiles()) {
    BackupFileEntry entry;
    // A name taken by another file gets a counter, as the engine gives one.
    entry.name = name;
    for (int counter = 1; lookupBackupFile(*catalog_, entry.name) >= 0; ++counter)
      entry.name = name + "." + std::to_string(counter);
    entry.file = id_ + "/" + kStoreInInstance + "/" + name;
    entry.path = std::string(kStoreInInstance) + "/" + name;
    entry.restoreTo = id_ + "/config/" + name + "\n";
    catalog_->files.push_back(std::move(entry));
    ++catalog_->changeCount;
  }
}

Status Store::snapshot(Env& env, std::optional<std::string_view> comment, bool force, Unchanged unchanged,
                            SnapshotOutcome* outcome) {
  registerConfigFiles();
  BackupCatalog& catalog = *catalog_;
  const BackupTag* newest = catalog.tags.empty() ? nullptr : &catalog.tags.back();
  // Every text is read before anything is written, so a file that cannot
  // be read leaves the store as it was.
  std::map<size_t, std::string> changed;
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    const std::string live = livePath(i);
    if (live.empty()) continue;
    std::string text;
    if (auto status = read(live, &text); !status.ok()) return status;
    int version = newest != nullptr ? versionIn(*newest, i) : 0;
    std::string kept;
    if (version > 0 && read(copyPath(i, version), &kept).ok() && kept == text) continue;
    changed.emplace(i, std::move(text));
  }
  if (catalog.files.empty())
    return Status::failure(EIO, "the backup store " + instance_.pathOf(kCatalogInInstance) + " lists no files");
  if (changed.empty() && !force && newest != nullptr) {
    outcome->tag = backupTagNumber(catalog, catalog.tags.size() - 1);
    if (unchanged == Unchanged::kKeepQuiet || !comment || comment->empty()) return {};
    BackupTag& tag = catalog.tags.back();
    std::string added = std::string(*comment);
    std::replace(added.begin(), added.end(), '\n', ' ');
    tag.comment = (tag.comment == "\n" ? "" : tag.comment.substr(0, tag.comment.size() - 1) + "; ") + added + "\n";
    ++catalog.changeCount;
    outcome->isCommentAdded = true;
    return commit({});
  }
  // Only changed files get a copy; the tag names the others' kept ones.
  std::vector<std::string> made;
  auto undo = [&](Status status) {
    for (const std::string& copy : made) (void)instance_.removeTree(copy);
    return status;
  };
  for (const auto& [i, text] : changed) {
    BackupFileEntry& entry = catalog.files[i];
    if (entry.version == INT_MAX) return undo(Status::failure(EOVERFLOW, "no version is left for " + entry.name));
    const std::string copy = backupCopyPath(catalog, static_cast<int>(i), entry.version + 1);
    if (auto status = instance_.replaceFile(copy, text); !status.ok()) return undo(status);
    made.push_back(copy);
  }
  const long now = static_cast<long>(env.now());
  for (const auto& [i, text] : changed) {
    BackupFileEntry& entry = catalog.files[i];
    ++entry.version;
    struct stat st;
    entry.mtime = stat(livePath(i), &st) ? static_cast<long>(st.st_mtime) : now;
    ++catalog.changeCount;
  }
  appendBackupTag(catalog, now, comment);
  ++catalog.changeCount;
  std::vector<std::string> unneeded;
  pruneBackups(env, catalog, &unneeded);
  if (auto status = commit(unneeded); !status.ok()) return undo(status);
  outcome->isMade = true;
  outcome->tag = backupTagNumber(catalog, catalog.tags.size() - 1);
  // The store's own copies follow the tag; older tools snapshot from them.
  for (const auto& [i, text] : changed) {
    if (auto status = replace(ownPath(i), text); !status.ok())
      return Status::failure(status.code, "tag " + std::to_string(outcome->tag) + " made, but " + status.message);
  }
  return {};
}

std::vector<std::pair<int, long long>> copiesOf(const Store& store, size_t i) {
  std::vector<std::pair<int, long long>> copies;
  for (int version = 1; version <= store.catalog().files[i].version; ++version) {
    struct stat st;
    if (store.stat(store.copyPath(i, version), &st))
      copies.emplace_back(version, static_cast<long long>(st.st_size));
  }
  return copies;
}

std::vector<BackupTagSummary> tagSummaries(const BackupCatalog& catalog) {
  std::vector<BackupTagSummary> summaries;
  const size_t creation = creationTags(catalog);
  for (size_t t = 0; t < catalog.tags.size(); ++t) {
    const BackupTag& tag = catalog.tags[t];
    BackupTagSummary summary;
    summary.number = static_cast<int>(backupTagNumber(catalog, t));
    summary.time = tag.time;
    summary.comment = trimmedComment(tag.comment);
    summary.isCreation = t < creation;
    for (const BackupTagMember& member : tag.members)
      summary.files.emplace_back(catalog.files[static_cast<size_t>(member.fileIndex)].name, member.version);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::optional<RestoreRecord> currentRestore(const Store& store) {
  const BackupCatalog& catalog = store.catalog();
  std::string text;
  if (catalog.tags.empty() || !store.instance().readFile(kLastRestoreInInstance, 256, &text).ok()) return std::nullopt;
  std::optional<RestoreRecord> last = parseRestoreRecord(text);
  if (!last || last->undo != backupTagNumber(catalog, catalog.tags.size() - 1) ||
      backupTagIndex(catalog, last->tag) < 0) {
    return std::nullopt;
  }
  return last;
}

TreeStatus diffTags(Store& store, const std::vector<std::string>& tags, DiffOutcome* outcome) {
  const BackupCatalog& catalog = store.catalog();
  if (tags.size() > 2) return badRequest("diff takes at most two tags");
  if (catalog.tags.empty()) return storeFailure("the backup store has no tags", ENOENT);
  long from = static_cast<long>(catalog.tags.size()) - 1;
  if (tags.empty()) {
    // Right after a restore the live files are the restored tag, not the
    // undo tag that is now the newest.
    if (std::optional<RestoreRecord> last = currentRestore(store)) from = backupTagIndex(catalog, last->tag);
  } else if ((from = tagIndex(catalog, tags[0])) < 0) {
    return storeFailure("no tag " + tags[0], ENOENT);
  }
  long to = tags.size() == 2 ? tagIndex(catalog, tags[1]) : -1;
  if (tags.size() == 2 && to < 0) return storeFailure("no tag " + tags[1], ENOENT);
  const DiffSide a = tagSide(store, static_cast<size_t>(from));
  const DiffSide b = to < 0 ? liveSide(store, static_cast<size_t>(from)) : tagSide(store, static_cast<size_t>(to));
  std::map<std::string, int> names;  // in file order, then by name
  for (size_t i = 0; i < catalog.files.size(); ++i) names.emplace(catalog.files[i].name, static_cast<int>(i));
  std::set<std::pair<int, std::string>> order;
  for (const DiffSide* side : {&a, &b}) {
    for (const auto& [name, path] : side->pathOfName) {
      auto found = names.find(name);
      order.emplace(found == names.end() ? INT_MAX : found->second, name);
    }
  }
  ScratchDir dir;
  if (dir.path().empty()) return storeFailure("cannot make a directory in /tmp");
  for (const auto& [index, name] : order) {
    std::optional<std::string> texts[2];
    for (int k = 0; k < 2; ++k) {
      const DiffSide& side = k == 0 ? a : b;
      auto path = side.pathOfName.find(name);
      if (path == side.pathOfName.end()) continue;
      // A live file may be gone; a tag's copy that is gone is an error.
      if (&side == &b && to < 0 && !store.exists(path->second)) continue;
      texts[k].emplace();
      if (auto status = store.read(path->second, &*texts[k]); !status.ok()) return storeFailure(status);
    }
    if (texts[0] == texts[1]) continue;
    outcome->isDifferent = true;
    if (auto status = diffOne(dir, name, texts[0], a.label, texts[1], b.label, &outcome->text); !status.ok())
      return storeFailure(status);
  }
  return {};
}

TreeStatus startRestore(Env& env, Store& store, const RestoreRequest& request) {
  long chosen = -1;
  if (auto status = chooseTag(store.catalog(), request, &chosen); !status.ok()) return status;
  RestoreJournal journal;
  journal.record.tag = backupTagNumber(store.catalog(), static_cast<size_t>(chosen));
  const std::string tag = std::to_string(journal.record.tag);
  // The copies are read before the undo tag, whose pruning may delete them.
  if (auto status = tagFiles(store, static_cast<size_t>(chosen), &journal); !status.ok()) return storeFailure(status);
  if (restoreJournalText(journal).size() > kMaxJournalBytes)
    return storeFailure("the files of tag " + tag + " take more than " + std::to_string(kMaxJournalBytes >> 20) +
                        " MiB; not restored", EFBIG);
  SnapshotOutcome undo;
  if (auto status = store.snapshot(env, "before restoring tag " + tag, false, Unchanged::kKeepQuiet, &undo);
      !status.ok())
    return storeFailure(status);
  journal.record.undo = undo.tag;
  if (auto status = store.instance().replaceFile(kJournalInInstance, restoreJournalText(journal)); !status.ok())
    return storeFailure(status.message, status.code);
  return {};
}

TreeStatus replayJournal(Store& store, std::string* handed) {
  const TreeDir& instance = store.instance();
  std::string text;
  TreeStatus read = instance.readFile(kJournalInInstance, kMaxJournalBytes, &text);
  if (read.code == ENOENT) return {};
  if (!read.ok()) return storeFailure(read.message, read.code);
  RestoreJournal journal;
  JournalState state = parseRestoreJournal(text, &journal);
  if (state == JournalState::kNotAJournal)
    return storeFailure(instance.pathOf(kJournalInInstance) + " is not a restore's journal; no restore finished");
  if (state == JournalState::kCut) {
    long undo = backupTagIndex(store.catalog(), journal.record.undo);
    if (undo < 0)
      return storeFailure(instance.pathOf(kJournalInInstance) + " is cut short and tag " +
                          std::to_string(journal.record.undo) + " is gone; no restore finished");
    if (auto status = tagFiles(store, static_cast<size_t>(undo), &journal); !status.ok()) return storeFailure(status);
  }
  appendDataField(handed, std::to_string(journal.record.tag));
  appendDataField(handed, std::to_string(journal.record.undo));
  appendDataField(handed, state == JournalState::kWhole ? "finished" : "rolled back");
  for (const JournalFile& file : journal.files) {
    for (const std::string& place : file.places) {
      if (auto status = store.replace(place, file.text); !status.ok()) return storeFailure(status);
    }
    if (!file.places.empty()) appendDataField(handed, file.places.front());
  }
  return {};
}

TreeStatus closeJournal(Store& store, const FinishedRestore& done) {
  const TreeDir& instance = store.instance();
  TreeStatus status = done.isRolledBack
                          ? instance.removeTree(kLastRestoreInInstance)
                          : instance.replaceFile(kLastRestoreInInstance, restoreRecordText({done.tag, done.undo}));
  if (status.ok()) status = instance.removeTree(kJournalInInstance);
  return status.ok() ? status : storeFailure(status.message, status.code);
}
