// set: changing a made instance's port, server name, document root and
// server account (larkinctl/settings.h), and the command that prints it.

#include "larkinctl/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

#include "base/directive_lines.h"
#include "base/error_text.h"
#include "base/text.h"
#include "builder/instance_params.h"
#include "builder/instance_staging.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "builder/writers/doc_root.h"
#include "larkinctl/account_reads.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "larkinctl/password_prompt.h"
#include "serverroot/control_script.h"
#include "serverroot/history.h"
#include "serverroot/instance_config.h"
#include "serverroot/layout.h"
#include "serverroot/running.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

// These are the only keys parseSetting accepts, and changeSettings refuses any of them given
// twice.
constexpr std::string_view kKeys[] = {"port", "server-name", "docroot", "user"};
// The daemon's own bound on a configuration file.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The last matching setting wins, and nullptr means the key is absent. Duplicates are refused
// earlier, so at most one matches in practice.
const std::string* valueOf(const std::vector<Setting>& settings, std::string_view key) {
  const std::string* value = nullptr;
  for (const Setting& setting : settings) {
    if (setting.key == key) value = &setting.value;
  }
  return value;
}

// A text with spans replaced, each by its new bytes.
struct Edit {
  ValueSpan span;
  std::string value;
};

// The edits are taken by value, so sorting leaves the caller's vector alone. The spans must not
// overlap. For example, with edits at offset 30 (length 2) and offset 10 (length 4), offset 30 is
// replaced first, so offset 10 still points at the right bytes whatever the new lengths are.
std::string edited(std::string_view text, std::vector<Edit> edits) {
  // From the last to the first, so the earlier offsets stay true.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.offset > b.span.offset; });
  std::string result(text);
  for (const Edit& edit : edits) result.replace(edit.span.offset, edit.span.length, edit.value);
  return result;
}

// `value` as the bytes of an attribute quoted by `quote`: acceptable values
// hold no '"', and an apostrophe is written as such only between double
// quotes, as install writes it.
std::string attributeBytes(const std::string& value, char quote) {
  // Only values inside single quotes are escaped. Inside double quotes the value is returned as it
  // is. For example, O'Brien between single quotes becomes O&apos;Brien.
  if (quote != '\'') return value;
  std::string bytes;
  for (char c : value) bytes += c == '\'' ? std::string("&apos;") : std::string(1, c);
  return bytes;
}

// The span of the value of the last `key` directive of tessel.conf (the one
// the server takes), from the end of the key to the end of the line's text,
// so that the line becomes "KEY VALUE" as install writes it.
std::optional<ValueSpan> directiveSpan(std::string_view text, std::string_view key) {
  // The key is compared without regard to case, and every line is scanned so that the last match
  // wins. The span starts right after the key, so the whitespace that follows it is replaced too.
  // That is why rewrite supplies " " + value: "  User nobody" becomes "  User web", and the
  // indentation before the key stays.
  std::optional<ValueSpan> found;
  for (const DirectiveLine& line : directiveLines(text)) {
    if (lowerCase(line.key) != lowerCase(key)) continue;
    ValueSpan span;
    span.offset = static_cast<size_t>(line.key.data() + line.key.size() - text.data());
    span.length = static_cast<size_t>(line.text.data() + line.text.size() - text.data()) - span.offset;
    found = span;
  }
  return found;
}

// The words of urlhosts with `from` (any case) replaced by `to`; nullopt
// when it does not name `from`.
std::optional<std::string> replacedHost(std::string_view hosts, std::string_view from, const std::string& to) {
  // Words are split on single spaces, so runs of spaces produce empty words that are carried
  // through unchanged. Only the first match is replaced. For example, hosts "a.test b.test" with
  // from "B.TEST" and to "c.test" gives "a.test c.test". An empty hosts string yields one empty
  // word and nullopt.
  std::string result;
  bool isFound = false;
  size_t start = 0;
  // The `<=` lets the word after a trailing space be visited, so that space is kept as well.
  while (start <= hosts.size()) {
    size_t end = hosts.find(' ', start);
    if (end == std::string_view::npos) end = hosts.size();
    std::string_view word = hosts.substr(start, end - start);
    if (!isFound && !word.empty() && lowerCase(word) == lowerCase(from)) {
      result += to;
      isFound = true;
    } else {
      result += word;
    }
    // A space is written only where one was found, so the separators come out one for one.
    if (end < hosts.size()) result += ' ';
    start = end + 1;
  }
  if (!isFound) return std::nullopt;
  return result;
}

