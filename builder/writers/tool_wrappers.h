#ifndef BUILDER_WRITERS_TOOL_WRAPPERS_H_
#define BUILDER_WRITERS_TOOL_WRAPPERS_H_

// The command-line tools of a server root, shell scripts expanded from their
// templates in the product's template directory (builder/product_dirs.h).

#include <string>

#include "builder/env.h"

struct InstanceParams;

// Expands the seven tool wrappers, in order: srvenv, pagec, appdeploy,
// srvadmin and idxadmin into bin/https/bin, and appdeploy and srvadmin once
// more into bin/https/httpadmin/bin, each from "<name>.template", with the
// tokens SRVENV_PATH (<serverRoot>/bin/https/bin), INSTALL_ROOT
// (serverRoot), INSTANCE_ROOT (instancesRoot), JAVA_HOME (jdkDir) and
// PERL_HOME (<serverRoot>/bin/https/perl). Each target gets mode 0755, also
// one whose expansion failed, except a symbolic link (never written through
// or changed).
//
// Stops at the first failing wrapper with "Problem creating <target> :
// <reason>"; the wrappers before it stay, later ones are not attempted. The
// values land in shell scripts, so a value holding a line break or a NUL
// byte is refused before any wrapper is written.
[[nodiscard]] std::string writeToolWrappers(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_TOOL_WRAPPERS_H_
