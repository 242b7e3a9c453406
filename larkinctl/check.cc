// check: a configuration test of instances, one line per problem.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "builder/env.h"
#include "larkinctl/account_reads.h"
#include "larkinctl/check.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "serverroot/directive_file.h"
#include "serverroot/instance_config.h"
#include "serverroot/obj_conf.h"
#include "serverroot/running.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

// A file larger than this is not read: check says so.
constexpr size_t kMaxFileBytes = 16 << 20;
const std::string kServerXml(kServerXmlPath);
const std::string kTesselConf(kTesselConfPath);
const std::string kObjConf(kObjConfPath);
const std::string kCatalogue = "conf_bk/backups.conf";
const std::string kLogs = "logs";

// What check reads of one instance: each file the builder makes, whether it
// is there, and the texts it tests.
std::vector<FileRequest> checkedFiles() {
  std::vector<FileRequest> requests;
  for (const std::string& file : instanceFiles()) {
    ReadKind kind = ReadKind::kStatus;
    if (file == kServerXml || file == kTesselConf || file == kObjConf) kind = ReadKind::kWhole;
    if (file == kCatalogue) kind = ReadKind::kOpen;
    requests.push_back({file, kind, kMaxFileBytes});
  }
  return requests;
}

class InstanceCheck {
 public:
  // `reads`: the instance's checkedFiles().
  InstanceCheck(const std::string& root, Env& env, std::string id, const FileReads& reads,
                CheckReport* report)
      : root_(root), env_(env), id_(std::move(id)), reads_(reads), report_(report) {}

  // `otherPorts`: the port each other instance of the root configures.
  void run(const std::map<std::string, int>& otherPorts);

 private:
  void add(const std::string& file, const std::string& what) { report_->problems.push_back({id_, file, what}); }
  const FileRead& readOf(const std::string& file) const { return reads_.at(file); }
  // The text of a file of the instance: false when it is not there (the
  // presence test reports that), a problem and false when it was not read.
  bool read(const std::string& file, std::string* text);
  // Adds a reader's "<file>: what" or "<file>:<line>: what" text as a problem.
  void addReaderError(const std::string& file, const std::string& err);
  void checkFilesPresent();
  // Each reads its file into `config`; false when it is not accepted.
  bool checkServerXml(const std::map<std::string, int>& otherPorts, InstanceConfig* config);
  void checkPortFree(int port);
  bool checkTesselConf(InstanceConfig* config);
  // What the server account of an accepted tessel.conf meets: the document
  // root and logs/.
  void checkAsServerAccount(const InstanceConfig& config);
  void checkObj();
  void checkCatalogue();

  const std::string& root_;
  Env& env_;
  std::string id_;
  const FileReads& reads_;
  CheckReport* report_;
  bool hasDocRoot_ = false;  // server.xml read and its document root is a directory
};

// What xmllint finds wrong with an XML text: its first message, as
// "<line>: parser error : ...", or empty for a well-formed text. Empty as
// well when xmllint is not installed: the daemon's reader has then tested
// what it can.
std::string xmlWellFormednessProblem(const std::string& text) {
  char path[] = "/tmp/larkinctl-xml.XXXXXX";
  FileDescriptor file(::mkostemp(path, O_CLOEXEC));
  if (!file.isOpen()) return "";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> messages(std::tmpfile(), &std::fclose);
  FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string err;
  int status = -1;
  if (writeAll(file.get(), text) && messages != nullptr && devNull.isOpen()) {
    status = runWithoutShell({"xmllint", "--noout", "--nonet", path}, devNull.get(), &err,
                             ::fileno(messages.get()));
  }
  ::unlink(path);
  if (status <= 0) return "";
  std::rewind(messages.get());
  char line[512] = {};
  if (std::fgets(line, sizeof line, messages.get()) == nullptr) return "not well-formed XML";
  std::string_view message = line;
  if (message.starts_with(path)) message.remove_prefix(std::strlen(path) + 1);
  while (message.ends_with('\n')) message.remove_suffix(1);
  return std::string(message);
}

