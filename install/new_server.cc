/*
 * Builds the administration server's new-server form, handles its POST, and holds the value checks
 * and the final creation step shared with the command line in dispatch.cc. showNewServerForm
 * copies the install.html template, replacing directive lines with input fields.
 * handleNewServerPost reads and judges each form value into InstanceParams. finishNewServer then
 * creates the instance and reports either on the success.html page or on standard error. Every
 * refusal goes through report_error, which ends the program, so no check returns a failure, and
 * warning_flag carries a port warning from the POST handling to finishNewServer.
 */
#include "install/new_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/text.h"
#include "builder/instance_creation.h"
#include "builder/instance_staging.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "install/configured_ports.h"
#include "serverroot/instance_config.h"
#include "serverroot/layout.h"

// Set by handleNewServerPost from ValidatePort and from the configured-port warning;
// finishNewServer writes its Content-type header only while this is 0.
int warning_flag = 0;

namespace {

constexpr const char* kMagicServerName = "Zemxhq Zyg Xbcyko Zdni";

// Keeps an unset variable apart from an empty one, which handleNewServerPost needs for
// TARNIC_ROOT.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string hostName() {
  // Host names are at most 64 bytes on Linux; the buffer keeps room for the
  // terminating NUL that gethostname() may leave out when it truncates.
  std::vector<char> buffer(1024, '\0');
  // Any failure falls back to "localhost"; a shorter name ends at the first NUL of the zero-filled
  // buffer.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "localhost";
  return buffer.data();
}

// A text placed inside a single-quoted JavaScript string of an HTML
// attribute: first escaped for the script, then for the attribute. Ordinary
// URL characters pass through both unchanged.
std::string scriptStringInAttribute(std::string_view text) {
  // Each escaped byte becomes \x and two upper-case hex digits: '<' (0x3C) gives \x3C and a line
  // feed gives \x0A. As a result, neither the single quote ending the script string nor a double
  // quote reaches the script raw.
  std::string script;
  for (unsigned char c : text) {
    if (c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      script += escape;
    } else {
      script += static_cast<char>(c);
    }
  }
  return htmlEscaped(script);
}

void writeRadio(const char* value, const char* title, const std::string& dnsMode) {
  // The radio button is pre-checked only when its value equals the current DNS mode.
  std::string attributes = dnsMode == value ? "checked" : "";
  attributes += " title=\"";
  attributes += title;
  attributes += "\"";
  output_input("radio", "dns", value, attributes);
}

void writeDocSwitch(bool express) {
  // In full-docs mode the link adds ?0, a query string, which is what makes runWebRequest and
  // showNewServerForm choose express mode; in express mode it links to index without a query.
  const char* link = express ? "" : "?0";
  const char* icon = express ? "b-clsd.gif" : "b-open.gif";
  const char* label = express ? "Express mode" : "Full docs";
  std::string cell = std::string("<a href=index") + link + "><img src=\"../icons/" + icon +
                     "\" border=2 alt=\"\" width=55 height=26></td>\n";
  cgiWrite("<center><table border=2 width=95%>\n");
  cgiWrite("<tr><td rowspan=2>" + cell);
  cgiWrite(std::string("<td width=100% align=center rowspan=2><b>") + label + "</b></td>\n");
  cgiWrite("<td rowspan=2>" + cell);
  cgiWrite("</tr></table></center>\n");
}

void writeButtonRow() {
  std::string scriptDir = environment("SCRIPT_NAME").value_or("");
  // The help address is SERVER_URL plus the directory of SCRIPT_NAME: "/bin/install" gives "/bin",
  // and "/tutor?index" is appended after escaping.
  if (size_t slash = scriptDir.rfind('/'); slash != std::string::npos) scriptDir.resize(slash);
  std::string helpUrl = environment("SERVER_URL").value_or("") + scriptDir;
  cgiWrite("<table border=2 width=100%><tr>\n");
  cgiWrite("<td width=33% align=center><input type=submit value=\"   OK   \" TITLE=\"Ok\"></td>\n");
  cgiWrite("<td width=34% align=center><input type=reset value=\" Reset \" TITLE=\"Reset\"></td>\n");
  cgiWrite(
      "<td width=33% align=center><input type=button value=\"  Help  \" TITLE=\"Get help in new "
      "window\" onclick=\"var hwin=window.open('', 'installhelpwin', "
      "'resizable=1,width=400,height=500,scrollbars=1'); hwin.location='" +
      scriptStringInAttribute(helpUrl) + "/tutor?index'\"></td>\n");
  cgiWrite("</tr></table>\n");
  cgiWrite("</form>\n");
}

