// backups: the instance's backup store (conf_bk) from the command line.
// The catalogue and its numbered copies are handled by the store's engine.
// The instance tree belongs to the server account: everything in it is done
// by a child that has become that account, through the tree layer. Only the
// ACL files in the server root's httpacl directory, which root keeps, are
// read and written by the calling process, from and into the data the child
// hands back.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/backup/backup_catalog.h"
#include "base/error_text.h"
#include "builder/backup/backup_store.h"
#include "builder/instance_staging.h"
#include "larkinctl/child_process.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

const char kCommand[] = "backups";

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

std::optional<long> parseNumber(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Texts are read whole up to this size; a larger configuration file is
// refused rather than cut.
constexpr size_t kMaxFileBytes = 64 << 20;

// A private directory of the child in /tmp for files a program or the
// engine is given by path (texts handed to diff, the ACL copy), removed with
// them; empty path() when it could not be made.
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
    if (dir.path().empty()) {
      if (auto status = TreeDir::open(aclDir(root), &dir); !status.ok()) return status.message;
    }
    if (auto status = dir.replaceFile(name, text); !status.ok()) return status.message;
  }
  return "";
}

// One instance's store, open for the length of a subcommand, in the child
// that runs as the instance's account.
class Store {
 public:
  Store(const Ctl& ctl, std::string id, const TreeDir& instance, const AclFiles& acl)
      : ctl_(ctl), id_(std::move(id)), instance_(instance), acl_(acl) {}

  [[nodiscard]] std::string open(bool readOnly);
  [[nodiscard]] std::string close();
  BackupCatalog& catalog() { return *catalog_; }
  const BackupCatalog& catalog() const { return *catalog_; }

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

  // Copies the live files over the store's own copies and makes a tag of
  // them. Returns an error text.
  [[nodiscard]] std::string snapshot(std::optional<std::string_view> comment);

  // What root is asked to write into httpacl, as data fields.
  const std::string& aclRequests() const { return aclRequests_; }

 private:
  // The path below the instance tree; empty for one outside it.
  std::string_view inInstance(std::string_view path) const;

  const Ctl& ctl_;
  std::string id_;
  const TreeDir& instance_;
  const AclFiles& acl_;
  std::unique_ptr<BackupCatalog> catalog_;
  std::string aclRequests_;
  std::map<std::string, std::string> aclWritten_;
};

// The child works from the instance directory, reached through the
// descriptor root opened: the account may lack the right to search the
// directories above it (a private scratch root), and needs none.
constexpr char kCatalogInInstance[] = "conf_bk/backups.conf";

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