bool InstanceCheck::read(const std::string& file, std::string* text) {
  const FileRead& read = readOf(file);
  if (read.type == 0) return false;
  if (read.code != 0) {
    add(file, read.message);
    return false;
  }
  *text = read.text;
  return true;
}

void InstanceCheck::addReaderError(const std::string& file, const std::string& err) {
  std::string_view what = err;
  if (what.starts_with(file + ":")) what.remove_prefix(file.size() + 1);
  size_t digits = what.find_first_not_of("0123456789");
  if (digits > 0 && digits != std::string_view::npos && what[digits] == ':') {
    add(file, "line " + std::string(what.substr(0, digits)) + ":" + std::string(what.substr(digits + 1)));
    return;
  }
  while (what.starts_with(" ")) what.remove_prefix(1);
  add(file, std::string(what));
}

void InstanceCheck::checkFilesPresent() {
  for (const std::string& file : instanceFiles(id_)) {
    const FileRead& read = readOf(file);
    if (read.isMissing()) {
      add(file, "missing");
    } else if (read.type == 0) {
      add(file, read.message);
    } else if (!S_ISREG(read.type)) {
      add(file, "not a regular file");
    }
  }
}

bool InstanceCheck::checkServerXml(const std::map<std::string, int>& otherPorts, InstanceConfig* config) {
  const std::string& file = kServerXml;
  std::string text;
  if (!read(file, &text)) return false;
  if (Status status = parseServerXml(text, file, config); !status.ok()) {
    addReaderError(file, status.message);
    return false;
  }
  if (auto problem = xmlWellFormednessProblem(text); !problem.empty())
    addReaderError(file, file + ":" + problem);
  struct stat st;
  hasDocRoot_ = ::stat(config->docRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!hasDocRoot_) add(file, "document root " + config->docRoot + " does not exist");
  for (const auto& [other, port] : otherPorts) {
    if (port == config->port)
      add(file, "port " + std::to_string(port) + " is also configured by " + other);
  }
  checkPortFree(config->port);
  return true;
}

void InstanceCheck::checkPortFree(int port) {
  // Only a listener counts: a bind test would also fail on the TIME-WAIT
  // connections a stopped server leaves, which its restart binds over.
  const std::vector<PortOwner> owners = listeningPortOwners(port);
  // A socket whose holder this account may not see can be the instance's
  // own only while its server runs; the pid file is read only then.
  pid_t serverPid = 0;
  InstanceInfo info;
  auto isHidden = [](const PortOwner& owner) { return owner.holding == PortHolding::kHidden; };
  if (std::any_of(owners.begin(), owners.end(), isHidden) && findInstance(root_, id_, &info).ok() &&
      info.isRunning)
    serverPid = info.pid;
  const PortState state = judgedPort(owners, root_ + "/" + id_, serverPid);
  const PortOwner& holder = state.holder;
  const std::string uid = std::to_string(holder.socketUid);
  if (state.use == PortUse::kUnknown) {
    report_->notes.push_back(id_ + ": port " + std::to_string(port) +
                             " is held by a process this account cannot see (uid " + uid +
                             "); cannot tell: not permitted");
    return;
  }
  if (state.use != PortUse::kTaken) return;
  std::string who = holder.holding == PortHolding::kVisible
                        ? "process " + std::to_string(holder.pid) + " (" + holder.command + ")"
                        : "another process (uid " + uid + ")";
  add(kServerXml, "port " + std::to_string(port) + " is taken by " + who);
}

bool InstanceCheck::checkTesselConf(InstanceConfig* config) {
  const std::string& file = kTesselConf;
  std::string text;
  if (!read(file, &text)) return false;
  const std::vector<std::string> problems = tesselConfProblems(text, file);
  for (const std::string& problem : problems) addReaderError(file, problem);
  if (!problems.empty()) return false;
  if (Status status = parseTesselConf(text, file, config); !status.ok()) {
    addReaderError(file, status.message);
    return false;
  }
  const std::string& user = config->user;
  if (user.empty()) {
    add(file, "no User names the server user");
  } else if (!env_.findAccount(user)) {
    add(file, "server user " + user + " does not exist");
  }
  return true;
}