// The unified diff of two texts with the same lines but for some changed
// in place, which is all set does to a file.
std::string alignedDiff(const std::string& name, std::string_view from, std::string_view to) {
  // Each line keeps its newline. A last line without one is taken up to the end of the text.
  auto lines = [](std::string_view text) {
    std::vector<std::string_view> result;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size() - 1;
      result.push_back(text.substr(start, end + 1 - start));
      start = end + 1;
    }
    return result;
  };
  const std::vector<std::string_view> a = lines(from), b = lines(to);
  // This should not happen, because edits replace text within a line. If it does, the file
  // contributes nothing to the diff.
  if (a.size() != b.size()) return "";
  constexpr size_t kContext = 3;
  std::string diff = "--- a/" + name + "\n+++ b/" + name + "\n";
  size_t i = 0;
  while (i < a.size()) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    // One hunk: from kContext lines before this change to kContext lines
    // after the last change that lies within 2 * kContext of the next.
    size_t begin = i > kContext ? i - kContext : 0;
    size_t last = i;
    for (size_t j = i + 1; j < a.size() && j <= last + 2 * kContext; ++j) {
      if (a[j] != b[j]) last = j;
    }
    size_t end = std::min(a.size(), last + kContext + 1);
    // Both sides use the same range because the line counts are equal.
    const std::string range = std::to_string(begin + 1) + "," + std::to_string(end - begin);
    diff += "@@ -" + range + " +" + range + " @@\n";
    auto line = [&](char mark, std::string_view text) {
      diff += mark;
      diff += text;
      // A line without a newline is marked as diff tools mark one.
      if (!text.ends_with('\n')) diff += "\n\\ No newline at end of file\n";
    };
    for (size_t k = begin; k < end; ++k) {
      if (a[k] == b[k]) {
        line(' ', a[k]);
      } else {
        line('-', a[k]);
        line('+', b[k]);
      }
    }
    // The next change lies more than 6 lines past `last`, so its hunk begins at `end` or later,
    // and hunks never overlap.
    i = end;
  }
  return diff;
}

// What a change will do, judged before anything is written.
struct Plan {
  InstanceInfo info;
  InstanceConfig current;
  std::string xml, conf;        // the live texts
  std::string newXml, newConf;  // with the new values
  // This starts as the port in server.xml, and rewrite replaces it with a new port when one is
  // given.
  int port = 0;                 // the port the instance will be configured on
  // Both accounts are looked up from the environment. oldAccount may be empty when the current
  // user is unknown.
  std::optional<Account> oldAccount, newAccount;  // newAccount: when the user changes
  std::string newUser;
  // judge sets this only for a docroot that is missing while --create-docroot was given.
  bool createsDocRoot = false;
};

// Every refusal is EINVAL, and its message starts with the KEY=VALUE that was refused.
Status refused(const Setting& setting, const std::string& reason) {
  return Status::failure(EINVAL, setting.key + "=" + setting.value + " refused: " + reason);
}

// The holder of `port` other than the instance's own server; empty when
// there is none.
std::string otherHolder(int port, const InstanceInfo& info) {
  // The instance's pid is offered only while it runs. A port that is free, or judged to be the
  // instance's own, yields an empty string.
  const PortState state = judgedPort(listeningPortOwners(port), info.dir, info.isRunning ? info.pid : 0);
  if (state.use == PortUse::kFree || state.use == PortUse::kOwn) return "";
  return portHolderText(state.holder);
}