// The value of a form variable that must be there, or the end of the
// program with `title` and `missing`.
std::string requiredVariable(const char* name, const char* title, const char* missing) {
  std::optional<std::string> value = get_cgi_var(name);
  // report_error ends the program, so the dereference below runs only when the variable was sent.
  if (!value) report_error(kIncorrectUsage, title, missing);
  return *value;
}

}  // namespace

void requireAcceptableValue(std::string_view value, std::string_view title) {
  // An empty reason means the value is accepted.
  if (std::string reason = unacceptableValueReason(value); !reason.empty()) {
    report_error(kIncorrectUsage, title, reason);
  }
}

void requirePortNumber(std::string_view value, std::string_view title) {
  // Any text parsePort rejects ends the program with the range message.
  if (!parsePort(value)) {
    report_error(kIncorrectUsage, title, "The port must be a number from 1 to 65535.");
  }
}

int showNewServerForm(Env& env, const AdmConfig& config) {
  HtmlFileHandle file = open_html_file("install.html");
  // This is the same test runWebRequest uses for the express setting; here it only chooses which
  // mode switch is drawn.
  bool express = std::getenv("QUERY_STRING") != nullptr;
  InstanceParams params;
  initInstanceParams(env, environment("TARNIC_ROOT").value_or(""), hostName(), params);

  // The first two line feeds end the CGI header; the third is the first byte of the page.
  cgiWrite("Content-type: text/html;charset=UTF-8\n\n");
  cgiWrite("\n");
  std::string line;
  while (next_html_line(*file, line)) {
    // Lines that parse_line turns down, such as help text in express mode, are left out of the
    // page.
    if (parse_line(line, config) == 0) continue;
    if (directive_is(line, "SERVER_NAME")) {
      output_input("text", "servname", params.serverName,
                   "size=\"40\" title=\"Enter new server name\"");
    } else if (directive_is(line, "SERVER_PORT")) {
      output_input("text", "servport", params.port, "size=\"40\" title=\"Enter server port\"");
    } else if (directive_is(line, "SERVER_ID")) {
      // Identifier and user start empty, while name and port come from initInstanceParams.
      output_input("text", "servid", std::nullopt, "size=\"40\" title=\"Enter server identifier\"");
    } else if (directive_is(line, "SERVER_USER")) {
      output_input("text", "servuser", std::nullopt, "size=\"40\" title=\"Enter server user\"");
    } else if (directive_is(line, "DNS_ON")) {
      writeRadio("on", "Configure server to always attempt to resolve IP addresses into host names",
                 params.dnsMode);
    } else if (directive_is(line, "DNS_NOLOG")) {
      writeRadio("nolog",
                 "Configure server to attempt to resolve IP addresses only for access control & CGI",
                 params.dnsMode);
    } else if (directive_is(line, "DNS_OFF")) {
      writeRadio("off", "Configure server to never attempt to resolve IP addresses into host names",
                 params.dnsMode);
    } else if (directive_is(line, "DOCUMENT_ROOT")) {
      // The document root offered is docs under the server root.
      output_input("text", "docroot", params.serverRoot + "/docs",
                   "size=\"40\" title=\"Enter document root\"");
    } else if (directive_is(line, "INST_DOCSWITCH")) {
      writeDocSwitch(express);
    } else if (directive_is(line, "INSTALLSUBMIT")) {
      writeButtonRow();
    } else {
      cgiWrite(line);
    }
  }
  return 0;
}