std::string Store::close() {
  std::string err = closeBackupCatalog(std::move(catalog_));
  if (size_t at = err.find(kCatalogInInstance); at != std::string::npos)
    err.replace(at, std::strlen(kCatalogInInstance), instance_.pathOf(kCatalogInInstance));
  return err;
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
    if (found == nullptr) return "cannot read " + ctl_.root + "/" + path;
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

std::string Store::snapshot(std::optional<std::string_view> comment) {
  std::map<size_t, std::string> movedPaths;
  ScratchDir scratch;
  for (size_t i = 0; i < catalog_->files.size(); ++i) {
    std::string live = livePath(i);
    const std::string& own = ownPath(i);
    if (live.empty() || own.empty()) continue;
    std::string text;
    if (auto err = read(live, &text); !err.empty()) return err;
    if (auto err = replace(own, text); !err.empty()) return err;
    if (!aclName(own)) continue;
    // The engine copies from a path; the ACL work file is root's and is
    // written only after this child ends, so it copies from a private file.
    if (scratch.path().empty()) return "cannot make a directory in /tmp";
    std::string copy = scratchFile(scratch, std::to_string(i), text);
    if (copy.empty()) return "cannot write in " + scratch.path() + ": " + systemErrorText(errno);
    movedPaths[i] = catalog_->files[i].path;
    catalog_->files[i].path = copy;
  }
  int err = snapshotBackupFiles(*ctl_.env, *catalog_, comment);
  for (auto& [i, path] : movedPaths) catalog_->files[i].path = std::move(path);
  if (err != 0) return "cannot snapshot " + instance_.pathOf(kCatalogInInstance) + ": " + systemErrorText(err);
  return "";
}

// The tag a user names by its number (1 is the oldest); -1 when none.
int tagIndex(const BackupCatalog& catalog, const std::string& text) {
  std::optional<long> number = parseNumber(text);
  if (!number || *number < 1 || *number > static_cast<long>(catalog.tags.size())) return -1;
  return static_cast<int>(*number - 1);
}

std::string trimmedComment(const std::string& comment) {
  return comment.ends_with('\n') ? comment.substr(0, comment.size() - 1) : comment;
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
  for (size_t t = 0; t < catalog.tags.size(); ++t) {
    const BackupTag& tag = catalog.tags[t];
    BackupTagSummary summary;
    summary.number = static_cast<int>(t + 1);
    summary.time = tag.time;
    summary.comment = trimmedComment(tag.comment);
    for (const BackupTagMember& member : tag.members)
      summary.files.emplace_back(catalog.files[static_cast<size_t>(member.fileIndex)].name, member.version);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

void writeListJson(const Ctl& ctl, const Store& store) {
  const BackupCatalog& catalog = store.catalog();
  JsonWriter json;
  json.beginObject();
  json.key("tags");
  json.beginArray();
  for (const BackupTagSummary& tag : tagSummaries(catalog)) {
    json.beginObject();
    json.key("number");
    json.number(tag.number);
    json.key("time");
    json.number(tag.time);
    json.key("comment");
    json.string(tag.comment);
    json.key("files");
    json.beginArray();
    for (const auto& [name, version] : tag.files) {
      json.beginObject();
      json.key("name");
      json.string(name);
      json.key("version");
      json.number(version);
      json.endObject();
    }
    json.endArray();
    json.endObject();
  }
  json.endArray();
  json.key("files");
  json.beginArray();
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    json.beginObject();
    json.key("name");
    json.string(catalog.files[i].name);
    json.key("live");
    json.string(store.livePath(i));
    json.key("copies");
    json.beginArray();
    for (const auto& [version, size] : copiesOf(store, i)) {
      json.beginObject();
      json.key("version");
      json.number(version);
      json.key("size");
      json.number(size);
      json.endObject();
    }
    json.endArray();
    json.endObject();
  }
  json.endArray();
  json.endObject();
  std::fputs(json.text().c_str(), ctl.out);
}

void printList(const Ctl& ctl, const Store& store) {
  const BackupCatalog& catalog = store.catalog();
  for (const BackupTagSummary& tag : tagSummaries(catalog)) {
    std::string files;
    for (const auto& [name, version] : tag.files) files += " " + name + "/" + std::to_string(version);
    std::fprintf(ctl.out, "tag %d  %s  %s\n  files:%s\n", tag.number,
                 tagTimeText(tag.time, "%Y-%m-%dT%H:%M:%SZ").c_str(),
                 tag.comment.c_str(), files.c_str());
  }
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    std::fprintf(ctl.out, "file %s (%s)\n", catalog.files[i].name.c_str(), store.livePath(i).c_str());
    for (const auto& [version, size] : copiesOf(store, i))
      std::fprintf(ctl.out, "  copy %d  %lld bytes\n", version, size);
  }
}


// Shows the difference of one file: `from` and `to` are paths below the root,
// read without following links and handed to diff as private copies.
int diffOne(const Ctl& ctl, const Store& store, const ScratchDir& dir, const std::string& from,
            const std::string& fromLabel, const std::string& to, const std::string& toLabel) {
  std::string fromText, toText;
  if (auto err = store.read(from, &fromText); !err.empty()) return fail(ctl, err);
  if (auto err = store.read(to, &toText); !err.empty()) return fail(ctl, err);
  std::string a = scratchFile(dir, "a", fromText);
  std::string b = scratchFile(dir, "b", toText);
  if (a.empty() || b.empty()) return fail(ctl, "cannot write the files to compare in " + dir.path());
  std::fflush(ctl.out);
  std::string err;
  int status = runWithoutShell({"diff", "-u", "--label", fromLabel, "--label", toLabel, a, b},
                          ::fileno(ctl.out), &err);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  if (status < 0) return fail(ctl, err);
  if (status > 1) return fail(ctl, "diff failed on " + from + " and " + to);
  return kExitDone;
}

int runDiff(const Ctl& ctl, Store& store, const std::vector<std::string>& tags) {
  const BackupCatalog& catalog = store.catalog();
  if (tags.size() > 2) return usageError(ctl, kCommand, "diff takes at most two tags");
  if (catalog.tags.empty()) return fail(ctl, "the backup store has no tags");
  int from = tags.empty() ? static_cast<int>(catalog.tags.size()) - 1 : tagIndex(catalog, tags[0]);
  int to = tags.size() == 2 ? tagIndex(catalog, tags[1]) : -1;
  for (size_t k = 0; k < tags.size(); ++k) {
    if ((k == 0 ? from : to) < 0) return fail(ctl, "no tag " + tags[k]);
  }
  ScratchDir dir;
  if (dir.path().empty()) return fail(ctl, "cannot make a directory in /tmp");
  const BackupTag& fromTag = catalog.tags[static_cast<size_t>(from)];
  for (const BackupTagMember& member : fromTag.members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    const std::string& name = catalog.files[i].name;
    std::string fromLabel = name + " (tag " + std::to_string(from + 1) + ")";
    std::string target;
    std::string toLabel;
    if (to < 0) {
      target = store.livePath(i);
      toLabel = name + " (live)";
    } else {
      for (const BackupTagMember& other : catalog.tags[static_cast<size_t>(to)].members) {
        if (other.fileIndex == member.fileIndex) target = store.copyPath(i, other.version);
      }
      toLabel = name + " (tag " + std::to_string(to + 1) + ")";
    }
    if (target.empty()) continue;
    if (int status = diffOne(ctl, store, dir, store.copyPath(i, member.version), fromLabel, target, toLabel);
        status != kExitDone) {
      return status;
    }
  }
  return kExitDone;
}

int runSnapshot(const Ctl& ctl, Store& store, const std::string& id,
                    std::optional<std::string> comment) {
  if (auto err = store.snapshot(comment); !err.empty()) return fail(ctl, err);
  size_t count = store.catalog().tags.size();
  if (auto err = store.close(); !err.empty()) return fail(ctl, err);
  std::fprintf(ctl.out, "%s: tag %zu made\n", id.c_str(), count);
  return kExitDone;
}

// The tag `--before TIME` names: the newest whose time is not after TIME.
int tagBefore(const BackupCatalog& catalog, long time) {
  int chosen = -1;
  for (size_t t = 0; t < catalog.tags.size(); ++t) {
    if (catalog.tags[t].time <= time) chosen = static_cast<int>(t);
  }
  return chosen;
}

struct RestoreRequest {
  bool isForced = false;
  std::optional<std::string> tag;
  std::optional<std::string> before;
};

// Fills `request` from the arguments of restore; the text of what is wrong
// with them, or empty.
std::string parseRestoreArgs(const std::vector<std::string>& args, RestoreRequest* request) {
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--force") {
      request->isForced = true;
    } else if (args[k] == "--before" && k + 1 < args.size()) {
      request->before = args[++k];
    } else if (!args[k].starts_with("-") && !request->tag) {
      request->tag = args[k];
    } else {
      return "restore: unexpected argument " + args[k];
    }
  }
  if (request->tag.has_value() == request->before.has_value())
    return "restore takes a TAG or --before TIME";
  return "";
}

