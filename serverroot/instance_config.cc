/*
 * Reads an instance's server.xml and tessel.conf into an InstanceConfig and judges them, so every
 * program accepts or refuses the same files. parseServerXml walks server.xml tag by tag through
 * nextTag, parseTagBody and decodeEntities, counting element depth to find the first LS, the first
 * VS and a docroot PROPERTY directly inside it, and can record where each value stands.
 * parseTesselConf and tesselConfProblems both judge each line through tesselDirectiveProblem, so
 * the first message of one is the message of the other. serverNamesProblem compares the three
 * copies of the name, and instancesConfiguredOnPort parses every instance's server.xml to find
 * those on one port.
 */
#include "serverroot/instance_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>

#include "base/directive_lines.h"
#include "base/text.h"
#include "serverroot/directive_file.h"
#include "serverroot/instance_list.h"
#include "serverroot/layout.h"
#include "tree/tree_dir.h"

namespace {

// Every parse failure carries EINVAL, the code the header's error convention promises.
Status invalid(std::string message) { return Status::failure(EINVAL, std::move(message)); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int lineAt(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// One start, end or empty-element tag of an XML text.
// The daemon's own bound on a configuration file.
constexpr size_t kMaxServerXmlBytes = 1024 * 1024;

// A later attribute of the same name overwrites an earlier one in both maps. isEnd marks "</x>"
// and isEmpty marks "<x/>".
struct XmlTag {
  std::string name;
  std::map<std::string, std::string> attributes;
  // Where each attribute's value stands in the text, between its quotes.
  std::map<std::string, ValueSpan> spans;
  bool isEnd = false;
  bool isEmpty = false;
};

// Only the five named entities are decoded, and numeric references stay as written. Decoding
// resumes after a replaced entity, so "&amp;lt;" gives "&lt;" and not "<", and a lone '&' is kept.
std::string decodeEntities(std::string_view value) {
  const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string decoded;
  for (size_t i = 0; i < value.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (value.substr(i, entity.size()) == entity) {
        decoded += c;
        // One less than the entity's length, because the loop's own ++i steps past its last
        // character.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) decoded += value[i];
  }
  return decoded;
}

// A name ends at a blank, '=', '/', '>' or a quote; any other byte, '<' included, belongs to it.
bool isNameChar(char c) { return !isBlank(c) && c != '=' && c != '/' && c != '>' && c != '"' && c != '\''; }

// Parses the inside of a tag, `body` being the text between '<' and '>'.
// `offset`: where `body` starts in the text, for the spans.
bool parseTagBody(std::string_view body, size_t offset, XmlTag* tag) {
  // A name must follow '<' or "</" at once, so "< x" has an empty name and is refused.
  size_t i = 0;
  if (i < body.size() && body[i] == '/') {
    tag->isEnd = true;
    ++i;
  }
  size_t nameStart = i;
  while (i < body.size() && isNameChar(body[i])) ++i;
  tag->name = std::string(body.substr(nameStart, i - nameStart));
  if (tag->name.empty()) return false;
  for (;;) {
    while (i < body.size() && isBlank(body[i])) ++i;
    if (i == body.size()) return true;
    // '/' marks an empty element only as the last byte of a start tag; in "</x/>" it falls through
    // to attribute parsing and is refused.
    if (body[i] == '/' && i + 1 == body.size() && !tag->isEnd) {
      tag->isEmpty = true;
      return true;
    }
    size_t attrStart = i;
    while (i < body.size() && isNameChar(body[i])) ++i;
    std::string attr(body.substr(attrStart, i - attrStart));
    while (i < body.size() && isBlank(body[i])) ++i;
    // Every attribute needs '=' and a quoted value, so a bare attribute makes the tag malformed.
    if (attr.empty() || i == body.size() || body[i] != '=') return false;
    ++i;
    while (i < body.size() && isBlank(body[i])) ++i;
    if (i == body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    // The value runs to the next quote of the same kind, so the other kind may appear inside it.
    char quote = body[i++];
    size_t close = body.find(quote, i);
    if (close == std::string_view::npos) return false;
    tag->attributes[attr] = decodeEntities(body.substr(i, close - i));
    // The span covers the raw bytes between the quotes, before decoding: for value="a&amp;b" it is
    // 7 bytes long while the stored value is "a&b".
    tag->spans[attr] = {offset + i, close - i, quote};
    i = close + 1;
  }
}

// Finds the next tag at or after `*pos`, skipping comments, processing
// instructions, declarations and character data. Returns false at the end
// of the text or on an error, which then is set in `*error`.
bool nextTag(std::string_view text, const std::string& path, size_t* pos, XmlTag* tag,
                    std::string* error) {
  // The order of kSkipped matters: "<!--" and "<![CDATA[" must be tried before the bare "<!", or a
  // comment or CDATA section would end at its first '>'.
  for (;;) {
    size_t open = text.find('<', *pos);
    if (open == std::string_view::npos) return false;
    const std::pair<std::string_view, std::string_view> kSkipped[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    bool skipped = false;
    for (const auto& [start, end] : kSkipped) {
      if (text.substr(open, start.size()) != start) continue;
      size_t close = text.find(end, open + start.size());
      if (close == std::string_view::npos) {
        *error = path + ":" + std::to_string(lineAt(text, open)) + ": unterminated " + std::string(start);
        return false;
      }
      *pos = close + end.size();
      skipped = true;
      break;
    }
    if (skipped) continue;
    // Looks for the closing '>' while ignoring any '>' inside a quoted value. An unmatched quote
    // runs the scan to the end of the text, which is then reported as a malformed tag.
    size_t close = open + 1;
    char quote = 0;
    while (close < text.size() && (quote != 0 || text[close] != '>')) {
      if (quote != 0 && text[close] == quote)
        quote = 0;
      else if (quote == 0 && (text[close] == '"' || text[close] == '\''))
        quote = text[close];
      ++close;
    }
    *tag = XmlTag();
    if (close == text.size() || !parseTagBody(text.substr(open + 1, close - open - 1), open + 1, tag)) {
      *error = path + ":" + std::to_string(lineAt(text, open)) + ": malformed tag";
      return false;
    }
    *pos = close + 1;
    return true;
  }
}

enum class ValueKind { kOnOff, kNumber, kFile, kText, kAnyText, kInit };

struct KnownDirective {
  std::string_view key;
  ValueKind kind;
};

// The directives the builder writes, with the value each takes.
constexpr KnownDirective kTesselDirectives[] = {
    // install -s "" writes an empty ServerName, and servers have always
    // started with one.
    {"TarnicRoot", ValueKind::kText},      {"ServerName", ValueKind::kAnyText},
    {"ServerID", ValueKind::kText},        {"AdminUsers", ValueKind::kText},
    {"RqThrottleMin", ValueKind::kNumber}, {"RqThrottle", ValueKind::kNumber},
    {"ThreadIncrement", ValueKind::kNumber}, {"DefaultLanguage", ValueKind::kText},
    {"DNS", ValueKind::kOnOff},            {"Security", ValueKind::kOnOff},
    {"PidLog", ValueKind::kFile},          {"User", ValueKind::kAnyText},
    {"StackSize", ValueKind::kNumber},     {"TempDir", ValueKind::kText},
    {"Init", ValueKind::kInit},
};

// Unsigned from_chars takes decimal digits only. "-4" and "+4" fail, "0x20000" stops at 'x' and so
// leaves bytes over, and 99999999999 parses but exceeds the int maximum.
bool isWholeNumber(std::string_view text) {
  unsigned long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
         number <= std::numeric_limits<int>::max();
}

// What is wrong with the value of the directive `key` (spelt as the builder
// spells it), empty when the server takes it.
std::string valueProblem(std::string_view key, ValueKind kind, std::string_view value) {
  // Messages use the table's spelling of the key, not the line's, so "rqthrottle many" is reported
  // as RqThrottle.
  const std::string name(key);
  switch (kind) {
    case ValueKind::kOnOff:
      // An empty value fails here too, reported as "not []".
      if (equalsIgnoringCase(value, "on") || equalsIgnoringCase(value, "off")) return "";
      return name + " must be on or off, not [" + std::string(value) + "]";
    case ValueKind::kNumber:
      if (value.empty()) return name + " has no value";
      if (isWholeNumber(value)) return "";
      return name + " must be a whole number, not [" + std::string(value) + "]";
    case ValueKind::kFile:
      return value.empty() ? name + " names no file" : "";
    case ValueKind::kText:
      return value.empty() ? name + " has no value" : "";
    case ValueKind::kAnyText:
      return "";
    // A parameter syntax problem is returned as it is. Otherwise a missing fn and an empty fn (fn=
    // or fn="") get different messages.
    case ValueKind::kInit: {
      std::vector<DirectiveParameter> parameters;
      if (auto problem = parseParameters(value, &parameters); !problem.empty()) return problem;
      const std::string* function = parameterValue(parameters, "fn");
      if (function == nullptr) return "Init names no function (fn=)";
      return function->empty() ? "Init has fn= without a function" : "";
    }
  }
  return "";
}

// What the server would refuse in one line of a tessel.conf, empty when it
// takes it.
std::string tesselDirectiveProblem(const DirectiveLine& line) {
  // Line syntax is judged first, so "Sec.urity on" is reported as not a directive rather than as
  // an unknown key.
  if (auto problem = tesselLineProblem(line); !problem.empty()) return problem;
  for (const KnownDirective& known : kTesselDirectives) {
    if (equalsIgnoringCase(line.key, known.key)) return valueProblem(known.key, known.kind, line.value);
  }
  return "unknown directive [" + std::string(line.key) + "]";
}

// Runs of blanks separate words and no empty word is produced; text made only of blanks gives an
// empty list.
std::vector<std::string> blankSeparated(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// depth counts the open elements that are not empty. End tags are not matched against names; they
// only lower the depth.
Status parseServerXml(std::string_view text, const std::string& path, InstanceConfig* config,
                      ServerXmlSpans* spans) {
  ServerXmlSpans places;
  bool hasLs = false;
  bool hasVs = false;
  std::string port;
  std::string docRoot;
  std::string listenerName;
  std::string urlHosts;
  int depth = 0;
  // In "<SERVER><VS>" the VS opens at depth 1, so vsDepth is 1 and only a PROPERTY met at depth 2
  // is a direct child.
  int vsDepth = -1;  // depth of the first VS element while inside it
  size_t pos = 0;
  XmlTag tag;
  std::string error;
  while (nextTag(text, path, &pos, &tag, &error)) {
    if (tag.isEnd) {
      --depth;
      // The end tag that brings depth back to vsDepth closes that VS, so later PROPERTY elements
      // are no longer taken.
      if (depth == vsDepth) vsDepth = -1;
      continue;
    }
    // Only the first LS counts; a later LS with another port is ignored. A first LS without a port
    // fails at once, whatever follows.
    if (tag.name == "LS" && !hasLs) {
      hasLs = true;
      auto found = tag.attributes.find("port");
      if (found == tag.attributes.end()) return invalid(path + ": the LS element has no port attribute");
      port = found->second;
      places.port = tag.spans["port"];
      if (auto name = tag.attributes.find("servername"); name != tag.attributes.end()) {
        listenerName = name->second;
        places.listenerName = tag.spans["servername"];
      }
    } else if (tag.name == "VS" && !hasVs) {
      hasVs = true;
      if (auto hosts = tag.attributes.find("urlhosts"); hosts != tag.attributes.end()) {
        urlHosts = hosts->second;
        places.urlHosts = tag.spans["urlhosts"];
      }
      // An empty <VS/> never opens, so it can hold no docroot and the parse fails further down.
      if (!tag.isEmpty) vsDepth = depth;
    } else if (tag.name == "PROPERTY" && vsDepth >= 0 && depth == vsDepth + 1 && docRoot.empty()) {
      auto name = tag.attributes.find("name");
      auto value = tag.attributes.find("value");
      if (name != tag.attributes.end() && name->second == "docroot" && value != tag.attributes.end()) {
        docRoot = value->second;
        places.docRoot = tag.spans["value"];
      }
    }
    if (!tag.isEmpty) ++depth;
  }
  // A scanning error is reported before any missing element.
  if (!error.empty()) return invalid(error);
  if (!hasLs) return invalid(path + ": no LS element gives the port");
  // A port parsePort refuses becomes 0, which is then refused like port 0 itself; "0443" is taken
  // as 443.
  int number = parsePort(port).value_or(0);
  if (number == 0) return invalid(path + ": port [" + port + "] of the LS element is not a number from 1 to 65535");
  if (docRoot.empty()) return invalid(path + ": no docroot property in the VS element");
  // Nothing is written until every check has passed, so a refused file leaves `config` and `spans`
  // unchanged.
  config->port = number;
  config->docRoot = docRoot;
  config->listenerName = listenerName;
  config->urlHosts = urlHosts;
  if (spans != nullptr) *spans = places;
  return {};
}

// Fields are set line by line, so the lines before a refused one stay applied. Keys such as DNS or
// RqThrottle are only judged, and a repeated key leaves the value of its last line.
Status parseTesselConf(std::string_view text, const std::string& path, InstanceConfig* config) {
  for (const DirectiveLine& line : directiveLines(text)) {
    if (auto problem = tesselDirectiveProblem(line); !problem.empty())
      return invalid(path + ":" + std::to_string(line.number) + ": " + problem);
    std::string key = lowerCase(line.key);
    std::string value(line.value);
    if (key == "security") {
      // The value has already been judged to be on or off, in any letter case.
      config->isSecure = lowerCase(value) == "on";
    } else if (key == "pidlog") {
      config->pidLog = value;
    } else if (key == "user") {
      config->user = value;
    } else if (key == "servername") {
      config->serverName = value;
    }
  }
  return {};
}

// Applies the same judgement as parseTesselConf but keeps going, collecting one message for each
// refused line.
std::vector<std::string> tesselConfProblems(std::string_view text, const std::string& path) {
  std::vector<std::string> problems;
  for (const DirectiveLine& line : directiveLines(text)) {
    if (auto problem = tesselDirectiveProblem(line); !problem.empty())
      problems.push_back(path + ":" + std::to_string(line.number) + ": " + problem);
  }
  return problems;
}

// The name is ServerName, or the LS servername when ServerName is empty. With ServerName "" and
// servername "a", name is "a"; the listener then agrees, and urlhosts "a" agrees too.
std::string serverNamesProblem(const InstanceConfig& config) {
  std::string name = config.serverName.empty() ? config.listenerName : config.serverName;
  // An LS without a servername agrees with any name.
  bool isAgreed = config.listenerName.empty() || equalsIgnoringCase(config.listenerName, name);
  if (isAgreed && !config.urlHosts.empty() && !name.empty()) {
    isAgreed = false;
    // One host in the list equal to the name is enough.
    for (const std::string& host : blankSeparated(config.urlHosts)) isAgreed |= equalsIgnoringCase(host, name);
  }
  if (isAgreed) return "";
  return "server names disagree: tessel.conf ServerName [" + config.serverName + "], server.xml LS servername [" +
         config.listenerName + "], VS urlhosts [" + config.urlHosts + "]";
}

// A relative PidLog is joined to the instance directory as written, without normalising the path.
std::string pidFilePath(const std::string& instanceDir, std::string_view pidLog) {
  if (pidLog.empty()) return instanceDir + "/" + std::string(kDefaultPidPath);
  if (pidLog.starts_with('/')) return std::string(pidLog);
  return instanceDir + "/" + std::string(pidLog);
}

std::string unacceptableValueReason(std::string_view value) {
  // Compared as unsigned bytes, so UTF-8 bytes from 0x80 up pass while a tab or NUL is refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return "Line breaks and other control characters are not accepted.";
  }
  // A single quote and a space are accepted.
  if (value.find_first_of("<>&\"") != std::string_view::npos) {
    return "The characters < > & and \" are not accepted.";
  }
  return {};
}

namespace {

// Gives 0 when the instance directory cannot be opened, server.xml cannot be read within
// kMaxServerXmlBytes, or the file is refused.
int configuredPort(const std::string& instanceDir) {
  TreeDir dir;
  std::string text;
  InstanceConfig config;
  if (!TreeDir::open(instanceDir, &dir).ok() ||
      !dir.readFile(kServerXmlPath, kMaxServerXmlBytes, &text).ok() ||
      !parseServerXml(text, dir.pathOf(kServerXmlPath), &config).ok())
    return 0;
  return config.port;
}

}  // namespace

std::vector<std::string> instancesConfiguredOnPort(const std::string& root, int port) {
  std::vector<InstanceEntry> entries;
  // When the instances cannot be listed, no instance is reported.
  if (!listInstanceDirs(root, &entries).ok()) return {};
  // The list leaves the administration server out, but its port is as taken
  // as any other.
  const std::string admin = root + "/" + std::string(kAdminServerId);
  struct stat st;
  // lstat is used, so the administration server is added only when it is a real directory and not
  // a link to one.
  if (::lstat(admin.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    entries.push_back({std::string(kAdminServerId), admin});
  std::vector<std::string> ids;
  for (const InstanceEntry& entry : entries) {
    if (configuredPort(entry.dir) == port) ids.push_back(entry.id);
  }
  // Sorted by id so the result comes in name order, whatever order the listing gave.
  std::sort(ids.begin(), ids.end());
  return ids;
}
