#ifndef INSTALL_NEW_SERVER_H_
#define INSTALL_NEW_SERVER_H_

// The new-server form of the administration server: the form page, the
// submitted form, and the creation with its result (shared with the command
// line). Failures end the program through the server library's report_error.

#include <string>
#include <string_view>

#include "builder/env.h"
#include "builder/instance_params.h"
#include "serverlib/serverlib.h"

// Nonzero once ValidatePort has started the response with a warning, so the
// result page must not send its own "Content-type" line.
extern int warning_flag;

// Writes the form page from the template "install.html", pre-filled from
// initInstanceParams over TARNIC_ROOT and this machine's host name. Returns 0.
int showNewServerForm(Env& env, const AdmConfig& config);

// Reads the submitted form from standard input, checks every value, fills
// the record and runs finishNewServer. Returns its result (0).
int handleNewServerPost(Env& env, const AdmConfig& config);

// Creates the instance described by `params`. On failure the half-made
// instance directory moves to "broken.<serverId>" (unless the directory was
// there before this call) and report_error ends the program. On success the
// summary goes to standard error (`commandLine`) or the page "success.html"
// to the response. Returns 0.
int finishNewServer(Env& env, const AdmConfig& config, const InstanceParams& params,
                    bool commandLine);

// Ends the program through report_error (kind 3, `title`) when `value` is
// not a decimal port number from 1 to 65535.
void requirePortNumber(std::string_view value, std::string_view title);

// Ends the program through report_error (kind 3, `title`) when
// unacceptableValueReason(value) (serverroot/instance_config.h) is not
// empty.
void requireAcceptableValue(std::string_view value, std::string_view title);

#endif  // INSTALL_NEW_SERVER_H_