// What the running account meets when it uses the directory `path` as the
// server does (links followed): 0 when `mode` (access(2) bits) is granted,
// else why not. Run in the server account's child.
int directoryAccess(const std::string& path, int mode) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return errno;
  TreeDir dir;
  if (TreeStatus status = TreeDir::open(real.get(), &dir); !status.ok()) return status.code;
  return ::faccessat(dir.fd(), ".", mode, 0) == 0 ? 0 : errno;
}

int numberOr(std::string_view text, int fallback) {
  int number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() ? number : fallback;
}

void InstanceCheck::checkAsServerAccount(const InstanceConfig& config) {
  const std::string& user = config.user;
  std::optional<Account> account = user.empty() ? std::nullopt : env_.findAccount(user);
  if (!account) return;
  // Only root can become the account: run by another, check cannot tell
  // what the account could do, and does not guess.
  const uid_t self = env_.effectiveUid();
  if (self != 0 && self != account->uid) return;
  const std::string logs = root_ + "/" + id_ + "/" + kLogs;
  AccountRunResult run = runAsAccount(
      {account->uid, account->gid}, stderr, stderr, [&](std::FILE*, std::FILE*, std::string* data) {
        appendDataField(data, std::to_string(hasDocRoot_ ? directoryAccess(config.docRoot, R_OK | X_OK) : 0));
        appendDataField(data, std::to_string(directoryAccess(logs, W_OK | X_OK)));
        return 0;
      });
  std::string_view data = run.data;
  std::string docRootCode, logsCode;
  if (run.status != 0 || !takeDataField(&data, &docRootCode) || !takeDataField(&data, &logsCode)) {
    add(kTesselConf, "cannot check as the server user " + user + ": " +
                         (run.status < 0 ? run.error : "the check handed back nothing"));
    return;
  }
  if (numberOr(docRootCode, EIO) != 0) add(kServerXml, "document root " + config.docRoot + " is not readable by " + user);
  switch (numberOr(logsCode, EIO)) {
    case 0: break;
    case ENOENT: add(kLogs, "missing"); break;
    case ENOTDIR: add(kLogs, "not a directory"); break;
    default: add(kLogs, "not writable by " + user); break;
  }
}

void InstanceCheck::checkObj() {
  const std::string& file = kObjConf;
  std::string text;
  if (!read(file, &text)) return;
  for (const std::string& problem : objConfProblems(text, file)) addReaderError(file, problem);
}

void InstanceCheck::checkCatalogue() {
  // The presence test reports a catalogue that is missing or of another type.
  const FileRead& read = readOf(kCatalogue);
  if (S_ISREG(read.type) && read.code != 0)
    add(kCatalogue, "cannot be opened (" + read.message + ")");
}

void InstanceCheck::run(const std::map<std::string, int>& otherPorts) {
  checkFilesPresent();
  InstanceConfig config;
  const bool isXmlAccepted = checkServerXml(otherPorts, &config);
  const bool isTesselAccepted = checkTesselConf(&config);
  if (isXmlAccepted && isTesselAccepted) {
    if (auto problem = serverNamesProblem(config); !problem.empty()) add(kServerXml, problem);
  }
  if (isTesselAccepted) checkAsServerAccount(config);
  checkObj();
  checkCatalogue();
}

// What check reads of every instance directory of the root, the
// administration server included, by its name: checkedFiles() of the
// `checked`, and of the others their server.xml, for the ports they
// configure. Each directory is read in one go, as the accounts owning it.
std::map<std::string, FileReads> readInstances(const std::string& root,
                                               const std::set<std::string>& checked) {
  std::map<std::string, FileReads> reads;
  std::set<std::string> ids = checked;
  if (DIR* dir = ::opendir(root.c_str()); dir != nullptr) {
    while (const struct dirent* entry = ::readdir(dir)) {
      if (isInstanceName(entry->d_name)) ids.insert(entry->d_name);
    }
    ::closedir(dir);
  }
  const std::vector<FileRequest> all = checkedFiles();
  const std::vector<FileRequest> portOnly = {{kServerXml, ReadKind::kWhole, kMaxFileBytes}};
  for (const std::string& id : ids) {
    bool isChecked = checked.count(id) != 0;
    TreeDir instance;
    // A name that is no directory configures no port; a checked instance
    // that no longer opens says why for each of its files.
    if (TreeStatus status = TreeDir::open(root + "/" + id, &instance); !status.ok()) {
      if (!isChecked) continue;
      for (const FileRequest& request : all) {
        FileRead& read = reads[id][request.path];
        read.code = status.code;
        read.message = status.message;
      }
      continue;
    }
    reads[id] = readAsOwners(instance, isChecked ? all : portOnly);
  }
  return reads;
}