Status judge(const std::string& root, Env& env, const std::vector<Setting>& settings, bool createsDocRoot,
             Plan* plan) {
  // The first refused setting ends the judgment. Every value first passes unacceptableValueReason,
  // whatever its key.
  for (const Setting& setting : settings) {
    if (std::string reason = unacceptableValueReason(setting.value); !reason.empty())
      return refused(setting, reason);
    if (setting.key == "port") {
      std::optional<int> port = parsePort(setting.value);
      if (!port) return refused(setting, "the port must be a number from 1 to 65535");
      // The instance's current port needs no conflict checks.
      if (*port == plan->current.port) continue;
      std::vector<std::string> others = instancesConfiguredOnPort(root, *port);
      // The instance's own id is taken out, so only other instances on that port count.
      std::erase(others, plan->info.id);
      if (!others.empty()) return refused(setting, "port " + setting.value + " is configured by " + others.front());
      if (std::string holder = otherHolder(*port, plan->info); !holder.empty())
        return refused(setting, "port " + setting.value + " is taken by " + holder);
    } else if (setting.key == "server-name") {
      if (setting.value.empty()) return refused(setting, "the server name is empty");
    } else if (setting.key == "docroot") {
      if (!setting.value.starts_with('/')) return refused(setting, "the document root must be an absolute path");
      struct stat st;
      // stat follows symbolic links, so a link to a directory is accepted as a document root.
      if (::stat(setting.value.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return refused(setting, setting.value + " is not a directory");
      } else if (errno == ENOENT && createsDocRoot) {
        plan->createsDocRoot = true;
      } else if (errno == ENOENT) {
        return refused(setting, setting.value + " does not exist (--create-docroot makes it)");
      } else {
        return refused(setting, setting.value + ": " + systemErrorText(errno));
      }
    } else if (setting.key == "user") {
      if (setting.value.empty()) return refused(setting, "the user is empty");
      if (std::string reason = checkServerUser(env, setting.value); !reason.empty()) return refused(setting, reason);
      plan->newAccount = env.findAccount(setting.value);
      if (!plan->newAccount) return refused(setting, "user " + setting.value + " does not exist");
      // newAccount is filled in even when the user stays the same, and changeSettings drops it
      // afterwards in that case.
      plan->newUser = setting.value;
    }
  }
  return {};
}

// Works out the new texts: each value where the server reads it.
Status rewrite(const std::vector<Setting>& settings, Plan* plan) {
  // server.xml is parsed again to get the spans of its values. Here `config` comes from server.xml
  // alone.
  ServerXmlSpans spans;
  InstanceConfig config;
  if (Status status = parseServerXml(plan->xml, std::string(kServerXmlPath), &config, &spans); !status.ok())
    return Status::failure(EINVAL, status.message);
  std::vector<Edit> xmlEdits, confEdits;
  auto directive = [&](const Setting& setting, std::string_view key) -> Status {
    std::optional<ValueSpan> span = directiveSpan(plan->conf, key);
    if (!span) return refused(setting, std::string(kTesselConfPath) + " has no " + std::string(key) + " line");
    // The span starts right after the key, so the space written here separates key and value.
    confEdits.push_back({*span, " " + setting.value});
    return {};
  };
  plan->port = config.port;
  for (const Setting& setting : settings) {
    if (setting.key == "port") {
      // judge has already accepted the port, so parsePort cannot return nullopt here. rewrite must
      // therefore run after judge.
      plan->port = *parsePort(setting.value);
      xmlEdits.push_back({spans.port, attributeBytes(setting.value, spans.port.quote)});
    } else if (setting.key == "docroot") {
      xmlEdits.push_back({spans.docRoot, attributeBytes(setting.value, spans.docRoot.quote)});
    } else if (setting.key == "user") {
      if (Status status = directive(setting, "User"); !status.ok()) return status;
    } else if (setting.key == "server-name") {
      if (Status status = directive(setting, "ServerName"); !status.ok()) return status;
      // The listener's name is the server's; urlhosts may list more hosts
      // than this one, and only its old name is replaced.
      if (spans.listenerName.isFound())
        xmlEdits.push_back({spans.listenerName, attributeBytes(setting.value, spans.listenerName.quote)});
      if (spans.urlHosts.isFound()) {
        // The old name is the listener's name or, when the listener has none, the server name.
        // When urlhosts does not name it, urlhosts stays unchanged.
        const std::string& old = config.listenerName.empty() ? plan->current.serverName : config.listenerName;
        if (std::optional<std::string> hosts = replacedHost(config.urlHosts, old, setting.value))
          xmlEdits.push_back({spans.urlHosts, attributeBytes(*hosts, spans.urlHosts.quote)});
      }
    }
  }
  // With no edits, the new texts equal the live ones, which changeSettings reads as nothing to
  // change.
  plan->newXml = edited(plan->xml, xmlEdits);
  plan->newConf = edited(plan->conf, confEdits);
  return {};
}

// Writes the changed files as the account that owns config/, through the
// tree layer, each by one atomic replacement.
Status writeFiles(const TreeDir& instance, const std::vector<std::pair<std::string, std::string>>& files) {
  // All files are written as the owner of config/, and the first failure stops the rest. Files
  // already replaced by then stay replaced. The failure's message comes back through the data
  // field.
  TreeDir config;
  if (TreeStatus status = instance.openDir("config", &config); !status.ok()) return status;
  TreeAccount owner;
  if (TreeStatus status = treeOwner(config, &owner); !status.ok()) return status;
  AccountRunResult run = runAsAccount(owner, stderr, stderr, [&](std::FILE*, std::FILE*, std::string* data) {
    for (const auto& [name, text] : files) {
      if (TreeStatus status = config.replaceFile(name, text); !status.ok()) {
        appendDataField(data, status.message);
        return 1;
      }
    }
    return 0;
  });
  // A negative status means running as the account failed, not the writing itself.
  if (run.status < 0) return Status::failure(ECHILD, run.error);
  std::string_view data = run.data;
  std::string message;
  if (run.status != 0) {
    if (!takeDataField(&data, &message)) message = "the writer handed back nothing";
    return Status::failure(EIO, message);
  }
  return {};
}

// Gives the item `name` of `dir` to `to` when `from` owns it: changed through
// a descriptor of exactly what was looked at, the link itself rather than
// its target. Returns 0 or the errno of a failure.
int handOverItem(const TreeDir& dir, const std::string& name, uid_t from, const Account& to) {
  // O_PATH with O_NOFOLLOW opens the link itself. AT_EMPTY_PATH then changes exactly that opened
  // item, so a swap between the look and the change cannot redirect it. Items owned by anyone else
  // are left alone and count as success.
  FileDescriptor item(::openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // The errno comes from whichever of openat or fstat failed.
  if (!item.isOpen() || ::fstat(item.get(), &st) != 0) return errno;
  if (st.st_uid != from) return 0;
  return ::fchownat(item.get(), "", to.uid, to.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Deeper than this, an instance tree is the account's doing, not the
// builder's: the walk counts it as a failure rather than follow it down.
constexpr int kMaxTreeDepth = 64;

// Depth first, every item below `dir` that `from` owns; directories are
// entered through the tree layer, never through a link. Counts failures.
void handOverTree(const TreeDir& dir, uid_t from, const Account& to, int depth, int* failures) {
  std::vector<std::string> names;
  // A directory too deep, or one that cannot be listed, counts as a single failure, and nothing
  // below it is touched.
  if (depth > kMaxTreeDepth || !dir.list(".", &names).ok()) {
    ++*failures;
    return;
  }
  for (const std::string& name : names) {
    TreeDir sub;
    // openDir fails for anything that is not a directory, so such items are only handed over. A
    // directory's contents are handed over before the directory itself.
    if (dir.openDir(name, &sub).ok()) handOverTree(sub, from, to, depth + 1, failures);
    if (handOverItem(dir, name, from, to) != 0) ++*failures;
  }
}

// Gives what the account `from` owns of the instance to `to`, as install
// hands an instance to its server account: everything in the instance
// directory but the directory itself and the control scripts (root's, as
// root runs them), and the generated ACL file. Only what `from` owned
// changes hands, so the tree's account cannot make root give away anything
// it did not own.
Status handOver(const std::string& root, const std::string& id, uid_t from, const Account& to,
                const std::string& toName) {
  // The instance directory itself and the control scripts at its top level keep their owner. A
  // missing generated ACL file is not a failure.
  TreeDir instance;
  if (TreeStatus status = TreeDir::open(root + "/" + id, &instance); !status.ok()) return status;
  std::vector<std::string> names;
  if (TreeStatus status = instance.list(".", &names); !status.ok()) return status;
  int failures = 0;
  for (const std::string& name : names) {
    if (std::find(std::begin(kControlScripts), std::end(kControlScripts), name) != std::end(kControlScripts))
      continue;
    TreeDir sub;
    if (instance.openDir(name, &sub).ok()) handOverTree(sub, from, to, 1, &failures);
    if (handOverItem(instance, name, from, to) != 0) ++failures;
  }
  TreeDir acl;
  if (TreeDir::open(root + "/" + std::string(kAclDir), &acl).ok()) {
    const std::string generated = "generated." + id + ".acl";
    if (int err = handOverItem(acl, generated, from, to); err != 0 && err != ENOENT) ++failures;
  }
  // The count covers every item and listing that failed, for example "3 items of www could not be
  // given to web".
  if (failures > 0)
    return Status::failure(EIO, std::to_string(failures) + " items of " + id + " could not be given to " + toName);
  return {};
}

// This tries only the IPv4 loopback address. A completed connect counts as accepting.
bool acceptsConnection(int port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Healthy: the instance's own server runs, holds `port` and accepts a
// connection there, within `seconds`.
Status waitHealthy(const std::string& root, const std::string& id, int port, int seconds) {
  // The check polls every 50 ms until the deadline and runs at least once, even with zero seconds.
  // On timeout it reports the reason seen last.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string last;
  for (;;) {
    InstanceInfo info;
    if (Status status = findInstance(root, id, &info); !status.ok()) {
      last = status.message;
    } else if (!info.isRunning) {
      last = "its server does not run";
    } else {
      // The port must be held by this very server pid, not just by some process in the instance.
      const PortState state = judgedPort(listeningPortOwners(port), info.dir, info.pid);
      if (state.use == PortUse::kOwn && acceptsConnection(port)) return {};
      last = state.use == PortUse::kOwn ? "port " + std::to_string(port) + " accepts no connection"
                                        : "its server (pid " + std::to_string(info.pid) + ") does not listen on port " +
                                              std::to_string(port);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::failure(ETIMEDOUT, id + " does not serve within " + std::to_string(seconds) + " seconds: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The server answers a reload in its error log, after the `logSize` bytes
// the log had before it was asked: taken, or not (and why).
Status waitForReload(const std::string& root, const std::string& id, long long logSize, int seconds) {
  // Every poll reads the error log again. log.offset is taken as the file position of log.text's
  // first byte. For example, with logSize 5000, offset 4096 and 1200 bytes of text, skipped is 904
  // and the last 296 bytes are new. If the log now starts after logSize, all of its text counts as
  // new.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    InstanceInfo info;
    if (Status status = findInstance(root, id, &info, true); !status.ok()) return status;
    const FileRead& log = info.errorLog;
    const long long skipped = std::max(0LL, logSize - log.offset);
    std::string_view fresh = log.code != 0 || skipped >= static_cast<long long>(log.text.size())
                                 ? std::string_view()
                                 : std::string_view(log.text).substr(static_cast<size_t>(skipped));
    // A refusal is looked for first, so it wins over an acceptance in the same new text.
    if (size_t at = fresh.find("configuration not reloaded"); at != std::string_view::npos) {
      std::string_view line = fresh.substr(at, fresh.find('\n', at) - at);
      return Status::failure(EIO, "the server says: " + std::string(line));
    }
    if (fresh.find("configuration reloaded") != std::string_view::npos) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::failure(ETIMEDOUT, id + " did not answer the reload within " + std::to_string(seconds) + " seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status runScript(const InstanceInfo& info, const char* script, const SetRequest& request, SetOutcome* outcome) {
  const char* passwords[] = {request.tokenPassword.c_str()};
  std::span<const char* const> given;
  // Secure instances get the token password for every script but stop.
  if (info.isSecure && std::string_view(script) != "stop") given = passwords;
  std::string output;
  Status status = runControlScriptCollected(info.dir, script, given, &output);
  outcome->scriptOutput += output;
  return status;
}

// Restarts (or reloads) the instance with its new files and checks that it
// serves with them.
Status applyRunning(const std::string& root, const Plan& plan, const SetRequest& request, SetOutcome* outcome) {
  bool isReload = request.apply == ApplyMode::kReload;
  for (const Setting& setting : request.settings) {
    // Asking for a reload does not hold when the port or user changes; the instance is restarted
    // instead.
    if (setting.key == "port" || setting.key == "user") isReload = false;
  }
  if (request.apply == ApplyMode::kReload && !isReload)
    outcome->messages.push_back("a new port or user needs a restart: restarting");
  long long logSize = 0;
  // The log size is taken before the script runs, so that only the answer to this reload is read.
  // If the lookup fails, the size stays 0 and the whole log is searched.
  if (InstanceInfo withLog; isReload && findInstance(root, plan.info.id, &withLog, true).ok())
    logSize = withLog.errorLog.size;
  if (Status status = runScript(plan.info, isReload ? "reconfig" : "restart", request, outcome); !status.ok())
    return Status::failure(status.code, std::string(isReload ? "reload" : "restart") + " failed: " + status.message);
  if (isReload) {
    if (Status status = waitForReload(root, plan.info.id, logSize, request.healthSeconds); !status.ok()) return status;
  }
  // A successful reload is also checked for serving, on the planned port.
  return waitHealthy(root, plan.info.id, plan.port, request.healthSeconds);
}

// Puts the instance back as it was before the change and starts it again.
Status rollBack(const std::string& root, Env& env, const Plan& plan, const SetRequest& request, SetOutcome* outcome) {
  // A failed stop is only noted. Files go back to the old account before the restore, and the
  // instance must then serve on its old port.
  const std::string& id = plan.info.id;
  if (Status status = runScript(plan.info, "stop", request, outcome); !status.ok())
    outcome->messages.push_back("stop before the rollback failed: " + status.message);
  if (plan.newAccount && plan.oldAccount) {
    if (Status status = handOver(root, id, plan.newAccount->uid, *plan.oldAccount, plan.current.user); !status.ok())
      return status;
  }
  RestoreRequest restore;
  restore.tag = std::to_string(outcome->beforeTag);
  RestoreOutcome restored;
  if (Status status = restoreBackup(root, env, id, restore, &restored); !status.ok()) return status;
  // The restore has put the old files back, so the outcome no longer counts as changed.
  outcome->isChanged = false;
  if (Status status = runScript(plan.info, "start", request, outcome); !status.ok()) return status;
  return waitHealthy(root, id, plan.current.port, request.healthSeconds);
}

}  // namespace

// The text is split at the first '=', so "server-name=a=b" gives the value "a=b". Empty values
// pass here, and judge refuses them for server-name and user.
Status parseSetting(std::string_view text, Setting* setting) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return Status::failure(EINVAL, "not KEY=VALUE: " + std::string(text));
  setting->key = std::string(text.substr(0, equals));
  setting->value = std::string(text.substr(equals + 1));
  if (std::find(std::begin(kKeys), std::end(kKeys), setting->key) == std::end(kKeys))
    return Status::failure(EINVAL, "unknown setting " + setting->key + " (port, server-name, docroot or user)");
  return {};
}

// For example, port 8080 and user web give "port=8080 user=web".
std::string settingsText(const std::vector<Setting>& settings) {
  std::string text;
  for (const Setting& setting : settings) text += (text.empty() ? "" : " ") + setting.key + "=" + setting.value;
  return text;
}

Status changeSettings(const std::string& root, Env& env, const std::string& name, const SetRequest& request,
                      SetOutcome* outcome) {
  const std::string id = instanceId(name);
  if (id == kAdminServerId)
    return Status::failure(EPERM, id + " is the administration server; coresetup sets its values");
  for (const std::string_view key : kKeys) {
    size_t count = std::count_if(request.settings.begin(), request.settings.end(),
                                 [&](const Setting& setting) { return setting.key == key; });
    // Each key may appear at most once, which valueOf and rewrite rely on.
    if (count > 1) return Status::failure(EINVAL, std::string(key) + " is given more than once");
  }
  // One change of the root's instances at a time: two sets must not both
  // take the same free port.
  DirectoryLock rootLock;
  // The lock is held until return, through the restart and any rollback.
  if (!rootLock.acquire(env, root, true))
    return Status::failure(errno, "cannot lock " + root + ": " + systemErrorText(errno));
  RecoveryOutcome recovery;
  // A restore cut short earlier is finished before the live files are read.
  if (Status status = finishInterruptedRestore(root, id, &recovery); !status.ok()) return status;
  if (!recovery.note.empty()) outcome->messages.push_back(recovery.note);

  Plan plan;
  if (Status status = findInstance(root, id, &plan.info); !status.ok()) return status;
  if (!plan.info.isWhole()) return Status::failure(EINVAL, id + " is not complete: " + plan.info.problem);
  TreeDir instance;
  if (TreeStatus status = TreeDir::open(plan.info.dir, &instance); !status.ok()) return status;
  const std::string xmlPath(kServerXmlPath), confPath(kTesselConfPath);
  // Both files are read as their owners, each limited to kMaxConfigBytes.
  FileReads reads = readAsOwners(instance, {{xmlPath, ReadKind::kWhole, kMaxConfigBytes},
                                            {confPath, ReadKind::kWhole, kMaxConfigBytes}});
  for (const std::string& path : {xmlPath, confPath}) {
    const FileRead& read = reads[path];
    if (read.code != 0) return Status::failure(read.code, read.message);
  }
  plan.xml = reads[xmlPath].text;
  plan.conf = reads[confPath].text;
  // plan.current gathers values from both files: tessel.conf first, then server.xml.
  if (Status status = parseTesselConf(plan.conf, confPath, &plan.current); !status.ok())
    return Status::failure(EINVAL, status.message);
  if (Status status = parseServerXml(plan.xml, xmlPath, &plan.current); !status.ok())
    return Status::failure(EINVAL, status.message);
  plan.oldAccount = env.findAccount(plan.current.user);

  if (Status status = judge(root, env, request.settings, request.createsDocRoot, &plan); !status.ok()) return status;
  if (Status status = rewrite(request.settings, &plan); !status.ok()) return status;
  // Naming the current user is no change of account, so nothing is handed over.
  if (plan.newAccount && plan.newUser == plan.current.user) plan.newAccount.reset();
  if (plan.newAccount && !plan.oldAccount)
    return Status::failure(EINVAL, "the current user " + plan.current.user + " does not exist; its files cannot be handed over");

  // The names are relative to config/, where writeFiles replaces them.
  std::vector<std::pair<std::string, std::string>> files;
  if (plan.newXml != plan.xml) {
    files.push_back({"server.xml", plan.newXml});
    outcome->diff += alignedDiff(xmlPath, plan.xml, plan.newXml);
  }
  if (plan.newConf != plan.conf) {
    files.push_back({"tessel.conf", plan.newConf});
    outcome->diff += alignedDiff(confPath, plan.conf, plan.newConf);
  }
  // A document root to be created counts as a change even when both texts stay the same.
  if (files.empty() && !plan.createsDocRoot) {
    outcome->result = "unchanged";
    return {};
  }
  if (request.isDryRun) {
    outcome->result = "would-change";
    // createsDocRoot is set only by a docroot setting, so valueOf finds it here.
    if (plan.createsDocRoot) outcome->messages.push_back("would make the document root " + *valueOf(request.settings, "docroot"));
    return {};
  }

  const std::string what = settingsText(request.settings);
  SnapshotOutcome before;
  // Without a tag to return to, nothing is changed.
  if (Status status = snapshotBackup(root, env, id, "before set " + what, false, &before); !status.ok())
    return Status::failure(status.code, "nothing changed: the tag before the change could not be made: " + status.message);
  outcome->beforeTag = before.tag;
  // The document root is made before the files are written, owned by the user the instance will
  // run as.
  if (plan.createsDocRoot) {
    InstanceParams params;
    initInstanceParams(env, root, plan.current.serverName, params);
    params.serverId = id;
    params.docRoot = *valueOf(request.settings, "docroot");
    params.serverUser = plan.newAccount ? plan.newUser : plan.current.user;
    if (std::string err = populateDocRoot(env, params); !err.empty())
      return Status::failure(EIO, "nothing changed: " + err);
    outcome->messages.push_back("made the document root " + params.docRoot);
  }
  // isChanged stays false here, and the message names the tag to restore.
  if (Status status = writeFiles(instance, files); !status.ok())
    return Status::failure(status.code, "the new files could not be written (" + status.message +
                                            "); set the same values again, or restore tag " +
                                            std::to_string(before.tag));
  outcome->isChanged = true;
  if (plan.newAccount) {
    // A partial hand-over is only reported, because the new files are already written.
    if (Status status = handOver(root, id, plan.oldAccount->uid, *plan.newAccount, plan.newUser); !status.ok())
      outcome->messages.push_back(status.message);
  }
  SnapshotOutcome after;
  if (Status status = snapshotBackup(root, env, id, "set " + what, false, &after); status.ok()) {
    outcome->afterTag = after.tag;
  } else {
    outcome->messages.push_back("the tag after the change could not be made: " + status.message);
  }

  // A stopped instance, or --no-restart, ends at "written". A running instance is then told that
  // it keeps its old settings.
  if (!plan.info.isRunning || request.apply == ApplyMode::kWriteOnly) {
    outcome->result = "written";
    if (plan.info.isRunning) outcome->messages.push_back(id + " runs with its old settings until it is restarted");
    return {};
  }
  Status applied = applyRunning(root, plan, request, outcome);
  if (applied.ok()) {
    outcome->result = "applied";
    outcome->isRestarted = true;
    return {};
  }
  const std::string failure = id + " did not serve with " + what + ": " + applied.message;
  // If applying failed, the instance is rolled back. The result is "rolled-back", or
  // "rollback-failed" when even that fails.
  if (Status back = rollBack(root, env, plan, request, outcome); !back.ok()) {
    outcome->result = "rollback-failed";
    return Status::failure(EIO, failure + "; the rollback to tag " + std::to_string(before.tag) +
                                    " failed: " + back.message);
  }
  outcome->result = "rolled-back";
  // The newest tag then holds the live files again, and says why.
  SnapshotOutcome back;
  if (Status status = snapshotBackup(root, env, id, "rolled back set " + what, false, &back); !status.ok())
    outcome->messages.push_back("the tag after the rollback could not be made: " + status.message);
  return Status::failure(EIO, failure + "; rolled back to tag " + std::to_string(before.tag) + ", and " + id +
                                  " serves again on port " + std::to_string(plan.current.port));
}

// Options may appear anywhere. The first other argument is the instance, and every later one must
// be KEY=VALUE.
int setCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  SetRequest request;
  bool isJson = false;
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (arg == "--dry-run") {
      request.isDryRun = true;
    } else if (arg == "--no-restart") {
      request.apply = ApplyMode::kWriteOnly;
    } else if (arg == "--reload") {
      request.apply = ApplyMode::kReload;
    } else if (arg == "--create-docroot") {
      request.createsDocRoot = true;
    } else if (arg == "--json") {
      isJson = true;
    } else if (arg.starts_with("-")) {
      return usageError(ctl, "set", "unknown option " + arg);
    } else if (names.empty()) {
      names.push_back(arg);
    } else {
      Setting setting;
      if (Status status = parseSetting(arg, &setting); !status.ok()) return usageError(ctl, "set", status.message);
      request.settings.push_back(setting);
    }
  }
  if (names.empty() || request.settings.empty()) return usageError(ctl, "set", "set takes an instance and KEY=VALUE");
  InstanceInfo info;
  if (Status status = findInstance(ctl.root, instanceId(names[0]), &info); !status.ok())
    return fail(ctl, status.message);
  // The password is asked for only when a script will receive it: on a secure, running instance
  // that will be restarted or reloaded.
  if (info.isSecure && info.isRunning && !request.isDryRun && request.apply != ApplyMode::kWriteOnly) {
    if (Status status = readPassword(ctl.in, ctl.err, "Token password: ", &request.tokenPassword); !status.ok())
      return fail(ctl, status.message);
  }
  SetOutcome outcome;
  // Passing names[0] lets changeSettings apply instanceId itself. `info` only supplies the id and
  // port for the output.
  Status status = changeSettings(ctl.root, *ctl.env, names[0], request, &outcome);
  // The scripts' output must not mix with the JSON document.
  std::fputs(outcome.scriptOutput.c_str(), isJson ? ctl.err : ctl.out);
  // An empty result means the change was refused before anything was done. A failure after a
  // change still gets the full report below.
  if (outcome.result.empty()) return fail(ctl, status.message);  // refused before anything changed
  if (isJson) {
    JsonWriter json;
    json.beginObject();
    json.key("id");
    json.string(info.id);
    json.key("result");
    json.string(outcome.result);
    json.key("changed");
    json.boolean(outcome.isChanged);
    json.key("diff");
    json.string(outcome.diff);
    json.key("restarted");
    json.boolean(outcome.isRestarted);
    // A tag of 0 or less was never made and is written as null.
    auto tag = [&](const char* key, long number) {
      json.key(key);
      if (number > 0) {
        json.number(number);
      } else {
        json.null();
      }
    };
    tag("before_tag", outcome.beforeTag);
    tag("after_tag", outcome.afterTag);
    json.key("messages");
    json.beginArray();
    for (const std::string& message : outcome.messages) json.string(message);
    json.endArray();
    if (!status.ok()) {
      json.key("error");
      json.string(status.message);
    }
    json.endObject();
    std::fputs(json.text().c_str(), ctl.out);
    // The error also goes to ctl.err, so it is seen without parsing the JSON.
    if (!status.ok()) std::fprintf(ctl.err, "larkinctl: %s\n", status.message.c_str());
    return status.ok() ? kExitDone : kExitFailed;
  }
  // In text mode the diff is shown only for --dry-run, and an unchanged result has an empty diff.
  if (request.isDryRun || outcome.result == "unchanged") std::fputs(outcome.diff.c_str(), ctl.out);
  for (const std::string& message : outcome.messages)
    std::fprintf(ctl.out, "%s: %s\n", info.id.c_str(), escapeControlChars(message).c_str());
  if (!status.ok()) return fail(ctl, status.message);
  if (outcome.result == "unchanged") {
    std::fprintf(ctl.out, "%s: nothing to change\n", info.id.c_str());
  } else if (outcome.result == "written") {
    std::fprintf(ctl.out, "%s: %s written (tags %ld and %ld)\n", info.id.c_str(), settingsText(request.settings).c_str(),
                 outcome.beforeTag, outcome.afterTag);
  } else if (outcome.result == "applied") {
    // The port shown is the new one when a port setting was given, else the instance's port from
    // the lookup.
    std::fprintf(ctl.out, "%s: %s applied; it serves on port %s (tags %ld and %ld)\n", info.id.c_str(),
                 settingsText(request.settings).c_str(),
                 std::to_string(valueOf(request.settings, "port") ? *parsePort(*valueOf(request.settings, "port"))
                                                                   : info.port)
                     .c_str(),
                 outcome.beforeTag, outcome.afterTag);
  }
  return kExitDone;
}
