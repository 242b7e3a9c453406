#ifndef INSTALL_DISPATCH_H_
#define INSTALL_DISPATCH_H_

// The entry of `install`: a CGI request of the administration server when
// REQUEST_METHOD is set and not empty, otherwise a command line that names
// every value as an option and the server root in OVQS_SERVER_HOME.

#include "builder/env.h"

// The usage line written to standard error on a bad command line.
inline constexpr const char* kInstallUsage =
    "Usage: install -s servername -p port -i serverid -u user -d docroot -J javahome\n";

// Runs one request or command line. Returns the exit status: 0 when the
// request was answered or the instance created, or when the sole argument
// of a command line is --help, -h (help on standard output) or --version, 1 for an unknown option or
// one without its value, -1 when OVQS_SERVER_HOME or a required option is
// missing, -2 when the identifier is in use. Refused values and failed
// creations end the program through the server library's report_error.
int runInstall(Env& env, int argc, char** argv);

#endif  // INSTALL_DISPATCH_H_
