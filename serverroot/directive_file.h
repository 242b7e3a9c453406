#ifndef SERVERROOT_DIRECTIVE_FILE_H_
#define SERVERROOT_DIRECTIVE_FILE_H_

// The directive syntax of an instance's tessel.conf and the parameter lists
// it shares with obj.conf. The judgement of tessel.conf
// (serverroot/instance_config.h) reads its lines through tesselLineProblem;
// the one of obj.conf (serverroot/obj_conf.h) reads parameters here.
//
// tessel.conf: one directive a line, "Key value"; blanks around a line are
// dropped, empty lines and lines starting with '#' are skipped. The key is
// letters, digits, '_' and '-'; the value is the rest of the line without
// the blanks around it. "Init" lines carry parameters, as obj.conf lines do.
//
// Parameters: "name=value ..." separated by blanks; a name is letters,
// digits, '_', '-' and '.'; a value may be quoted with '"' and then holds
// blanks, and inside quotes a backslash keeps the character after it:
//   Init fn=flex-init format.access="%Ses->client.ip% \"%Req->reqpb.clf-request%\""
//
// Functions return an error text "<path>:<line>: <what is wrong>", empty
// when the text reads.

#include <string>
#include <string_view>
#include <vector>

#include "base/directive_lines.h"

struct Directive {
  std::string key;
  std::string value;
  int line = 0;
};

struct DirectiveParameter {
  std::string name;
  std::string value;  // quotes and the backslashes inside them taken off
};

// Reads the parameters `text` into `parameters`. Returns what is wrong
// ("parameter [shlib] is not name=value", "unterminated quoted value", ...),
// empty when they read.
std::string parseParameters(std::string_view text, std::vector<DirectiveParameter>* parameters);

// The value of the first parameter named `name`, or nullptr.
const std::string* parameterValue(const std::vector<DirectiveParameter>& parameters, std::string_view name);

// What is wrong with the syntax of one line of a tessel.conf ("[TEXT] is not
// a directive", a fault in the parameters of an Init line); empty when it
// reads.
std::string tesselLineProblem(const DirectiveLine& line);

// Reads the directives of a tessel.conf text into `directives`.
[[nodiscard]] std::string parseTesselDirectives(std::string_view text, const std::string& path,
                                                std::vector<Directive>* directives);

// The value of the last directive whose key matches `key` ignoring letter
// case, or empty when there is none.
std::string directiveValue(const std::vector<Directive>& directives, std::string_view key);

// The first problem objConfProblems (serverroot/obj_conf.h) finds in an
// obj.conf text, for callers that stop at one; empty when it is accepted.
[[nodiscard]] std::string checkObjConf(std::string_view text, const std::string& path);

#endif  // SERVERROOT_DIRECTIVE_FILE_H_