// The index of the tag a request names, or the exit status when none.
int chooseTag(const Ctl& ctl, const BackupCatalog& catalog, const RestoreRequest& request,
              int* chosen) {
  if (request.tag) {
    *chosen = tagIndex(catalog, *request.tag);
    return *chosen < 0 ? fail(ctl, "no tag " + *request.tag) : kExitDone;
  }
  std::optional<long> time = parseTime(*request.before);
  if (!time) return usageError(ctl, kCommand, "restore: bad time " + *request.before);
  *chosen = tagBefore(catalog, *time);
  return *chosen < 0 ? fail(ctl, "no tag at or before " + *request.before) : kExitDone;
}

int runRestore(const Ctl& ctl, Store& store, const std::string& id,
               const std::vector<std::string>& args) {
  // The arguments were checked, and the running test made, by the caller.
  RestoreRequest request;
  (void)parseRestoreArgs(args, &request);
  int chosen = -1;
  if (int status = chooseTag(ctl, store.catalog(), request, &chosen); status != kExitDone) return status;
  // The copies are read before the snapshot, whose pruning may delete them.
  std::vector<std::pair<size_t, std::string>> files;
  for (const BackupTagMember& member : store.catalog().tags[static_cast<size_t>(chosen)].members) {
    size_t i = static_cast<size_t>(member.fileIndex);
    std::string text;
    if (auto err = store.read(store.copyPath(i, member.version), &text); !err.empty())
      return fail(ctl, err);
    files.emplace_back(i, std::move(text));
  }
  if (auto err = store.snapshot("before restoring tag " + std::to_string(chosen + 1)); !err.empty())
    return fail(ctl, err);
  size_t undoTag = store.catalog().tags.size();
  for (const auto& [i, text] : files) {
    for (const std::string& target : {store.livePath(i), store.ownPath(i)}) {
      if (target.empty()) continue;
      if (auto err = store.replace(target, text); !err.empty()) return fail(ctl, err);
    }
    std::fprintf(ctl.out, "restored %s\n", store.livePath(i).c_str());
  }
  if (auto err = store.close(); !err.empty()) return fail(ctl, err);
  std::fprintf(ctl.out, "%s: restored tag %d; the files before it are tag %zu\n", id.c_str(),
               chosen + 1, undoTag);
  return kExitDone;
}

