#include "startall/startall.h"

#include <nss.h>
#include <pk11pub.h>
#include <secport.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serverlib/request_origin.h"
#include "serverlib/serverlib.h"

namespace {

const char kErrorColour[] = "#AA0000";

// Wipes a password copy before NSS's allocator takes it back.
struct PortStringFree {
  void operator()(char* text) const { PORT_ZFree(text, std::strlen(text) + 1); }
};

// Token passwords for one server, as copies in NSS's own memory.
struct TokenPasswords {
  std::vector<std::unique_ptr<char, PortStringFree>> copies;
  std::vector<const char*> texts;  // the copies, as startup_http takes them

  int count() const { return static_cast<int>(texts.size()); }
  void add(const std::string& text) {
    auto* copy = static_cast<char*>(PORT_Alloc(text.size() + 1));
    if (copy == nullptr) report_error(kSystemError, "Security library", "Out of memory.");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    copies.emplace_back(copy);
    texts.push_back(copy);
  }
};

std::string tokenLabel(PK11SlotInfo* slot) {
  std::string token = PK11_GetTokenName(slot);
  if (PK11_IsInternal(slot)) return token;
  return std::string(PK11_GetSlotName(slot)) + ":" + token;
}

// Reads and checks one password per token that needs a login, from the
// variables "a", "b", ... in the order NSS lists the tokens.
TokenPasswords collectTokenPasswords() {
  TokenPasswords passwords;
  NSSInitAdmin();
  PK11SlotList* slots = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_TRUE, nullptr);
  if (slots == nullptr) return passwords;
  // PK11_GetFirstSafe holds a reference on the first element for the walk;
  // it is given back before the list goes.
  PK11SlotListElement* first = PK11_GetFirstSafe(slots);
  for (PK11SlotListElement* element = first; element != nullptr; element = element->next) {
    PK11SlotInfo* slot = element->slot;
    if (!PK11_NeedLogin(slot) || PK11_NeedUserInit(slot)) continue;
    std::string label = tokenLabel(slot);
    if (passwords.count() == kMaxTokenPasswords) {
      report_error(kMissingInput, "Too many tokens",
                   "More than 16 security tokens need a password; this form can pass 16. "
                   "Start the server from its Start/Stop form.");
    }
    const char name[] = {static_cast<char>('a' + passwords.count()), '\0'};
    std::optional<std::string> password = get_cgi_var(name);
    if (!password) {
      report_error(kMissingInput, "Password missing", "Please provide password for " + label);
    }
    // NSS sees the text only up to a NUL byte: a password with one would be
    // checked as its prefix and accepted for what the user did not type.
    if (password->find('\0') != std::string::npos ||
        PK11_CheckUserPassword(slot, password->c_str()) != SECSuccess) {
      report_error(kMissingInput, "Password did not match", "Please check password for " + label);
    }
    passwords.add(*password);
  }
  if (first != nullptr) PK11_FreeSlotListElement(slots, first);
  PK11_FreeSlotList(slots);
  return passwords;
}

// Copies template lines to the response up to the directive `stop`, which
// is left unwritten, or to the end of the template.
void copyTemplateUntil(HtmlFile& file, const AdmConfig& config, const char* stop) {
  std::string line;
  while (next_html_line(file, line)) {
    if (parse_line(line, config) == 0) continue;
    if (directive_is(line, stop)) return;
    cgiWrite(line);
  }
}

void reportIncomplete(const std::string& name, const std::string& missing) {
  report_warning(kGeneralError, name, "This server is not complete (" + missing + ") and was not started.");
}

void writeErrorHead() {
  cgiWrite(std::string("<dl><dt><FONT FACE=\"PrimaSans BT, Verdana, sans-serif\" SIZE=\"3\" color=") +
           kErrorColour + ">Error</FONT><dd>");
}

