/*
 * Checks an obj.conf text line by line and collects one located message for each line the server
 * would refuse. objConfProblems feeds each line from directiveLines to a single ObjConfReader,
 * whose only state is the line on which the open object began. problemOf sends closing tags,
 * opening tags and directive lines to their own checks, which read and change that state, so lines
 * must arrive in file order. After the last line, an object still open adds a final problem.
 */
#include "serverroot/obj_conf.h"

#include <algorithm>
#include <array>

#include "base/directive_lines.h"
#include "serverroot/directive_file.h"

namespace {

// These are the step names allowed inside an object, compared exactly, so "service" is unknown.
constexpr std::array<std::string_view, 10> kSteps = {"AuthTrans", "NameTrans", "PathCheck", "ObjectType", "Input",
                                                     "Output",    "Route",     "Service",   "AddLog",     "Error"};

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isStep(std::string_view name) { return std::find(kSteps.begin(), kSteps.end(), name) != kSteps.end(); }

// Reads obj.conf line by line, keeping which object is open.
class ObjConfReader {
 public:
  // What is wrong with `line`, empty when the server takes it.
  std::string problemOf(std::string_view line, int number);
  // The line of the object still open, 0 when none is.
  int openedAt() const { return openedAt_; }

 private:
  std::string closingTagProblem(std::string_view line);
  std::string openingTagProblem(std::string_view line, int number);
  std::string directiveProblem(std::string_view line);

  // 0 means no object is open, since line numbers start at 1.
  int openedAt_ = 0;
};

std::string ObjConfReader::problemOf(std::string_view line, int number) {
  if (line.starts_with("</")) return closingTagProblem(line);
  if (line.starts_with("<")) return openingTagProblem(line, number);
  return directiveProblem(line);
}

std::string ObjConfReader::closingTagProblem(std::string_view line) {
  // Only exactly "</Object>" closes an object; "</Objects>" is refused and leaves the object open.
  if (line != "</Object>") return "unknown closing tag " + std::string(line);
  if (openedAt_ == 0) return "</Object> without <Object>";
  openedAt_ = 0;
  return "";
}

std::string ObjConfReader::openingTagProblem(std::string_view line, int number) {
  if (!line.starts_with("<Object") || !line.ends_with(">")) return "malformed tag " + std::string(line);
  // A second object opened inside the first is refused; the first stays the
  // open one, so that its </Object> is not reported too.
  if (openedAt_ != 0) return "<Object> inside the object opened on line " + std::to_string(openedAt_);
  // openedAt_ is set before the parameters are parsed, so an object with bad parameters still
  // counts as open and still needs closing.
  openedAt_ = number;
  std::vector<DirectiveParameter> parameters;
  // substr(7, size-8) drops "<Object" and the final '>', so "<Object name=a>" yields " name=a".
  if (auto problem = parseParameters(line.substr(7, line.size() - 8), &parameters); !problem.empty())
    return problem;
  const std::string* name = parameterValue(parameters, "name");
  const std::string* ppath = parameterValue(parameters, "ppath");
  // An empty value counts as absent, so name="" with no ppath is refused.
  if ((name == nullptr || name->empty()) && (ppath == nullptr || ppath->empty()))
    return "<Object> has neither a name nor a ppath";
  return "";
}

std::string ObjConfReader::directiveProblem(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isNameChar(line[n])) ++n;
  // The name must end the line or be followed by a blank, so "Service: fn=x" stops at ':' and is
  // not a directive.
  if (n == 0 || (n < line.size() && !isDirectiveBlank(line[n])))
    return "[" + std::string(line) + "] is not a directive";
  std::vector<DirectiveParameter> parameters;
  if (auto problem = parseParameters(line.substr(n), &parameters); !problem.empty()) return problem;
  const std::string name(line.substr(0, n));
  const bool isInit = name == "Init";
  // Parameters are parsed first, so a parameter error is reported before an unknown name.
  if (!isInit && !isStep(name)) return "unknown directive [" + name + "]";
  const std::string* function = parameterValue(parameters, "fn");
  if (function == nullptr) return name + " names no function (fn=)";
  if (function->empty()) return name + " has fn= without a function";
  // Init belongs outside objects and the steps inside, each case reporting the opposite placement.
  if (isInit && openedAt_ != 0) return "Init inside the object opened on line " + std::to_string(openedAt_);
  if (!isInit && openedAt_ == 0) return name + " outside any object";
  return "";
}

}  // namespace

std::vector<std::string> objConfProblems(std::string_view text, const std::string& path) {
  auto where = [&path](int line) { return path + ":" + std::to_string(line) + ": "; };
  std::vector<std::string> problems;
  ObjConfReader reader;
  for (const DirectiveLine& line : directiveLines(text)) {
    if (auto problem = reader.problemOf(line.text, line.number); !problem.empty())
      problems.push_back(where(line.number) + problem);
  }
  // Reported after all line problems but placed at the opening line.
  if (reader.openedAt() != 0) problems.push_back(where(reader.openedAt()) + "<Object> is never closed");
  return problems;
}