int runPrune(const Ctl& ctl, Store& store, const std::string& id,
                 const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[0] != "--keep" && args[0] != "--quota"))
    return usageError(ctl, kCommand, "prune takes --keep N or --quota KIB");
  std::optional<long> value = parseNumber(args[1]);
  if (!value || *value < 1 || *value > INT_MAX)
    return usageError(ctl, kCommand, "prune: not a positive number: " + args[1]);
  BackupCatalog& catalog = store.catalog();
  size_t before = catalog.tags.size();
  // A one-off prune: the store's own limits stay as they were.
  long quota = catalog.diskQuota;
  int maxTags = catalog.maxTags;
  if (args[0] == "--keep") {
    (void)setBackupMaxTags(catalog, static_cast<int>(*value));
  } else {
    (void)setBackupDiskQuota(catalog, *value);
  }
  pruneBackups(*ctl.env, catalog);
  (void)setBackupDiskQuota(catalog, quota);
  (void)setBackupMaxTags(catalog, maxTags);
  size_t removed = before - catalog.tags.size();
  if (auto err = store.close(); !err.empty()) return fail(ctl, err);
  std::fprintf(ctl.out, "%s: %zu tags removed, %zu kept\n", id.c_str(), removed, before - removed);
  return kExitDone;
}

}  // namespace

std::string tagTimeText(long time, const char* format) {
  std::time_t t = time;
  struct tm parts;
  char text[32] = "?";
  if (::gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, format, &parts);
  return text;
}

