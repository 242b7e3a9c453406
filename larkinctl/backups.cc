// backups: the instance's backup store (conf_bk) from the command line. The
// history (serverroot/history.h) does the work and returns what it found;
// this prints it.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "serverroot/history.h"
#include "serverroot/layout.h"
#include "tree/as_account.h"

namespace {

const char kCommand[] = "backups";

// The error status of diff, which keeps 1 for "the sides differ".
constexpr int kExitDiffTrouble = 2;

// What the history read from the account's files, printed with their
// control characters escaped, as the account's own work printed it before
// the history handed it back as data.
class EscapedOut {
 public:
  explicit EscapedOut(std::FILE* target) : target_(target), stream_(openEscapingStream(target)) {}
  ~EscapedOut() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  EscapedOut(const EscapedOut&) = delete;
  EscapedOut& operator=(const EscapedOut&) = delete;
  std::FILE* get() const { return stream_ != nullptr ? stream_ : target_; }

 private:
  std::FILE* target_;
  std::FILE* stream_;
};

// Fills `request` from the arguments of restore; the text of what is wrong
// with them, or empty. Whether they name one tag is restoreBackup()'s to
// say.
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
  return "";
}

// `--keep N` or `--quota KIB`, N and KIB from 1 to INT_MAX.
std::string parsePruneArgs(const std::vector<std::string>& args, BackupLimitRequest* request) {
  if (args.size() != 2 || (args[0] != "--keep" && args[0] != "--quota")) return "prune takes --keep N or --quota KIB";
  std::optional<long> value = parseBackupNumber(args[1]);
  if (!value || *value < 1 || *value > INT_MAX) return "prune: not a positive number: " + args[1];
  (args[0] == "--keep" ? request->keep : request->quota) = value;
  return "";
}

// Pairs of `--keep N` and `--quota KIB`, 0 to INT_MAX; the last of each
// counts.
std::string parseLimitsArgs(const std::vector<std::string>& args, BackupLimitRequest* request) {
  for (size_t k = 0; k < args.size(); k += 2) {
    std::optional<long> value = k + 1 < args.size() ? parseBackupNumber(args[k + 1]) : std::nullopt;
    bool isKeep = args[k] == "--keep";
    if ((!isKeep && args[k] != "--quota") || !value || *value > INT_MAX)
      return "limits takes --keep N and --quota KIB (0: none)";
    (isKeep ? request->keep : request->quota) = value;
  }
  return "";
}

// What the account's work said, then "larkinctl: NOTE", on ctl.err.
void printNotes(const Ctl& ctl, const std::string& accountOutput, const std::string& note) {
  std::fputs(accountOutput.c_str(), ctl.err);
  if (!note.empty()) std::fprintf(ctl.err, "larkinctl: %s\n", note.c_str());
}

// Reports a failed operation as larkinctl does: a wrong request with the
// usage line (kExitUsage), anything else as `failed`.
int printFailure(const Ctl& ctl, const Status& status, int failed) {
  if (status.code == kBadBackupRequest) return usageError(ctl, kCommand, status.message);
  (void)fail(ctl, status.message);
  return failed;
}

// A request larkinctl could not read is refused only where the history
// refuses its own wrong requests: once the store was found and a pending
// restore finished. The history is handed an empty request, which it
// refuses there, and `parseError` is what the user sees.
int printRefusal(const Ctl& ctl, const Status& status, const std::string& parseError) {
  if (status.code == kBadBackupRequest) return usageError(ctl, kCommand, parseError);
  return printFailure(ctl, status, kExitFailed);
}

int printSnapshot(const Ctl& ctl, const std::string& id, const std::optional<std::string>& comment, bool isForced) {
  SnapshotOutcome outcome;
  Status status = snapshotBackup(ctl.root, *ctl.env, id, comment, isForced, &outcome);
  printNotes(ctl, outcome.accountOutput, outcome.note);
  if (!status.ok()) return printFailure(ctl, status, kExitFailed);
  // The account's work printed this line once: its control characters are
  // shown as it showed them.
  std::fputs(escapeControlChars(snapshotReport(id, outcome)).c_str(), ctl.out);
  return kExitDone;
}

