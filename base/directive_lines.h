#ifndef BASE_DIRECTIVE_LINES_H_
#define BASE_DIRECTIVE_LINES_H_

// The line syntax of an instance's tessel.conf, which obj.conf shares: one
// directive a line; blanks (space, tab, carriage return) around a line are
// dropped; empty lines and lines starting with '#' hold none. The key runs
// up to the first blank, the value is the rest of the line without the
// blanks around it.
//
// This is the one reader of that syntax. It judges no key or value: the
// daemon, the server library and larkinctl each decide what they accept.

#include <string_view>
#include <vector>

struct DirectiveLine {
  std::string_view text;   // the line without the blanks around it
  std::string_view key;    // up to the first blank
  std::string_view value;  // the rest, blanks around it dropped
  int number = 0;          // counted from 1 over every line of the text
};

// The directive lines of `text`, in order; the views point into `text`.
std::vector<DirectiveLine> directiveLines(std::string_view text);

// True for the characters that end a key and are dropped around a line.
inline bool isDirectiveBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

#endif  // BASE_DIRECTIVE_LINES_H_