// `servers` counts the listed servers and `unlisted` those make_conflist left
// out; `onlyName` names the one server when there is one in all.
void writeSummary(int servers, int unlisted, int failures, const std::string& onlyName) {
  const int total = servers + unlisted;
  if (failures == 0 && total > 1) {
    cgiWrite("<dl><dt><FONT FACE=\"PrimaSans BT, Verdana, sans-serif\" SIZE=\"3\" "
             ">Success!</FONT><dd>All servers started successfully.</dl>\n");
    return_success("All servers started.");
    return;
  }
  if (failures == 0 && servers == 1 && is_server_running(0) != 0) {
    cgiWrite("<dl><dt><B>Success!</B><dd>The server " + htmlEscaped(onlyName) +
             " has started up.</dl>\n");
    return_success("The server has started up.");
    return;
  }
  writeErrorHead();
  if (failures > 1) {
    cgiWrite(std::to_string(failures) + " errors ");
  } else {
    cgiWrite("An error ");
  }
  cgiWrite("occurred during startup.");
  if (failures > 0 && total > 1) {
    cgiWrite("<dd>Some servers were not started successfully.");
  } else {
    cgiWrite("<dd>The server " + htmlEscaped(onlyName) + " was not started.");
  }
  cgiWrite("</dl>\n");
}

}  // namespace

int runStartall() {
  // A plain GET starts every server, so even a cross-site image could.
  refuse_cross_origin_request();
  ADM_Init();
  const char* methodText = std::getenv("REQUEST_METHOD");
  // Run by hand, without a request, it acts as a plain GET: start everything.
  const std::string method = methodText != nullptr ? methodText : "GET";
  const int servers = make_conflist();
  const AdmConfig& config = get_adm_config();

  cgiWrite("Pragma: no-cache\n");
  cgiWrite("Cache-Control: no-cache\n");
  cgiWrite("Content-type: text/html\n\n");

  bool statusReport = false;
  HtmlFileHandle page;
  if (method == "GET") {
    if (const char* query = std::getenv("QUERY_STRING"); query != nullptr) {
      get_begin(query);
      statusReport = true;
      ADM_pc_quietly(1);
    } else if (std::getenv("HTTP_OV_INTERACTIVE") != nullptr) {
      (void)startup_http(0, 0, nullptr, 0);
      std::fflush(stdout);
      return 0;
    }
  } else {
    post_begin(stdin);
    do_commit(0);
    page = open_html_file("start.html");
    copyTemplateUntil(*page, config, "STATUS_REPORT");
    std::fflush(stdout);
  }

  int failures = 0;
  TokenPasswords passwords;
  for (int k = 0; k < servers; ++k) {
    // A tree a creation never finished would start half configured, or
    // not at all for reasons the operator could not see.
    if (std::string missing = incomplete_server_part(k); !missing.empty()) {
      reportIncomplete(get_srvname(k), missing);
      ++failures;
      continue;
    }
    int unused1 = 0;
    int unused2 = 0;
    if (ADM_pc_check_security_http(k, &unused1, &unused2) != 0) {
      passwords = collectTokenPasswords();
    }
    if (startup_http(k, 0, passwords.texts.data(), passwords.count()) != 0) {
      report_warning(kGeneralError, get_srvname(k),
                     statusReport ? "This server failed to start correctly.  Try starting the "
                                    "server from its Start/Stop form to see details of the error."
                                  : "This server failed to start correctly.");
      ++failures;
    } else if (statusReport) {
      cgiWrite("<SCRIPT language=JavaScript>\n");
      cgiWrite("Success! \nThe server " + htmlEscaped(get_srvname(k)) + " has started up.\n");
      cgiWrite("</SCRIPT>\n");
      std::fflush(stdout);
    }
  }

  // A directory without tessel.conf is in no server list, yet it is an
  // instance the operator meant to start: say so rather than pass it over.
  const std::vector<UnlistedServer> unlisted = unlisted_servers();
  for (const UnlistedServer& server : unlisted) {
    reportIncomplete(server.name, server.missing);
    ++failures;
  }

  if (statusReport || !page) {
    std::fflush(stdout);
    return 0;
  }
  std::string line;
  while (next_html_line(*page, line)) {
    if (parse_line(line, config) == 0) continue;
    if (directive_is(line, "SUMMARY")) {
      std::string onlyName = servers > 0 ? get_srvname(0) : unlisted.empty() ? "" : unlisted[0].name;
      writeSummary(servers, static_cast<int>(unlisted.size()), failures, onlyName);
    } else {
      cgiWrite(line);
    }
  }
  std::fflush(stdout);
  return 0;
}