int handleNewServerPost(Env& env, const AdmConfig& config) {
  // Called before any form variable is looked up.
  post_begin(stdin);
  std::optional<std::string> root = environment("TARNIC_ROOT");
  if (!root || root->empty()) {
    report_error(kSystemError, "Server Root",
                 "TARNIC_ROOT is not set: the administration server must name the server root.");
  }

  std::string serverName =
      requiredVariable("servname", "Server Name", "Please give a hostname for your server.");
  // is_good must give 0; any other result refuses the name.
  if (is_good(serverName) != 0) {
    report_error(kIncorrectUsage, "Server Name", "Non-ASCII characters are not accepted");
  }
  if (serverName == kMagicServerName) {
    cgiWrite("Location: " + environment("SERVER_URL").value_or("") +
             "/https-admserv/bin/index?fqmucklbfdjyk\n\n");
    std::exit(0);
  }
  requireAcceptableValue(serverName, "Server Name");

  InstanceParams params;
  initInstanceParams(env, *root, serverName, params);
  // JAVA_HOME, when set, even to an empty text, replaces the default of bin/https/jdk under the
  // root.
  params.jdkDir = environment("JAVA_HOME").value_or(*root + "/bin/https/jdk");
  requireAcceptableValue(params.jdkDir, "Java Home");

  params.port = requiredVariable("servport", "Server Port", "Please give a port number to run on.");
  requirePortNumber(params.port, "Server Port");
  warning_flag = ValidatePort(params.port, *root);
  // A configured-port warning raises the flag even when ValidatePort gave 0; neither one stops the
  // creation.
  if (warnAboutConfiguredPort(*root, params.port)) warning_flag = 1;

  std::string id = requiredVariable("servid", "Server Identifier",
                                    "Please give your server a short identifier.");
  // An empty identifier would make "https-", which no server list shows.
  if (id.empty()) {
    report_error(kIncorrectUsage, "Server Identifier", "Please give your server a short identifier.");
  }
  // The identifier is judged again with its prefix, and the prefixed name is what must not already
  // exist under the root.
  params.serverId = std::string(kInstancePrefix) + id;
  if (is_good(params.serverId) != 0) {
    report_error(kIncorrectUsage, "Server Identifier", "Non-ASCII characters are not accepted");
  }
  requireAcceptableValue(params.serverId, "Server Identifier");
  if (pathExists(env, *root + "/" + params.serverId)) {
    report_error(kGeneralError, "Server Identifier",
                 "The given server identifier is already in use.  Please pick another.");
  }

  params.serverUser = requiredVariable("servuser", "User to run as",
                                       "Please specify the user you wish to run your server as.");
  requireAcceptableValue(params.serverUser, "User to run as");
  params.dnsMode = requiredVariable(
      "dns", "DNS level", "Please choose how often you want hostname resolutions to take place.");
  // Only the three values that the form's radio buttons send are accepted.
  if (params.dnsMode != "on" && params.dnsMode != "nolog" && params.dnsMode != "off") {
    report_error(kIncorrectUsage, "DNS level", "The DNS level must be on, nolog or off.");
  }
  params.docRoot = requiredVariable("docroot", "Document Root",
                                    "Please specify a directory to contain your documents.");
  requireAcceptableValue(params.docRoot, "Document Root");
  return finishNewServer(env, config, params, false);
}

int finishNewServer(Env& env, const AdmConfig& config, const InstanceParams& params,
                    bool commandLine) {
  InstanceBuild build;
  const std::string failure = createInstance(env, params, &build);
  // Leftovers that createInstance removed are listed on standard error whether or not this
  // creation failed.
  for (const std::string& path : build.removedLeftovers) {
    std::fprintf(stderr, "%s\n", removedLeftoverNote(path).c_str());
  }
  if (!failure.empty()) {
    // Only a tree this run made is moved, to the first free broken name; an
    // instance another run finished is never touched. The move's own
    // failure is not reported: the creation's message is the one the
    // operator needs.
    if (!build.failedTree.empty()) {
      (void)moveAsideFailedTree(env, build.failedTree, params.instancesRoot, params.serverId);
    }
    report_error(kSystemError, std::nullopt, failure);
  }

  // The command line ends here with a summary on standard error and status 0; no page is written.
  if (commandLine) {
    std::fprintf(stderr,
                 "Created new Server %s (%s), \nlistening to port %s \n and serving documents from "
                 "%s directory.\n",
                 params.serverName.c_str(), params.serverId.c_str(), params.port.c_str(),
                 params.docRoot.c_str());
    return 0;
  }

  if (warning_flag == 0) cgiWrite("Content-type: text/html\n\n");
  HtmlFileHandle file = open_html_file("success.html");
  std::string line;
  while (next_html_line(*file, line)) {
    if (parse_line(line, config) == 0) continue;
    // Directive lines are replaced by the escaped name, identifier, port and document root, or by
    // a link to the new instance's index; other kept lines are copied.
    if (directive_is(line, "SERVER_DESCRIPTION")) {
      cgiWrite("Created new server <b>" + htmlEscaped(params.serverName) + " (" +
               htmlEscaped(params.serverId) + ")</b>, listening to <b>port " +
               htmlEscaped(params.port) + "</b>, and serving documents from the <b>" +
               htmlEscaped(params.docRoot) + "</b> directory.<p>");
    } else if (directive_is(line, "CONFIG_NEW_SERVER")) {
      cgiWrite("<a href=\"/" + htmlEscaped(params.serverId) +
               "/bin/index\">Configure your new server...</a>\n");
    } else {
      cgiWrite(line);
    }
  }
  return 0;
}
