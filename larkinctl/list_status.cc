// list and status: reading only, never starting or stopping anything.

#include <string>
#include <vector>

#include "larkinctl/commands.h"
#include "larkinctl/instances.h"
#include "larkinctl/json_writer.h"
#include "larkinctl/port_probe.h"
#include "larkinctl/tree_files.h"

namespace {

constexpr size_t kErrorLogLines = 10;

// Splits the arguments into --json and the rest; false on another option.
bool takeJson(const std::vector<std::string>& args, bool* isJson, std::vector<std::string>* rest,
              std::string* badOption) {
  for (const std::string& arg : args) {
    if (arg == "--json") {
      *isJson = true;
    } else if (arg.starts_with("-")) {
      *badOption = arg;
      return false;
    } else {
      rest->push_back(arg);
    }
  }
  return true;
}

// The last `count` lines of the instance's error log (empty when it has
// none); the log belongs to the server account, so it is read without
// following a link.
std::vector<std::string> lastErrorLines(const std::string& root, const std::string& id,
                                        size_t count) {
  std::string text;
  if (!readFileBelow(root, id + "/logs/errors", &text, 64 * 1024).empty()) return {};
  std::vector<std::string> lines;
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  while (end > 0 && lines.size() < count) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    lines.insert(lines.begin(), text.substr(start, end - start));
    end = start == 0 ? 0 : start - 1;
  }
  return lines;
}

void writeInstanceJson(JsonWriter& json, const InstanceInfo& info) {
  json.beginObject();
  json.key("id");
  json.string(info.id);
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
  bool isListening;
  std::vector<std::string> errorLines;
};

void writeStatusJson(const Ctl& ctl, const std::vector<StatusRow>& rows) {
  JsonWriter json;
  json.beginArray();
  for (const StatusRow& row : rows) {
    json.beginObject();
    json.key("id");
    json.string(row.info->id);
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
    json.key("listening");
    json.boolean(row.isListening);
    json.key("errors");
    json.beginArray();
    for (const std::string& line : row.errorLines) json.string(line);
    json.endArray();
    json.endObject();
  }
  json.endArray();
  std::fputs(json.text().c_str(), ctl.out);
}

void printStatus(const Ctl& ctl, const std::vector<StatusRow>& rows) {
  for (const StatusRow& row : rows) {
    const InstanceInfo& info = *row.info;
    std::string state = info.isRunning ? "running, pid " + std::to_string(info.pid) : "not running";
    std::fprintf(ctl.out, "%s: %s; port %d %s\n", info.id.c_str(), state.c_str(), info.port,
                 row.isListening ? "listening" : "not listening");
    if (!row.errorLines.empty()) std::fprintf(ctl.out, "  last lines of logs/errors:\n");
    for (const std::string& line : row.errorLines) std::fprintf(ctl.out, "    %s\n", line.c_str());
  }
}


}  // namespace

int listCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isJson = false;
  std::vector<std::string> rest;
  std::string bad;
  if (!takeJson(args, &isJson, &rest, &bad)) return usageError(ctl, "list", "unknown option " + bad);
  if (!rest.empty()) return usageError(ctl, "list", "unexpected argument " + rest[0]);
  std::vector<InstanceInfo> list;
  if (auto err = listInstances(ctl.root, &list); !err.empty()) return fail(ctl, err);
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
  for (const InstanceInfo& info : list) {
    std::fprintf(ctl.out, "%-20s %-24s %5d %-10s %-8s %-7s %-5s %s\n", info.id.c_str(),
                 info.serverName.c_str(), info.port, info.user.c_str(), info.isSecure ? "on" : "off",
                 info.isRunning ? "yes" : "no", info.isWhole() ? "yes" : "no", info.docRoot.c_str());
  }
  for (const InstanceInfo& info : list) {
    if (!info.isWhole()) std::fprintf(ctl.out, "%s: %s\n", info.id.c_str(), info.problem.c_str());
  }
  return kExitDone;
}

int statusCommand(const Ctl& ctl, const std::vector<std::string>& args) {
  bool isJson = false;
  std::vector<std::string> names;
  std::string bad;
  if (!takeJson(args, &isJson, &names, &bad)) return usageError(ctl, "status", "unknown option " + bad);
  std::vector<InstanceInfo> chosen;
  if (names.empty()) {
    if (auto err = listInstances(ctl.root, &chosen); !err.empty()) return fail(ctl, err);
  }
  for (const std::string& name : names) {
    InstanceInfo info;
    if (auto err = findInstance(ctl.root, instanceId(name), &info); !err.empty()) return fail(ctl, err);
    chosen.push_back(std::move(info));
  }
  std::vector<StatusRow> rows;
  bool isAnyDown = false;
  for (const InstanceInfo& info : chosen) {
    isAnyDown = isAnyDown || !info.isRunning;
    rows.push_back({&info, info.port != 0 && isListeningOnLoopback(info.port),
                    lastErrorLines(ctl.root, info.id, kErrorLogLines)});
  }
  if (isJson) {
    writeStatusJson(ctl, rows);
  } else {
    printStatus(ctl, rows);
  }
  return isAnyDown ? kExitNotRunning : kExitDone;
}
