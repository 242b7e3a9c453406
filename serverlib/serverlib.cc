// Our stand-in for the server's closed library. What its callers see:
//
// Response. cgiWrite() writes to the response stream (stdout unless
// setCgiStreams() changed it) and remembers that the response has started, so
// a report never sends a second "Content-type" line. Nothing is flushed until
// a report ends the program or the program exits.
//
// Form input. post_begin() accepts a CONTENT_LENGTH of decimal digits only,
// at most kMaxPostBody, and reads exactly that many bytes; anything else ends
// the program with an error report. The form is split at '&' into name=value
// pairs; an empty pair is skipped, a pair without '=' has an empty value.
// Names and values are decoded ('+' is a blank, "%XY" the byte XY); bytes
// decoded from "%00" stay in the value, for the callers refuse control
// characters rather than see a silently shortened text. The first of several
// variables with one name wins. get_begin() and post_begin() each replace the
// variables kept before.
//
// Templates. Page templates are "<TARNIC_ROOT>/bin/https/httpadmin/html/NAME";
// NAME may hold neither '/' nor "..", and must name a regular file.
//
// Reports. In web mode (REQUEST_METHOD set and not empty) every report is a
// small complete HTML page on the response, preceded by
// "Content-type: text/html;charset=UTF-8" and a blank line, when it is the
// first thing in the response; once the response has started (a template's
// head, an earlier report) a report is a section "<h2>HEADING</h2><p>MESSAGE</p>"
// of the page under way. Titles and messages are HTML-escaped. Error pages are
// titled with the title (or the kind's default), warning pages with
// "Warning: " and the title, success pages with "Success". On the command line
// errors and warnings are "TITLE: MESSAGE\n" and a success is "MESSAGE\n", all
// on the error stream. report_error() flushes both streams and exits with
// kReportErrorStatus.
//
// Port check. ValidatePort() warns about a port that is not a number from 1
// to 65535, one below 1024 when the effective user is not root, and one that
// an IPv4 TCP socket cannot be bound to on the wildcard address because it is
// in use. Any other bind failure is not reported: the server will say more
// when it starts than a probe can guess.

#include "serverlib/serverlib.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/error_text.h"
#include "base/text.h"
#include "builder/env.h"

struct HtmlFile {
  explicit HtmlFile(std::FILE* opened) : stream(opened) {}
  HtmlFile(const HtmlFile&) = delete;
  HtmlFile& operator=(const HtmlFile&) = delete;
  ~HtmlFile() {
    std::free(buffer);
    std::fclose(stream);
  }

  std::FILE* stream;
  // getline()'s buffer, grown by it as long lines need.
  char* buffer = nullptr;
  std::size_t capacity = 0;
};

namespace {

std::FILE* responseStream = nullptr;
std::FILE* reportStream = nullptr;
bool responseStarted = false;
std::vector<std::pair<std::string, std::string>> formVariables;

std::FILE* out() { return responseStream != nullptr ? responseStream : stdout; }
std::FILE* err() { return reportStream != nullptr ? reportStream : stderr; }

bool isWebMode() {
  const char* method = std::getenv("REQUEST_METHOD");
  return method != nullptr && *method != '\0';
}

bool isAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

void keepFormVariables(std::string_view form) {
  formVariables.clear();
  while (!form.empty()) {
    std::size_t end = form.find('&');
    std::string_view pair = form.substr(0, end);
    form = end == std::string_view::npos ? std::string_view() : form.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    formVariables.emplace_back(formDecoded(pair.substr(0, equals)), formDecoded(value));
  }
}

std::string_view defaultTitle(int kind) {
  switch (kind) {
    case kSystemError:
      return "System error";
    case kMissingInput:
      return "Missing information";
    case kIncorrectUsage:
      return "Incorrect input";
    default:
      return "Error";
  }
}

void writeLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err());
  std::fputc('\n', err());
}

void writePage(std::string_view heading, std::string_view message) {
  if (responseStarted) {
    // A page is already under way (a template's head, an earlier report):
    // the report becomes a section of it rather than a page inside a page.
    std::string section = "<h2>";
    appendHtmlEscaped(section, heading);
    section += "</h2><p>";
    appendHtmlEscaped(section, message);
    section += "</p>\n";
    cgiWrite(section);
    return;
  }
  cgiWrite("Content-type: text/html;charset=UTF-8\n\n");
  std::string page = "<html><head><title>";
  appendHtmlEscaped(page, heading);
  page += "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
          "<link rel=\"stylesheet\" href=\"/https-admserv/css/admin.css\"></head><body><h1>";
  appendHtmlEscaped(page, heading);
  page += "</h1><p>";
  appendHtmlEscaped(page, message);
  page += "</p></body></html>\n";
  cgiWrite(page);
}

void writeReport(std::string_view title, std::string_view pageHeading, std::string_view message) {
  if (isWebMode()) {
    writePage(pageHeading, message);
  } else {
    writeLine(std::string(title) + ": " + std::string(message));
  }
}

// True only when the port is taken; other failures (no socket, no
// permission) say nothing about other servers and are left to the server.
bool isPortInUse(int port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(socket.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
         errno == EADDRINUSE;
}

}  // namespace

// --- Response ----------------------------------------------------------------

void cgiWrite(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), out());
  responseStarted = true;
}

bool cgiResponseStarted() { return responseStarted; }

void setCgiStreams(std::FILE* outStream, std::FILE* errStream) {
  std::fflush(out());
  std::fflush(err());
  responseStream = outStream;
  reportStream = errStream;
  responseStarted = false;
}

