/*
 * Reads tessel.conf text and the name=value parameter lists of Init lines and obj.conf lines.
 * parseTesselDirectives checks each line from directiveLines with tesselLineProblem, which runs
 * parseParameters on a throwaway list for Init lines, and keeps key, value and line number;
 * directiveValue looks keys up from the end. A parse stops at the first problem, leaving what was
 * already read in the output vector.
 */
#include "serverroot/directive_file.h"

#include <strings.h>

#include "base/directive_lines.h"
#include "serverroot/obj_conf.h"

namespace {

bool isBlank(char c) { return isDirectiveBlank(c); }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Parameter names may be dotted ("format.access").
bool isParamNameChar(char c) { return isKeyChar(c) || c == '.'; }

// Error prefix: where("t.conf", 2) gives "t.conf:2: ".
std::string where(const std::string& path, int line) {
  return path + ":" + std::to_string(line) + ": ";
}

size_t keyLength(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isKeyChar(line[n])) ++n;
  return n;
}

}  // namespace

// A parameter is pushed only once its value has read, so on error the vector holds the ones before
// it. With "fn=a shlib" the second round reads the name "shlib", meets the end instead of '=', and
// reports the rest of the text from that name.
std::string parseParameters(std::string_view text, std::vector<DirectiveParameter>* parameters) {
  size_t i = 0;
  while (true) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) return "";
    size_t nameStart = i;
    while (i < text.size() && isParamNameChar(text[i])) ++i;
    if (i == nameStart || i == text.size() || text[i] != '=')
      return "parameter [" + std::string(text.substr(nameStart)) + "] is not name=value";
    DirectiveParameter parameter{std::string(text.substr(nameStart, i - nameStart)), ""};
    ++i;
    if (i < text.size() && text[i] == '"') {
      // Inside quotes a backslash keeps the next character, quotes included
      // (the access-log format of tessel.conf's flex-init has \" in it).
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash as the last character adds nothing and ends the loop, which then reports an
        // unterminated value.
        if (text[i] == '\\') ++i;
        if (i < text.size()) parameter.value += text[i];
        ++i;
      }
      if (i >= text.size()) return "unterminated quoted value";
      ++i;
      if (i < text.size() && !isBlank(text[i])) return "text right after a quoted value";
    } else {
      // A bare value runs to the next blank and may be empty, as in "fn= x".
      while (i < text.size() && !isBlank(text[i])) {
        if (text[i] == '"') return "quote inside an unquoted value";
        parameter.value += text[i++];
      }
    }
    parameters->push_back(std::move(parameter));
  }
}

// Exact, case-sensitive match; the first one wins, unlike directiveValue.
const std::string* parameterValue(const std::vector<DirectiveParameter>& parameters, std::string_view name) {
  for (const DirectiveParameter& parameter : parameters) {
    if (parameter.name == name) return &parameter.value;
  }
  return nullptr;
}

std::string tesselLineProblem(const DirectiveLine& line) {
  // Any character outside isKeyChar in the key, as in "Us<er", rejects the whole line.
  if (keyLength(line.key) != line.key.size()) return "[" + std::string(line.text) + "] is not a directive";
  // Init in any letter case; only the syntax of its parameters is judged.
  if (strncasecmp(line.key.data(), "Init", line.key.size()) == 0 && line.key.size() == 4) {
    std::vector<DirectiveParameter> unused;
    return parseParameters(line.value, &unused);
  }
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
  // Walked from the end so the last repeated key wins: "User nobody" then "user www-data" gives
  // "www-data".
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (it->key.size() == key.size() && strncasecmp(it->key.data(), key.data(), key.size()) == 0)
      return it->value;
  }
  return "";
}

std::string checkObjConf(std::string_view text, const std::string& path) {
  std::vector<std::string> problems = objConfProblems(text, path);
  return problems.empty() ? "" : problems.front();
}