int printRestore(const Ctl& ctl, const std::string& id, const std::vector<std::string>& args) {
  RestoreRequest request;
  if (auto err = parseRestoreArgs(args, &request); !err.empty()) return usageError(ctl, kCommand, err);
  InstanceInfo info;
  request.isRunning = !request.isForced && findInstance(ctl.root, id, &info).ok() && info.isRunning;
  RestoreOutcome outcome;
  Status status = restoreBackup(ctl.root, *ctl.env, id, request, &outcome);
  printNotes(ctl, outcome.accountOutput, outcome.note);
  if (!status.ok()) return printFailure(ctl, status, kExitFailed);
  std::fputs(restoreReport(id, outcome).c_str(), ctl.out);
  return kExitDone;
}

// Exit status 0: equal, 1: they differ, kExitDiffTrouble: an error.
int printDiff(const Ctl& ctl, const std::string& id, const std::vector<std::string>& tags) {
  DiffOutcome outcome;
  Status status = diffBackup(ctl.root, id, tags, &outcome);
  printNotes(ctl, outcome.accountOutput, outcome.note);
  std::fwrite(outcome.text.data(), 1, outcome.text.size(), ctl.out);
  std::fflush(ctl.out);
  if (!status.ok()) return printFailure(ctl, status, kExitDiffTrouble);
  return outcome.isDifferent ? kExitFailed : kExitDone;
}

