#ifndef SERVERROOT_OBJ_CONF_H_
#define SERVERROOT_OBJ_CONF_H_

// The judgement of an instance's obj.conf: which lines the server takes.
//
// The file is read in the line syntax of base/directive_lines.h. Objects
// "<Object name=...>" (or ppath=...) ... "</Object>" are not nested and each
// is closed. Inside an object each line is a step of request handling,
// "Name fn=function param=value ...", the parameters in the syntax of
// serverroot/directive_file.h; its name is one of AuthTrans, NameTrans,
// PathCheck, ObjectType, Input, Output, Route, Service, AddLog and Error,
// spelt as here. Outside the objects only "Init fn=..." lines stand. Every
// step and Init names its function: fn= with a value.
//   <Object name="default">
//   NameTrans fn=document-root root="$docroot"
//   </Object>
//
// Error convention: a problem is one line "<path>:<line>: <what is wrong>".

#include <string>
#include <string_view>
#include <vector>

// Every problem of the obj.conf `text`, at most one a line, in the order of
// the lines (an object never closed last); empty when the server takes the
// file. `path` only names the file.
std::vector<std::string> objConfProblems(std::string_view text, const std::string& path);

#endif  // SERVERROOT_OBJ_CONF_H_