// The port each instance directory's server.xml configures (those that give
// none are left out).
std::map<std::string, int> configuredPorts(const std::map<std::string, FileReads>& reads) {
  std::map<std::string, int> ports;
  for (const auto& [id, files] : reads) {
    const FileRead& xml = files.at(kServerXml);
    InstanceConfig config;
    if (xml.code == 0 && parseServerXml(xml.text, "server.xml", &config).ok())
      ports[id] = config.port;
  }
  return ports;
}

}  // namespace

Status checkInstances(const std::string& root, Env& env, const std::vector<std::string>& names,
                      CheckReport* report) {
  std::vector<std::string> ids;
  for (const std::string& name : names) ids.push_back(instanceId(name));
  if (ids.empty()) {
    std::vector<InstanceInfo> list;
    if (Status status = listInstances(root, &list); !status.ok()) return status;
    for (const InstanceInfo& info : list) ids.push_back(info.id);
  }
  for (const std::string& id : ids) {
    struct stat st;
    if (!isInstanceName(id) || ::lstat((root + "/" + id).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Status::failure(ENOENT, "no instance " + id + " in " + root);
  }
  report->checked = ids;
  for (const std::string& id : ids) {
    RecoveryOutcome recovery;
    Status status = finishInterruptedRestore(root, id, &recovery);
    report->accountOutput += recovery.accountOutput;
    if (!recovery.note.empty()) report->notes.push_back(recovery.note);
    if (!status.ok()) report->problems.push_back({id, "conf_bk/restore.journal", status.message});
  }
  std::map<std::string, FileReads> reads = readInstances(root, std::set<std::string>(ids.begin(), ids.end()));
  std::map<std::string, int> ports = configuredPorts(reads);
  for (const std::string& id : ids) {
    std::map<std::string, int> others = ports;
    others.erase(id);
    InstanceCheck(root, env, id, reads[id], report).run(others);
  }
  return {};
}

int checkCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isJson = false;
  std::vector<std::string> ids;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      isJson = true;
    } else if (arg.starts_with("-")) {
      return usageError(ctl, "check", "unknown option " + arg);
    } else {
      ids.push_back(arg);
    }
  }
  CheckReport report;
  if (Status status = checkInstances(ctl.root, *ctl.env, ids, &report); !status.ok())
    return fail(ctl, status.message);
  std::fputs(report.accountOutput.c_str(), ctl.err);
  for (const std::string& note : report.notes) std::fprintf(ctl.err, "larkinctl: %s\n", note.c_str());
  if (isJson) {
    JsonWriter json;
    json.beginObject();
    json.key("checked");
    json.beginArray();
    for (const std::string& id : report.checked) json.string(id);
    json.endArray();
    json.key("problems");
    json.beginArray();
    for (const CheckProblem& problem : report.problems) {
      json.beginObject();
      json.key("id");
      json.string(problem.id);
      json.key("file");
      json.string(problem.file);
      json.key("problem");
      json.string(problem.what);
      json.endObject();
    }
    json.endArray();
    json.endObject();
    std::fputs(json.text().c_str(), ctl.out);
  } else {
    // A problem may quote an account's file: its control characters are
    // shown escaped.
    for (const CheckProblem& problem : report.problems) {
      std::fprintf(ctl.out, "%s: %s: %s\n", problem.id.c_str(), problem.file.c_str(),
                   escapeControlChars(problem.what).c_str());
    }
  }
  return report.problems.empty() ? kExitDone : kExitFailed;
}