void appendHtmlEscaped(std::string& destination, std::string_view text) {
  appendMarkupEscaped(destination, text, "&#39;");
}

std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  appendHtmlEscaped(escaped, text);
  return escaped;
}

// --- CGI input -----------------------------------------------------------------

void post_begin(std::FILE* in) {
  const char* lengthText = std::getenv("CONTENT_LENGTH");
  std::string_view text = lengthText != nullptr ? lengthText : "";
  if (!isAllDigits(text)) {
    report_error(kSystemError, "Form data", "CONTENT_LENGTH is missing or not a number.");
  }
  std::size_t length = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc() ||
      length > kMaxPostBody) {
    report_error(kIncorrectUsage, "Form data",
                 "The form data is larger than " + std::to_string(kMaxPostBody) + " bytes.");
  }
  std::string body(length, '\0');
  std::size_t got = length == 0 ? 0 : std::fread(body.data(), 1, length, in);
  if (got < length) {
    report_error(kSystemError, "Form data",
                 "The form data ended after " + std::to_string(got) + " of " +
                     std::to_string(length) + " bytes.");
  }
  keepFormVariables(body);
}

void get_begin(std::string_view queryString) { keepFormVariables(queryString); }

std::optional<std::string> get_cgi_var(std::string_view name) {
  for (const auto& [variable, value] : formVariables) {
    if (variable == name) return value;
  }
  return std::nullopt;
}

// --- Page templates ------------------------------------------------------------

void HtmlFileCloser::operator()(HtmlFile* file) const { std::default_delete<HtmlFile>()(file); }

HtmlFileHandle open_html_file(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    report_error(kSystemError, "Missing page template",
                 "The page template name \"" + std::string(name) + "\" is not acceptable.");
  }
  const char* root = std::getenv("TARNIC_ROOT");
  if (root == nullptr || *root == '\0') {
    report_error(kSystemError, "Missing page template", "TARNIC_ROOT is not set.");
  }
  std::string path = std::string(root) + "/" + std::string(kHtmlTemplateDir) + "/" + std::string(name);
  std::FILE* stream = std::fopen(path.c_str(), "re");
  if (stream == nullptr) {
    report_error(kSystemError, "Missing page template",
                 "Cannot open " + path + ": " + systemErrorText(errno));
  }
  HtmlFileHandle file(std::make_unique<HtmlFile>(stream).release());
  struct stat st;
  if (::fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    report_error(kSystemError, "Missing page template", "Cannot open " + path + ": not a file");
  }
  return file;
}

bool next_html_line(HtmlFile& file, std::string& line) {
  ssize_t length = ::getline(&file.buffer, &file.capacity, file.stream);
  if (length < 0) return false;
  line.assign(file.buffer, static_cast<std::size_t>(length));
  return true;
}

AdmConfig& get_adm_config() {
  static AdmConfig config{{"1"}};
  return config;
}

AdmConfig& get_mult_adm_config(int) { return get_adm_config(); }

int parse_line(std::string_view line, const AdmConfig& config) {
  bool isExpress = !config.strings.empty() && config.strings[0].starts_with('0');
  return isExpress && line.starts_with("<!-- HELP -->") ? 0 : 1;
}

bool directive_is(std::string_view line, std::string_view name) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
  return line.size() == name.size() + 9 && line.starts_with("<!-- ") && line.ends_with(" -->") &&
         line.substr(5, name.size()) == name;
}

void output_input(std::string_view type, std::string_view name,
                  std::optional<std::string_view> value, std::string_view attributes) {
  std::string html = "<input type=\"";
  appendHtmlEscaped(html, type);
  html += "\" name=\"";
  appendHtmlEscaped(html, name);
  html += '"';
  if (value) {
    html += " value=\"";
    appendHtmlEscaped(html, *value);
    html += '"';
  }
  if (!attributes.empty()) {
    html += ' ';
    html += attributes;
  }
  html += ">\n";
  cgiWrite(html);
}

// --- Reports -------------------------------------------------------------------

void report_error(int kind, std::optional<std::string_view> title, std::string_view message) {
  std::string_view shown = title && !title->empty() ? *title : defaultTitle(kind);
  writeReport(shown, shown, message);
  std::fflush(out());
  std::fflush(err());
  std::exit(kReportErrorStatus);
}

void report_warning(int kind, std::string_view title, std::string_view message) {
  std::string_view shown = title.empty() ? defaultTitle(kind) : title;
  writeReport(shown, "Warning: " + std::string(shown), message);
}

void return_success(std::string_view message) {
  if (isWebMode()) {
    writePage("Success", message);
  } else {
    writeLine(message);
  }
}

// --- Checks --------------------------------------------------------------------

int is_good(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return 1;
  }
  return 0;
}

// Every server binds the wildcard address, so the server root does not change
// the answer; the parameter stays for the callers' sake.
int ValidatePort(std::string_view port, std::string_view) {
  std::optional<int> parsed = parsePort(port);
  if (!parsed) {
    report_warning(kIncorrectUsage, "Server Port", "The port must be a number from 1 to 65535.");
    return 1;
  }
  const int number = *parsed;
  if (number < 1024 && ::geteuid() != 0) {
    report_warning(kGeneralError, "Server Port",
                   "Port " + std::to_string(number) +
                       " is below 1024; only a server started by root can listen on it.");
    return 1;
  }
  if (isPortInUse(number)) {
    report_warning(kGeneralError, "Server Port",
                   "Port " + std::to_string(number) + " is already in use.");
    return 1;
  }
  return 0;
}