namespace {

// Runs `work` on the open store of instance `id` as the account that owns
// the instance, then writes what it asked of root's ACL files. Returns the
// exit status; `data`, when given, receives what the work handed back.
int withStore(const Ctl& ctl, const std::string& id, bool readOnly,
              const std::function<int(const Ctl& ctl, Store& store, std::string* data)>& work,
              std::string* data = nullptr) {
  TreeDir instance;
  if (auto status = TreeDir::open(ctl.root + "/" + id, &instance); !status.ok())
    return fail(ctl, status.code == ENOENT ? "no instance " + id + " in " + ctl.root : status.message);
  // The instance directory is root's; the store and the live files in it
  // belong to the server account, whose rights the work runs with.
  TreeDir storeDir;
  TreeAccount owner;
  if (auto status = instance.openDir("conf_bk", &storeDir); !status.ok())
    return fail(ctl, status.code == ENOENT ? "no backup store " + instance.pathOf("conf_bk") : status.message);
  if (auto status = treeOwner(storeDir, &owner); !status.ok()) return fail(ctl, status.message);
  AclFiles acl(id);
  if (auto err = acl.read(ctl.root); !err.empty()) return fail(ctl, err);
  AccountRunResult run = runAsAccount(owner, ctl.out, ctl.err,
                                      [&](std::FILE* out, std::FILE* err, std::string* result) {
    Ctl inner = ctl;
    inner.out = out;
    inner.err = err;
    inner.in = nullptr;
    Store store(inner, id, instance, acl);
    if (auto text = store.open(readOnly); !text.empty()) return fail(inner, text);
    std::string handed;
    int status = work(inner, store, &handed);
    appendDataField(result, store.aclRequests());
    appendDataField(result, handed);
    return status;
  });
  if (run.status < 0) return fail(ctl, run.error);
  std::string_view fields = run.data;
  std::string aclRequests, handed;
  if (!fields.empty() && (!takeDataField(&fields, &aclRequests) || !takeDataField(&fields, &handed)))
    return fail(ctl, "the backup store's account handed back unreadable data");
  if (auto err = acl.write(ctl.root, aclRequests); !err.empty()) return fail(ctl, err);
  if (data != nullptr) *data = std::move(handed);
  return run.status;
}

void appendTags(const BackupCatalog& catalog, std::string* data) {
  for (const BackupTagSummary& tag : tagSummaries(catalog)) {
    appendDataField(data, std::to_string(tag.number));
    appendDataField(data, std::to_string(tag.time));
    appendDataField(data, tag.comment);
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
  std::optional<long> number = parseNumber(field);
  if (number) *value = *number;
  return number.has_value();
}

bool takeTags(std::string_view data, std::vector<BackupTagSummary>* tags) {
  while (!data.empty()) {
    BackupTagSummary tag;
    long number = 0, count = 0;
    if (!takeNumber(&data, &number) || !takeNumber(&data, &tag.time) ||
        !takeDataField(&data, &tag.comment) || !takeNumber(&data, &count)) {
      return false;
    }
    tag.number = static_cast<int>(number);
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

}  // namespace

std::string readBackupTags(const Ctl& ctl, const std::string& id, std::vector<BackupTagSummary>* tags) {
  if (!isInstanceName(id)) return "no instance " + id + " in " + ctl.root;
  // The report is for a page, not a terminal: gather it to hand back.
  char* errText = nullptr;
  size_t errSize = 0;
  std::FILE* errStream = ::open_memstream(&errText, &errSize);
  if (errStream == nullptr) return "cannot gather the backup store's messages";
  Ctl quiet = ctl;
  quiet.err = errStream;
  std::string data;
  int status = withStore(quiet, id, true, [](const Ctl&, Store& store, std::string* handed) {
    appendTags(store.catalog(), handed);
    return kExitDone;
  }, &data);
  std::fclose(errStream);
  std::string err(errText, errSize);
  std::free(errText);
  if (status != kExitDone) {
    const std::string prefix = "larkinctl: ";
    if (err.starts_with(prefix)) err.erase(0, prefix.size());
    while (err.ends_with('\n')) err.pop_back();
    return err.empty() ? "cannot read the backup store of " + id : err;
  }
  tags->clear();
  if (!takeTags(data, tags)) return "the backup store of " + id + " handed back unreadable tags";
  return "";
}

int backupsCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  if (args.size() < 2) return usageError(ctl, kCommand, "backups needs an instance and an action");
  const std::string id = instanceId(args[0]);
  if (!isInstanceName(id)) return fail(ctl, "no instance " + id + " in " + ctl.root);
  const std::string& action = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  bool isJson = std::erase(rest, "--json") > 0;
  if (isJson && action != "list") return usageError(ctl, kCommand, "--json is for list");
  std::optional<std::string> comment;
  if (action == "snapshot" && rest.size() == 2 && rest[0] == "-m") {
    comment = rest[1];
    rest.clear();
  }
  bool isReading = action == "list" || action == "diff";
  bool isKnown = isReading || action == "snapshot" || action == "restore" || action == "prune";
  if (!isKnown) return usageError(ctl, kCommand, "unknown backups action " + action);
  if ((action == "list" || action == "snapshot") && !rest.empty())
    return usageError(ctl, kCommand, "unexpected argument " + rest[0]);
  if (!rest.empty() && action == "diff") {
    for (const std::string& arg : rest)
      if (arg.starts_with("-")) return usageError(ctl, kCommand, "unknown option " + arg);
  }
  if (action == "restore") {
    RestoreRequest request;
    if (auto err = parseRestoreArgs(rest, &request); !err.empty()) return usageError(ctl, kCommand, err);
    InstanceInfo info;
    if (findInstance(ctl.root, id, &info).empty() && info.isRunning && !request.isForced)
      return fail(ctl, id + " is running; stop it first, or give --force");
  }
  return withStore(ctl, id, isReading, [&](const Ctl& inner, Store& store, std::string*) {
    if (action == "list") {
      if (isJson) {
        writeListJson(inner, store);
      } else {
        printList(inner, store);
      }
      return kExitDone;
    }
    if (action == "diff") return runDiff(inner, store, rest);
    if (action == "snapshot") return runSnapshot(inner, store, id, comment);
    if (action == "restore") return runRestore(inner, store, id, rest);
    return runPrune(inner, store, id, rest);
  });
}
