#ifndef SERVERROOT_DIRECTIVE_FILE_H_
#define SERVERROOT_DIRECTIVE_FILE_H_

// The directive syntax of an instance's tessel.conf and obj.conf. The
// judgement of tessel.conf (serverroot/instance_config.h) reads its lines
// through parseTesselDirectives; larkinctl's check reads obj.conf.
//
// tessel.conf: one directive a line, "Key value"; blanks around a line are
// dropped, empty lines and lines starting with '#' are skipped. The key is
// letters, digits, '_' and '-'; the value is the rest of the line without
// the blanks around it. "Init" lines carry parameters, as obj.conf lines do.
//
// obj.conf: objects "<Object name=...>" ... "</Object>", not nested, each
// closed; inside and outside them directive lines "Name param=value ...",
// where a value may be quoted with '"' and then holds blanks, and a
// backslash keeps the character after it.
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

// What is wrong with one line of a tessel.conf ("[TEXT] is not a directive",
// a fault in the parameters of an Init line); empty when it reads.
std::string tesselLineProblem(const DirectiveLine& line);

// Reads the directives of a tessel.conf text into `directives`.
[[nodiscard]] std::string parseTesselDirectives(std::string_view text, const std::string& path,
                                                std::vector<Directive>* directives);

// The value of the last directive whose key matches `key` ignoring letter
// case, or empty when there is none.
std::string directiveValue(const std::vector<Directive>& directives, std::string_view key);

// Reads an obj.conf text; only its well-formedness is of interest.
[[nodiscard]] std::string checkObjConf(std::string_view text, const std::string& path);

#endif  // SERVERROOT_DIRECTIVE_FILE_H_
