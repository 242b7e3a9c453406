#include "serverroot/history.h"

// The catalogue's format, parsing and pruning are the store's engine's; what
// is built on top here keeps the history safe: every change reaches the
// catalogue by one atomic replacement made after the copies it names are
// written, a snapshot copies only what changed, and a restore first commits
// its undo tag and a journal of the files it writes, which any later
// operation replays before anything else, so a killed restore always ends as
// the old or the new set of files.

#include <fcntl.h>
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
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/process.h"
#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/env.h"
#include "builder/instance_staging.h"
#include "serverroot/layout.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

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

// The ACL files an instance keeps in the server root's httpacl directory,
// which belongs to root: read before the child starts, written after it
// ends from what it asked for, by name, and only these two names.
class AclFiles {
 public:
  explicit AclFiles(const std::string& id)
      : names_(instanceAclNames(id)) {}

  [[nodiscard]] std::string read(const std::string& root);
  [[nodiscard]] std::string write(const std::string& root, std::string_view requests) const;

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

std::string AclFiles::read(const std::string& root) {
  TreeDir dir;
  if (auto status = TreeDir::open(aclDir(root), &dir); !status.ok())
    return status.code == ENOENT ? "" : status.message;
  for (const std::string& name : names_) {
    std::string text;
    TreeStatus status = dir.readFile(name, kMaxFileBytes, &text);
    if (status.ok()) {
      texts_[name] = std::move(text);
    } else if (status.code != ENOENT) {
      return status.message;
    }
  }
  return "";
}

std::string AclFiles::write(const std::string& root, std::string_view requests) const {
  TreeDir dir;
  std::string name, text;
  while (takeDataField(&requests, &name) && takeDataField(&requests, &text)) {
    if (!isAcl(name))
      return "refused to write " + aclDir(root) + "/" + name + ": not a file of this instance";
    // The text comes from the account's store; root's directory takes no
    // more of it than any configuration file is read.
    if (text.size() > kMaxFileBytes)
      return "refused to write " + aclDir(root) + "/" + name + ": larger than " + std::to_string(kMaxFileBytes) +
             " bytes";
    if (dir.path().empty()) {
      if (auto status = TreeDir::open(aclDir(root), &dir); !status.ok()) return status.message;
    }
    if (auto status = dir.replaceFile(name, text); !status.ok()) return status.message;
  }
  return "";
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

// The child works from the instance directory, reached through the
// descriptor root opened: the account may lack the right to search the
// directories above it (a private scratch root), and needs none.
constexpr char kStoreInInstance[] = "conf_bk";
constexpr char kCatalogInInstance[] = "conf_bk/backups.conf";
const std::string kJournalInInstance = std::string(kStoreInInstance) + "/" + std::string(kRestoreJournalName);
const std::string kLastRestoreInInstance = std::string(kStoreInInstance) + "/" + std::string(kLastRestoreName);

// A restore holds every file it writes, twice at most, in memory.
constexpr size_t kMaxJournalBytes = 4 * kMaxFileBytes;

// A failure of the store or its files. Only a wrong request carries
// kBadBackupRequest: an EINVAL of a call is a failure like any other.
TreeStatus storeFailure(std::string message, int code = EIO) {
  return TreeStatus::failure(code == 0 || code == kBadBackupRequest ? EIO : code, std::move(message));
}

TreeStatus badRequest(std::string message) { return TreeStatus::failure(kBadBackupRequest, std::move(message)); }

// How a snapshot treats a comment when nothing changed.
enum class Unchanged { kAddComment, kKeepQuiet };

// One instance's store, open for the length of an operation, in the child
// that runs as the instance's account.
class Store {
 public:
  Store(const std::string& root, std::string id, const TreeDir& instance, const AclFiles& acl)
      : root_(root), id_(std::move(id)), instance_(instance), acl_(acl) {}

  // Changes reach the disk only through commit(); the catalogue is never
  // written on the way out.
  [[nodiscard]] std::string open(bool readOnly);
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
  [[nodiscard]] std::string read(const std::string& path, std::string* text) const;
  // Replaces it: in the instance tree at once, in httpacl by asking root.
  [[nodiscard]] std::string replace(const std::string& path, const std::string& text);
  // The status of a file of the instance tree; false when it is not there.
  bool stat(const std::string& path, struct stat* st) const;
  // False only when a file the catalogue names is known to be missing (a
  // live file removed): reading anything else says what is wrong.
  bool exists(const std::string& path) const;

  // The configuration files of config/ the catalogue lacks, by name.
  std::vector<std::string> unregisteredConfigFiles() const;

  // Copies the live files that differ from the newest tag into a new tag
  // (all of them with `force`), commits the catalogue and refreshes the
  // store's own copies. Returns an error text; on an error before the
  // commit the store is as it was.
  [[nodiscard]] std::string snapshot(Env& env, std::optional<std::string_view> comment, bool force,
                                     Unchanged unchanged, SnapshotOutcome* outcome);

  // Writes the catalogue in place of the old one, then deletes the copies
  // pruning left unnamed.
  [[nodiscard]] std::string commit(const std::vector<std::string>& unneeded);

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

std::string Store::open(bool readOnly) {
  const std::string path = instance_.pathOf(kCatalogInInstance);
  FileDescriptor probe;
  if (auto status = instance_.openFile(kCatalogInInstance, O_RDONLY, &probe); !status.ok())
    return status.code == ENOENT ? "no backup store " + path : status.message;
  if (::fchdir(instance_.fd()) != 0) return "cannot enter " + instance_.path() + ": " + systemErrorText(errno);
  catalog_ = openBackupCatalog(".", kCatalogInInstance, readOnly);
  if (catalog_ == nullptr) return "cannot open the backup store " + path;
  if (auto problem = instanceCatalogProblem(*catalog_, id_); !problem.empty())
    return path + ": " + problem;
  // Every entry is now known to be the instance's own or root's ACL file;
  // the engine reaches the instance's from the instance directory.
  for (BackupFileEntry& entry : catalog_->files) {
    if (entry.file.starts_with(id_ + "/")) entry.path = entry.file.substr(id_.size() + 1);
  }
  return "";
}

// Messages of the engine name the catalogue as the child reaches it.
std::string withCatalogPath(std::string err, const TreeDir& instance) {
  if (size_t at = err.find(kCatalogInInstance); at != std::string::npos)
    err.replace(at, std::strlen(kCatalogInInstance), instance.pathOf(kCatalogInInstance));
  return err;
}

std::string Store::commit(const std::vector<std::string>& unneeded) {
  if (auto err = writeBackupCatalog(*catalog_); !err.empty()) return withCatalogPath(err, instance_);
  // On disk now: nothing left for close() to write.
  catalog_->changeCount = 1;
  for (const std::string& copy : unneeded) (void)instance_.removeTree(copy);
  return "";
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

std::string Store::read(const std::string& path, std::string* text) const {
  if (std::optional<std::string> name = aclName(path)) {
    if (auto written = aclWritten_.find(*name); written != aclWritten_.end()) {
      *text = written->second;
      return "";
    }
    const std::string* found = acl_.isAcl(*name) ? acl_.text(*name) : nullptr;
    if (found == nullptr) return "cannot read " + root_ + "/" + path;
    *text = *found;
    return "";
  }
  std::string_view below = inInstance(path);
  if (below.empty()) return "refused to read " + path + ": not a file of " + id_;
  return instance_.readFile(below, kMaxFileBytes, text).message;
}

std::string Store::replace(const std::string& path, const std::string& text) {
  if (std::optional<std::string> name = aclName(path)) {
    if (!acl_.isAcl(*name)) return "refused to write " + path + ": not a file of " + id_;
    appendDataField(&aclRequests_, *name);
    appendDataField(&aclRequests_, text);
    aclWritten_[*name] = text;
    return "";
  }
  std::string_view below = inInstance(path);
  if (below.empty()) return "refused to write " + path + ": not a file of " + id_;
  return instance_.replaceFile(below, text).message;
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

// The version of file `i` in `tag`; 0 when the tag lacks it.
int versionIn(const BackupTag& tag, size_t i) {
  for (const BackupTagMember& member : tag.members) {
    if (static_cast<size_t>(member.fileIndex) == i) return member.version;
  }
  return 0;
}

std::string Store::snapshot(Env& env, std::optional<std::string_view> comment, bool force, Unchanged unchanged,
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
    if (auto err = read(live, &text); !err.empty()) return err;
    int version = newest != nullptr ? versionIn(*newest, i) : 0;
    std::string kept;
    if (version > 0 && read(copyPath(i, version), &kept).empty() && kept == text) continue;
    changed.emplace(i, std::move(text));
  }
  if (catalog.files.empty()) return "the backup store " + instance_.pathOf(kCatalogInInstance) + " lists no files";
  if (changed.empty() && !force && newest != nullptr) {
    outcome->tag = backupTagNumber(catalog, catalog.tags.size() - 1);
    if (unchanged == Unchanged::kKeepQuiet || !comment || comment->empty()) return "";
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
  auto undo = [&](std::string err) {
    for (const std::string& copy : made) (void)instance_.removeTree(copy);
    return err;
  };
  for (const auto& [i, text] : changed) {
    BackupFileEntry& entry = catalog.files[i];
    if (entry.version == INT_MAX) return undo("no version is left for " + entry.name);
    const std::string copy = backupCopyPath(catalog, static_cast<int>(i), entry.version + 1);
    if (auto status = instance_.replaceFile(copy, text); !status.ok()) return undo(status.message);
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
  if (auto err = commit(unneeded); !err.empty()) return undo(err);
  outcome->isMade = true;
  outcome->tag = backupTagNumber(catalog, catalog.tags.size() - 1);
  // The store's own copies follow the tag; older tools snapshot from them.
  for (const auto& [i, text] : changed) {
    if (auto err = replace(ownPath(i), text); !err.empty())
      return "tag " + std::to_string(outcome->tag) + " made, but " + err;
  }
  return "";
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

// The numbered copies of file `i` still on disk, as (version, size).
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

// Which tag the newest restore put back, while no tag was made after its
// undo tag: the live files are that tag then.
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
}// One side of a comparison: the files of a tag, or the live files.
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
std::string diffOne(const ScratchDir& dir, const std::string& name, const std::optional<std::string>& from,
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
    return "cannot write the files to compare in " + dir.path();
  }
  const std::string left = from ? name + " (" + fromLabel + ")" : "/dev/null";
  const std::string right = to ? name + " (" + toLabel + ")" : "/dev/null";
  std::string err;
  int status = runWithoutShell({"diff", "-u", "--label", left, "--label", right, a, b}, output.get(), &err);
  int readError = ::lseek(output.get(), 0, SEEK_SET) == 0 ? readToEnd(output.get(), shown) : errno;
  removeAll();
  if (status < 0) return err;
  if (status > 1) return "diff failed on " + name;
  if (readError != 0) return "cannot read what diff said of " + name + ": " + systemErrorText(readError);
  // Two empty sides print nothing, yet one of them is missing.
  if (status == 0) *shown += "--- " + left + "\n+++ " + right + "\n";
  return "";
}

// Compares the tags a user names (none, one or two) as diffBackup() does;
// `outcome->text` holds what was compared before a failure.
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
      if (auto err = store.read(path->second, &*texts[k]); !err.empty()) return storeFailure(err);
    }
    if (texts[0] == texts[1]) continue;
    outcome->isDifferent = true;
    if (auto err = diffOne(dir, name, texts[0], a.label, texts[1], b.label, &outcome->text); !err.empty())
      return storeFailure(err);
  }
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
std::string tagFiles(const Store& store, size_t t, RestoreJournal* journal) {
  for (const BackupTagMember& member : store.catalog().tags[t].members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    std::string text;
    if (auto err = store.read(store.copyPath(i, member.version), &text); !err.empty()) return err;
    JournalFile file;
    for (const std::string& place : {store.livePath(i), store.ownPath(i)}) {
      if (!place.empty()) file.places.push_back(place);
    }
    file.text = std::move(text);
    journal->files.push_back(std::move(file));
  }
  return "";
}

// Makes the undo tag and commits the restore's intent; the files are
// written by finishRestore.
TreeStatus startRestore(Env& env, Store& store, const RestoreRequest& request) {
  long chosen = -1;
  if (auto status = chooseTag(store.catalog(), request, &chosen); !status.ok()) return status;
  RestoreJournal journal;
  journal.record.tag = backupTagNumber(store.catalog(), static_cast<size_t>(chosen));
  const std::string tag = std::to_string(journal.record.tag);
  // The copies are read before the undo tag, whose pruning may delete them.
  if (auto err = tagFiles(store, static_cast<size_t>(chosen), &journal); !err.empty()) return storeFailure(err);
  if (restoreJournalText(journal).size() > kMaxJournalBytes)
    return storeFailure("the files of tag " + tag + " take more than " + std::to_string(kMaxJournalBytes >> 20) +
                        " MiB; not restored", EFBIG);
  SnapshotOutcome undo;
  if (auto err = store.snapshot(env, "before restoring tag " + tag, false, Unchanged::kKeepQuiet, &undo); !err.empty())
    return storeFailure(err);
  journal.record.undo = undo.tag;
  if (auto status = store.instance().replaceFile(kJournalInInstance, restoreJournalText(journal)); !status.ok())
    return storeFailure(status.message, status.code);
  return {};
}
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
  if (auto err = acl.read(root); !err.empty()) return storeFailure(err);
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
    if (auto text = store.open(readOnly); !text.empty()) {
      status = storeFailure(text);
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
  if (auto err = acl.write(root, aclRequests); !err.empty())
    status = status.ok() ? storeFailure(err) : TreeStatus::failure(status.code, status.message + "\n" + err);
  if (handed != nullptr) *handed = std::move(handedBack);
  return status;
}

// Holds an flock on an instance's store directory while one operation works
// on it, so that a console page and a command line cannot interleave their
// changes, nor a restore meet another half done. The account owns the
// directory and can take the lock too: root waits a bounded time for it.
class StoreLock {
 public:
  // Empty, or why the lock was not taken. A store that is not there needs
  // no lock: the operation itself says it is missing.
  [[nodiscard]] std::string acquire(const std::string& root, const std::string& id) {
    TreeDir instance;
    if (!TreeDir::open(root + "/" + id, &instance).ok() || !instance.openDir(kStoreInInstance, &store_).ok())
      return "";
    for (int tries = 0; ::flock(store_.fd(), LOCK_EX | LOCK_NB) != 0; ++tries) {
      if (errno != EWOULDBLOCK) return "cannot lock " + store_.path() + ": " + systemErrorText(errno);
      if (tries == kTries) return "the backup store " + store_.path() + " stays busy; another command works on it";
      ::usleep(kPauseMicroseconds);
    }
    return "";
  }

 private:
  static constexpr int kTries = 200;
  static constexpr useconds_t kPauseMicroseconds = 50 * 1000;
  TreeDir store_;
};

// What finishing a restore did.
struct FinishedRestore {
  long tag = 0;
  long undo = 0;
  bool isRolledBack = false;  // the undo tag was put back instead
  std::vector<std::string> written;  // the first place each file went
};

// Writes the files a restore's journal holds (in the child). A journal
// whose files are cut or garbled cannot be finished: the files of its undo
// tag are written instead. Hands back what FinishedRestore holds; nothing
// when no restore is pending.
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
    if (auto err = tagFiles(store, static_cast<size_t>(undo), &journal); !err.empty()) return storeFailure(err);
  }
  appendDataField(handed, std::to_string(journal.record.tag));
  appendDataField(handed, std::to_string(journal.record.undo));
  appendDataField(handed, state == JournalState::kWhole ? "finished" : "rolled back");
  for (const JournalFile& file : journal.files) {
    for (const std::string& place : file.places) {
      if (auto err = store.replace(place, file.text); !err.empty()) return storeFailure(err);
    }
    if (!file.places.empty()) appendDataField(handed, file.places.front());
  }
  return {};
}

// Ends a restore whose files are all written: records which tag the live
// files are (unless it was rolled back), then removes the journal.
TreeStatus closeJournal(Store& store, const FinishedRestore& done) {
  const TreeDir& instance = store.instance();
  TreeStatus status = done.isRolledBack
                          ? instance.removeTree(kLastRestoreInInstance)
                          : instance.replaceFile(kLastRestoreInInstance, restoreRecordText({done.tag, done.undo}));
  if (status.ok()) status = instance.removeTree(kJournalInInstance);
  return status.ok() ? status : storeFailure(status.message, status.code);
}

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
  if (auto err = lock->acquire(root, id); !err.empty()) return storeFailure(err);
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
    if (auto err = store.snapshot(env, comment, isForced, Unchanged::kAddComment, &made); !err.empty())
      return storeFailure(err);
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
    if (auto err = store.commit(unneeded); !err.empty()) return storeFailure(err);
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
    if (auto err = store.commit(unneeded); !err.empty()) return storeFailure(err);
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
