// list and status: reading only, never starting or stopping anything.

#include <cerrno>
#include <string>
#include <vector>

#include "base/status.h"
#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "serverroot/running.h"
#include "tree/as_account.h"

namespace {

constexpr size_t kErrorLogLines = 10;

// Splits the arguments into --json and the rest; EINVAL for another option.
Status takeJson(const std::vector<std::string>& args, bool* isJson,
                std::vector<std::string>* rest) {
  for (const std::string& arg : args) {
    if (arg == "--json") {
      *isJson = true;
    } else if (arg.starts_with("-")) {
      return Status::failure(EINVAL, "unknown option " + arg);
    } else {
      rest->push_back(arg);
    }
  }
  return {};
}

// What status shows of an error log: its last lines and, when they are
// not all there is to say, a note.
// "admin": true on the administration server; the others, as ever, have
// no such key.
void writeAdminKey(JsonWriter& json, const InstanceInfo& info) {
  if (!info.isAdmin) return;
  json.key("admin");
  json.boolean(true);
}

// "ID" or "ID (administration server)".
std::string shownId(const InstanceInfo& info) {
  return info.isAdmin ? info.id + " (administration server)" : info.id;
}

void writeInstanceJson(JsonWriter& json, const InstanceInfo& info) {
  json.beginObject();
  json.key("id");
  json.string(info.id);
  writeAdminKey(json, info);
  json.key("server_name");
  json.string(info.serverName);
  json.key("port");
  json.number(info.port);
  json.key("user");
  json.string(info.user);
  json.key("docroot");
  json.string(info.docRoot);
  json.key("security");
  json.boolean(info.isSecure);
  json.key("running");
  json.boolean(info.isRunning);
  json.key("whole");
  json.boolean(info.isWhole());
  json.key("problem");
  if (info.isWhole()) {
    json.null();
  } else {
    json.string(info.problem);
  }
  json.endObject();
}

// What status shows of one instance.
struct StatusRow {
  const InstanceInfo* info;
  PortState port;  // kFree as well when no port is configured
  ErrorLogTail errorLog;
};

// What the text says of the port after "port P ".
std::string portText(const PortState& port) {
  switch (port.use) {
    case PortUse::kOwn: return "listening";
    case PortUse::kTaken: return "held by " + portHolderText(port.holder) + ", not this instance's server";
    case PortUse::kUnknown: return "held by " + portHolderText(port.holder) + "; cannot tell: not permitted";
    case PortUse::kFree: break;
  }
  return "not listening";
}

// "listening": true only for the own server's listener, null when that
// cannot be told; "port_holder": who else holds the port, or may.
void writePortJson(JsonWriter& json, const PortState& port) {
  json.key("listening");
  if (port.use == PortUse::kUnknown) {
    json.null();
  } else {
    json.boolean(port.use == PortUse::kOwn);
  }
  json.key("port_holder");
  if (port.use != PortUse::kTaken && port.use != PortUse::kUnknown) {
    json.null();
    return;
  }
  const PortOwner& holder = port.holder;
  json.beginObject();
  json.key("pid");
  if (holder.holding == PortHolding::kVisible) {
    json.number(holder.pid);
  } else {
    json.null();
  }
  json.key("command");
  json.string(holder.command);
  json.key("uid");
  json.number(static_cast<long long>(holder.socketUid));
  json.endObject();
}

void writeStatusJson(const Ctl& ctl, const std::vector<StatusRow>& rows) {
  JsonWriter json;
  json.beginArray();
  for (const StatusRow& row : rows) {
    json.beginObject();
    json.key("id");
    json.string(row.info->id);
    writeAdminKey(json, *row.info);
    json.key("running");
    json.boolean(row.info->isRunning);
    json.key("pid");
    if (row.info->isRunning && row.info->pid > 0) {
      json.number(row.info->pid);
    } else {
      json.null();
    }
    json.key("port");
    json.number(row.info->port);
    writePortJson(json, row.port);
    json.key("restart_pending");
    json.boolean(row.info->isRestartPending);
    json.key("errors");
    json.beginArray();
    for (const std::string& line : row.errorLog.lines) json.string(line);
    json.endArray();
    if (!row.errorLog.note.empty()) {
      json.key("errors_note");
      json.string(row.errorLog.note);
    }
    json.endObject();
  }
  json.endArray();
  std::fputs(json.text().c_str(), ctl.out);
}

void printStatus(const Ctl& ctl, const std::vector<StatusRow>& rows) {
  for (const StatusRow& row : rows) {
    const InstanceInfo& info = *row.info;
    std::string state = info.isRunning ? "running, pid " + std::to_string(info.pid) : "not running";
    // The holder's command is any program's name: shown escaped.
    std::fprintf(ctl.out, "%s: %s; port %d %s\n", shownId(info).c_str(), state.c_str(), info.port,
                 escapeControlChars(portText(row.port)).c_str());
    if (info.isRestartPending) std::fprintf(ctl.out, "  configuration changed since start; restart to apply\n");
    const ErrorLogTail& log = row.errorLog;
    if (!log.lines.empty()) std::fprintf(ctl.out, "  last lines of logs/errors:\n");
    // The account writes the log: its control characters are shown escaped.
    for (const std::string& line : log.lines)
      std::fprintf(ctl.out, "    %s\n", escapeControlChars(line).c_str());
    if (!log.note.empty())
      std::fprintf(ctl.out, "  logs/errors: %s\n", escapeControlChars(log.note).c_str());
  }
}


}  // namespace

int listCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isJson = false;
  std::vector<std::string> rest;
  if (Status status = takeJson(args, &isJson, &rest); !status.ok())
    return usageError(ctl, "list", status.message);
  if (!rest.empty()) return usageError(ctl, "list", "unexpected argument " + rest[0]);
  std::vector<InstanceInfo> list;
  if (Status status = listInstances(ctl.root, &list, {.includesAdminServer = true}); !status.ok())
    return fail(ctl, status.message);
  if (isJson) {
    JsonWriter json;
    json.beginObject();
    json.key("root");
    json.string(ctl.root);
    json.key("instances");
    json.beginArray();
    for (const InstanceInfo& info : list) writeInstanceJson(json, info);
    json.endArray();
    json.endObject();
    std::fputs(json.text().c_str(), ctl.out);
    return kExitDone;
  }
  std::fprintf(ctl.out, "%-20s %-24s %5s %-10s %-8s %-7s %-5s %s\n", "ID", "SERVER NAME", "PORT",
               "USER", "SECURITY", "RUNNING", "WHOLE", "DOCROOT");
  // Names, paths and problems come from the accounts' files: their control
  // characters are shown escaped.
  for (const InstanceInfo& info : list) {
    std::fprintf(ctl.out, "%-20s %-24s %5d %-10s %-8s %-7s %-5s %s\n", info.id.c_str(),
                 escapeControlChars(info.serverName).c_str(), info.port,
                 escapeControlChars(info.user).c_str(), info.isSecure ? "on" : "off",
                 info.isRunning ? "yes" : "no", info.isWhole() ? "yes" : "no",
                 escapeControlChars(info.docRoot).c_str());
  }
  for (const InstanceInfo& info : list) {
    if (!info.isWhole())
      std::fprintf(ctl.out, "%s: %s\n", info.id.c_str(), escapeControlChars(info.problem).c_str());
  }
  for (const InstanceInfo& info : list) {
    if (info.isAdmin) std::fprintf(ctl.out, "%s: startall does not start it\n", shownId(info).c_str());
  }
  return kExitDone;
}

int statusCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isJson = false;
  std::vector<std::string> names;
  if (Status status = takeJson(args, &isJson, &names); !status.ok())
    return usageError(ctl, "status", status.message);
  std::vector<InstanceInfo> chosen;
  if (names.empty()) {
    ListOptions options{.shouldReadErrorLog = true, .includesAdminServer = true};
    if (Status status = listInstances(ctl.root, &chosen, options); !status.ok()) return fail(ctl, status.message);
  }
  for (const std::string& name : names) {
    InstanceInfo info;
    if (Status status = findInstance(ctl.root, instanceId(name), &info, true); !status.ok())
      return fail(ctl, status.message);
    chosen.push_back(std::move(info));
  }
  std::vector<StatusRow> rows;
  bool isAnyDown = false;
  for (const InstanceInfo& info : chosen) {
    // Unnamed, the administration server is shown but not waited for: it
    // runs only while it is used.
    if (!names.empty() || !info.isAdmin) isAnyDown = isAnyDown || !info.isRunning;
    PortState port;
    if (info.port != 0) port = judgedPort(listeningPortOwners(info.port), info.dir, info.pid);
    rows.push_back({&info, port, errorLogTail(info.errorLog, kErrorLogLines)});
  }
  if (isJson) {
    writeStatusJson(ctl, rows);
  } else {
    printStatus(ctl, rows);
  }
  return isAnyDown ? kExitNotRunning : kExitDone;
}