void writeListJson(std::FILE* out, const BackupList& list) {
  JsonWriter json;
  json.beginObject();
  json.key("tags");
  json.beginArray();
  for (const BackupTagSummary& tag : list.tags) {
    json.beginObject();
    json.key("number");
    json.number(tag.number);
    json.key("time");
    json.number(tag.time);
    json.key("comment");
    json.string(tag.comment);
    json.key("creation");
    json.boolean(tag.isCreation);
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
  for (const BackupFileSummary& file : list.files) {
    json.beginObject();
    json.key("name");
    json.string(file.name);
    json.key("live");
    json.string(file.live);
    json.key("copies");
    json.beginArray();
    for (const auto& [version, size] : file.copies) {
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
  json.key("limits");
  json.beginObject();
  json.key("keep");
  json.number(list.limits.keep);
  json.key("quota");
  json.number(list.limits.quota);
  json.endObject();
  json.key("restored");
  if (list.restored) {
    json.beginObject();
    json.key("tag");
    json.number(list.restored->tag);
    json.key("undo");
    json.number(list.restored->undo);
    json.endObject();
  } else {
    json.null();
  }
  json.endObject();
  std::fputs(json.text().c_str(), out);
}

void printList(std::FILE* out, const BackupList& list) {
  const std::vector<BackupTagSummary>& tags = list.tags;
  for (size_t t = 0; t < tags.size(); ++t) {
    const BackupTagSummary& tag = tags[t];
    // Creation's partial tags are one entry: the last, which holds them all.
    if (tag.isCreation && t + 1 < tags.size() && tags[t + 1].isCreation) continue;
    std::string files;
    for (const auto& [name, version] : tag.files) files += " " + name + "/" + std::to_string(version);
    std::string comment = tag.comment;
    if (tag.isCreation) comment = t == 0 ? "created" : "created (tags 1-" + std::to_string(tag.number) + ")";
    std::fprintf(out, "tag %d  %s  %s\n  files:%s\n", tag.number,
                 tagTimeText(tag.time, "%Y-%m-%dT%H:%M:%SZ").c_str(), comment.c_str(), files.c_str());
  }
  if (list.restored)
    std::fprintf(out, "live files: tag %ld, restored (undo: tag %ld)\n", list.restored->tag, list.restored->undo);
  for (const BackupFileSummary& file : list.files) {
    std::fprintf(out, "file %s (%s)\n", file.name.c_str(), file.live.c_str());
    for (const auto& [version, size] : file.copies) std::fprintf(out, "  copy %d  %lld bytes\n", version, size);
  }
}

int printListed(const Ctl& ctl, const std::string& id, bool isJson) {
  BackupList list;
  Status status = listBackups(ctl.root, id, &list);
  printNotes(ctl, list.accountOutput, list.note);
  if (!status.ok()) return printFailure(ctl, status, kExitFailed);
  EscapedOut out(ctl.out);
  if (isJson) {
    writeListJson(out.get(), list);
  } else {
    printList(out.get(), list);
  }
  return kExitDone;
}

int printPrune(const Ctl& ctl, const std::string& id, const std::vector<std::string>& args) {
  BackupLimitRequest request;
  const std::string parseError = parsePruneArgs(args, &request);
  if (!parseError.empty()) request = {};
  PruneOutcome outcome;
  Status status = pruneBackupStore(ctl.root, *ctl.env, id, request, &outcome);
  printNotes(ctl, outcome.accountOutput, outcome.note);
  if (!status.ok()) return printRefusal(ctl, status, parseError);
  std::fprintf(EscapedOut(ctl.out).get(), "%s: %zu tags removed, %zu kept\n", id.c_str(), outcome.removed,
               outcome.kept);
  return kExitDone;
}

// Shows the stored limits, or sets them and prunes by them at once.
int printLimits(const Ctl& ctl, const std::string& id, const std::vector<std::string>& args) {
  LimitsOutcome outcome;
  if (args.empty()) {
    Status status = readBackupLimits(ctl.root, *ctl.env, id, &outcome);
    printNotes(ctl, outcome.accountOutput, outcome.note);
    if (!status.ok()) return printFailure(ctl, status, kExitFailed);
    auto shown = [](long value, const char* unit) {
      return value > 0 ? std::to_string(value) + unit : std::string("none");
    };
    std::fprintf(EscapedOut(ctl.out).get(), "keep: %s\nquota: %s\nused: %ld KiB\n",
                 shown(outcome.limits.keep, "").c_str(), shown(outcome.limits.quota, " KiB").c_str(),
                 outcome.usedKiB);
    return kExitDone;
  }
  BackupLimitRequest request;
  const std::string parseError = parseLimitsArgs(args, &request);
  if (!parseError.empty()) request = {};
  Status status = setBackupLimits(ctl.root, *ctl.env, id, request, &outcome);
  printNotes(ctl, outcome.accountOutput, outcome.note);
  if (!status.ok()) return printRefusal(ctl, status, parseError);
  std::fprintf(EscapedOut(ctl.out).get(), "%s: limits set; %zu tags removed\n", id.c_str(), outcome.removed);
  return kExitDone;
}

}  // namespace

int backupsCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  if (args.size() < 2) return usageError(ctl, kCommand, "backups needs an instance and an action");
  const std::string id = instanceId(args[0]);
  if (!isInstanceName(id)) return fail(ctl, "no instance " + id + " in " + ctl.root);
  const std::string& action = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  bool isJson = std::erase(rest, "--json") > 0;
  if (isJson && action != "list") return usageError(ctl, kCommand, "--json is for list");
  bool isForced = action == "snapshot" && std::erase(rest, "--force") > 0;
  std::optional<std::string> comment;
  if (action == "snapshot" && rest.size() == 2 && rest[0] == "-m") {
    comment = rest[1];
    rest.clear();
  }
  bool isReading = action == "list" || action == "diff";
  bool isKnown = isReading || action == "snapshot" || action == "restore" || action == "prune" || action == "limits";
  if (!isKnown) return usageError(ctl, kCommand, "unknown backups action " + action);
  if ((action == "list" || action == "snapshot") && !rest.empty())
    return usageError(ctl, kCommand, "unexpected argument " + rest[0]);
  if (!rest.empty() && action == "diff") {
    for (const std::string& arg : rest)
      if (arg.starts_with("-")) return usageError(ctl, kCommand, "unknown option " + arg);
  }
  if (action == "snapshot") return printSnapshot(ctl, id, comment, isForced);
  if (action == "restore") return printRestore(ctl, id, rest);
  if (action == "diff") return printDiff(ctl, id, rest);
  if (action == "list") return printListed(ctl, id, isJson);
  if (action == "limits") return printLimits(ctl, id, rest);
  return printPrune(ctl, id, rest);
}
