#include "serverroot/directive_file.h"

#include <strings.h>

#include "base/directive_lines.h"

namespace {

bool isBlank(char c) { return isDirectiveBlank(c); }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Parameter names may be dotted ("format.access").
bool isParamNameChar(char c) { return isKeyChar(c) || c == '.'; }

std::string where(const std::string& path, int line) {
  return path + ":" + std::to_string(line) + ": ";
}

// Checks that `params` is a run of "name=value" words, values optionally
// quoted; returns what is wrong, or empty.
std::string paramsProblem(std::string_view params) {
  size_t i = 0;
  while (true) {
    while (i < params.size() && isBlank(params[i])) ++i;
    if (i == params.size()) return "";
    size_t nameStart = i;
    while (i < params.size() && isParamNameChar(params[i])) ++i;
    if (i == nameStart || i == params.size() || params[i] != '=')
      return "parameter [" + std::string(params.substr(nameStart)) + "] is not name=value";
    ++i;
    if (i < params.size() && params[i] == '"') {
      // Inside quotes a backslash keeps the next character, quotes included
      // (the access-log format of tessel.conf's flex-init has \" in it).
      ++i;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      if (i >= params.size()) return "unterminated quoted value";
      ++i;
      if (i < params.size() && !isBlank(params[i])) return "text right after a quoted value";
    } else {
      while (i < params.size() && !isBlank(params[i])) {
        if (params[i] == '"') return "quote inside an unquoted value";
        ++i;
      }
    }
  }
}

// Calls `onLine(line, number)` for each directive line; stops at the first
// non-empty text it returns.
template <typename F>
std::string forEachLine(std::string_view text, F onLine) {
  for (const DirectiveLine& line : directiveLines(text)) {
    if (auto err = onLine(line.text, line.number); !err.empty()) return err;
  }
  return "";
}

size_t keyLength(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isKeyChar(line[n])) ++n;
  return n;
}

}  // namespace

std::string tesselLineProblem(const DirectiveLine& line) {
  if (keyLength(line.key) != line.key.size()) return "[" + std::string(line.text) + "] is not a directive";
  if (strncasecmp(line.key.data(), "Init", line.key.size()) == 0 && line.key.size() == 4)
    return paramsProblem(line.value);
  return "";
}

std::string parseTesselDirectives(std::string_view text, const std::string& path,
                                  std::vector<Directive>* directives) {
  for (const DirectiveLine& line : directiveLines(text)) {
    if (auto problem = tesselLineProblem(line); !problem.empty()) return where(path, line.number) + problem;
    directives->push_back({std::string(line.key), std::string(line.value), line.number});
  }
  return "";
}

std::string directiveValue(const std::vector<Directive>& directives, std::string_view key) {
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (it->key.size() == key.size() && strncasecmp(it->key.data(), key.data(), key.size()) == 0)
      return it->value;
  }
  return "";
}

std::string checkObjConf(std::string_view text, const std::string& path) {
  int openedAt = 0;
  std::string err = forEachLine(text, [&](std::string_view line, int number) -> std::string {
    if (line.starts_with("</")) {
      if (line != "</Object>") return where(path, number) + "unknown closing tag " + std::string(line);
      if (openedAt == 0) return where(path, number) + "</Object> without <Object>";
      openedAt = 0;
      return "";
    }
    if (line.starts_with("<")) {
      if (!line.starts_with("<Object") || !line.ends_with(">"))
        return where(path, number) + "malformed tag " + std::string(line);
      if (openedAt != 0) return where(path, number) + "<Object> inside the object opened on line " +
                                std::to_string(openedAt);
      openedAt = number;
      if (auto problem = paramsProblem(line.substr(7, line.size() - 8)); !problem.empty())
        return where(path, number) + problem;
      return "";
    }
    size_t n = keyLength(line);
    if (n == 0 || (n < line.size() && !isBlank(line[n])))
      return where(path, number) + "[" + std::string(line) + "] is not a directive";
    if (auto problem = paramsProblem(line.substr(n)); !problem.empty())
      return where(path, number) + problem;
    return "";
  });
  if (err.empty() && openedAt != 0)
    return where(path, openedAt) + "<Object> is never closed";
  return err;
}
