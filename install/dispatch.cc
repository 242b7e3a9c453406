/*
 * Chooses how install runs. With a non-empty REQUEST_METHOD it refuses cross-origin requests, then
 * serves the new-server form or handles its POST. Otherwise it answers --help or --version, or
 * reads every value from getopt options, checks them in a fixed order and creates the instance
 * through finishNewServer. Both paths use the configuration from get_mult_adm_config(-1), and
 * refused values end the program inside the checks rather than returning.
 */
#include "install/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "builder/info_request.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "doc/help_texts.h"
#include "install/configured_ports.h"
#include "install/new_server.h"
#include "serverlib/request_origin.h"
#include "serverlib/serverlib.h"
#include "serverroot/layout.h"

namespace {

// A query string selects express mode by making the first byte of the first configuration string
// '0', creating that string when it is absent or empty: {} becomes {"0"} and {"1x"} becomes
// {"0x"}.
int runWebRequest(Env& env) {
  AdmConfig& config = get_mult_adm_config(-1);
  if (std::getenv("QUERY_STRING") != nullptr) {
    if (config.strings.empty()) config.strings.emplace_back("0");
    if (config.strings[0].empty()) config.strings[0] = "0";
    config.strings[0][0] = '0';
  }
  const char* method = std::getenv("REQUEST_METHOD");
  // Any method but POST, such as GET, shows the form; runInstall only comes here when the method
  // is set and not empty.
  if (std::string(method) == "POST") return handleNewServerPost(env, config);
  return showNewServerForm(env, config);
}

int runCommandLine(Env& env, int argc, char** argv) {
  const char* home = std::getenv("OVQS_SERVER_HOME");
  if (home == nullptr) {
    std::fputs("OVQS_SERVER_HOME not set\n", stderr);
    return -1;
  }
  InstanceParams params;
  initInstanceParams(env, home, "default", params);

  std::optional<std::string> name, port, id, user, docRoot, javaHome;
  // Resets getopt so that a second run in the same process reads again from the first argument.
  optind = 1;
  for (int c; (c = ::getopt(argc, argv, "s:p:i:u:d:P:A:W:J:")) != -1;) {
    switch (c) {
      case 's': name = optarg; break;
      case 'p': port = optarg; break;
      case 'i': id = optarg; break;
      case 'u': user = optarg; break;
      case 'd': docRoot = optarg; break;
      case 'J': javaHome = optarg; break;
      // These options take a value but have no effect.
      case 'P': case 'A': case 'W': break;
      default:
        std::fputs(kInstallUsage, stderr);
        return 1;
    }
  }
  // No option sets the DNS level, so a command-line instance always gets "off".
  params.dnsMode = "off";
  // Every missing option is named before the usage line: a run without -p and -J prints two lines,
  // then the usage, and returns -1.
  if (!name || !port || !id || !user || !docRoot || !javaHome) {
    const std::pair<const std::optional<std::string>*, const char*> required[] = {
        {&name, "-s servername"}, {&port, "-p port"}, {&id, "-i serverid"},
        {&user, "-u user"},       {&docRoot, "-d docroot"}, {&javaHome, "-J javahome"}};
    for (const auto& [value, option] : required) {
      if (!*value) std::fprintf(stderr, "%s is required\n", option);
    }
    std::fputs(kInstallUsage, stderr);
    return -1;
  }
  params.serverName = *name;
  params.port = *port;
  params.serverUser = *user;
  params.docRoot = *docRoot;
  params.jdkDir = *javaHome;

  // The first refused value ends the program, so values are judged in this order: name, port,
  // identifier, user, document root, Java home.
  requireAcceptableValue(params.serverName, "Server Name");
  requirePortNumber(params.port, "Server Port");
  requireAcceptableValue(*id, "Server Identifier");
  // An empty identifier would make "https-", which no server list shows.
  if (id->empty()) {
    report_error(kIncorrectUsage, "Server Identifier", "Please give your server a short identifier.");
  }
  requireAcceptableValue(params.serverUser, "User to run as");
  requireAcceptableValue(params.docRoot, "Document Root");
  requireAcceptableValue(params.jdkDir, "Java Home");
  (void)ValidatePort(params.port, params.serverRoot);

  params.serverId = std::string(kInstancePrefix) + *id;
  // An existing directory returns -2 before anything is created; dispatch_test.cc compares this
  // message byte for byte on a rerun.
  if (pathExists(env, params.serverRoot + "/" + params.serverId)) {
    std::fputs(
        "The given server identifier is already in use.  Please pick another server "
        "identifier.\n",
        stderr);
    return -2;
  }
  // Both only warned about: another instance may be meant to stay down, and
  // a Java home may be installed after the server.
  (void)warnAboutConfiguredPort(params.serverRoot, params.port);
  if (!pathExists(env, params.jdkDir)) {
    report_warning(kGeneralError, "Java Home", "Java home " + params.jdkDir + " does not exist.");
  }
  // Passing true makes finishNewServer report on standard error instead of writing the success
  // page.
  return finishNewServer(env, get_mult_adm_config(-1), params, true);
}

}  // namespace

int runInstall(Env& env, int argc, char** argv) {
  const char* method = std::getenv("REQUEST_METHOD");
  // An empty REQUEST_METHOD counts as a command line, the same as an unset one.
  if (method != nullptr && *method != '\0') {
    refuse_cross_origin_request();
    return runWebRequest(env);
  }
  switch (infoRequestOf(argc, argv)) {
    case InfoRequest::kHelp:
      std::fputs(kInstallHelp, stdout);
      return 0;
    case InfoRequest::kVersion:
      std::printf("install (Larkin web server) %s\n", kProductVersion);
      return 0;
    case InfoRequest::kNone:
      break;
  }
  return runCommandLine(env, argc, argv);
}
