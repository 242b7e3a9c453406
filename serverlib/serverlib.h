#ifndef SERVERLIB_SERVERLIB_H_
#define SERVERLIB_SERVERLIB_H_

// The server library libzedov-odaze40.so as the administration CGI programs
// use it: CGI input, page templates, error/warning/success reports, the
// administration configuration and the port check.
//
// Everything a program writes to the CGI response goes through cgiWrite(), so
// the library knows whether the response (its "Content-type" header) has been
// started and a report never sends a second header.
//
// Web mode: REQUEST_METHOD is set and not empty. Reports are then HTML pages
// on standard output; otherwise they are plain lines on standard error.
//
// Error convention: a failure that ends the request goes to the browser (or
// standard error) through report_error(), which ends the program; nothing
// returns it. The other functions answer as each says below: an int where
// the product library's interface has one, and run_control_script() an
// error text, empty for success.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- Response --------------------------------------------------------------

// Writes `text` to the response (standard output unless redirected) and marks
// the response as started when `text` is not empty.
void cgiWrite(std::string_view text);

// True once anything has been written to the response.
bool cgiResponseStarted();

// Redirects the response and the plain-line reports to other streams and
// forgets that a response was started; for tests. Null restores stdout and
// stderr.
void setCgiStreams(std::FILE* out, std::FILE* err);

// Appends `text` with & < > " ' replaced by their entities; every text from
// outside that lands in a page goes through this.
void appendHtmlEscaped(std::string& destination, std::string_view text);
std::string htmlEscaped(std::string_view text);

// --- CGI input -------------------------------------------------------------

// The largest POST body accepted, in bytes.
inline constexpr std::size_t kMaxPostBody = 64 * 1024;

// Reads an application/x-www-form-urlencoded body of CONTENT_LENGTH bytes from
// `in` and keeps its variables for get_cgi_var(). A missing, malformed or too
// large CONTENT_LENGTH, or a body shorter than announced, ends the program
// through report_error().
void post_begin(std::FILE* in);

// Keeps the variables of a GET query string for get_cgi_var().
void get_begin(std::string_view queryString);

// The decoded value of the first variable called `name`, or nullopt when the
// form has none. "+" stands for a blank and "%XY" for the byte XY; a "%" not
// followed by two hexadecimal digits stays as it is.
std::optional<std::string> get_cgi_var(std::string_view name);

// --- Page templates ----------------------------------------------------------

// An open page template; read it with next_html_line().
struct HtmlFile;
struct HtmlFileCloser {
  void operator()(HtmlFile* file) const;
};
using HtmlFileHandle = std::unique_ptr<HtmlFile, HtmlFileCloser>;

// The directory, below the server root, that holds the page templates.
inline constexpr std::string_view kHtmlTemplateDir = "bin/https/httpadmin/html";

// Opens the template `name` from "<TARNIC_ROOT>/bin/https/httpadmin/html".
// A name holding '/' or "..", an unset TARNIC_ROOT or a template that cannot
// be opened ends the program through report_error().
HtmlFileHandle open_html_file(std::string_view name);

// Reads the next line of `file` into `line`, line feed included when the file
// has one; false at the end. Lines of any length are read whole.
bool next_html_line(HtmlFile& file, std::string& line);

// The administration configuration. The first string's first character is '0'
// in "Express mode", where help text in templates is left out; the library's
// own value is "1" ("Full docs").
struct AdmConfig {
  std::vector<std::string> strings;
};

// The process-wide configuration; the caller may change its first string.
// The argument is accepted for compatibility and ignored.
AdmConfig& get_mult_adm_config(int which);
AdmConfig& get_adm_config();

// Template syntax. A directive is a line that holds only "<!-- NAME -->"
// (blanks around it allowed). A line that starts with "<!-- HELP -->" is help
// text. parse_line() returns 0 for help text in Express mode (skip the line)
// and 1 otherwise (handle it: a directive, or a line to copy).
int parse_line(std::string_view line, const AdmConfig& config);

// True when `line` is the directive `name`.
bool directive_is(std::string_view line, std::string_view name);

// Writes <input type="TYPE" name="NAME" value="VALUE" ATTRIBUTES> and a line
// feed to the response. Type, name and value are escaped; the value attribute
// is left out when `value` is absent. `attributes` is the program's own markup
// and is written as it stands after one blank.
void output_input(std::string_view type, std::string_view name,
                  std::optional<std::string_view> value, std::string_view attributes);

// --- Reports -------------------------------------------------------------------

// Report kinds and the titles used when a report has none.
inline constexpr int kSystemError = 0;    // "System error"
inline constexpr int kMissingInput = 2;   // "Missing information"
inline constexpr int kIncorrectUsage = 3; // "Incorrect input"
inline constexpr int kGeneralError = 8;   // "Error"

// The exit status of a program ended by report_error().
inline constexpr int kReportErrorStatus = 1;

// Reports an error and ends the program with kReportErrorStatus. Web mode:
// an HTML error page, preceded by "Content-type: text/html;charset=UTF-8" and a
// blank line, or, once the response has started, a section
// "<h2>TITLE</h2><p>MESSAGE</p>" of the page under way. Command line:
// "<title>: <message>\n" on standard error.
[[noreturn]] void report_error(int kind, std::optional<std::string_view> title,
                               std::string_view message);

// Like report_error() for a warning, but returns.
void report_warning(int kind, std::string_view title, std::string_view message);

// Reports success with `message`, the same way; returns.
void return_success(std::string_view message);

// --- Checks ----------------------------------------------------------------

// Nonzero when `text` holds a byte that is not printable ASCII (a control
// character, DEL, or any byte of a non-ASCII character).
int is_good(std::string_view text);

// Checks that a server could listen on `port` (decimal text): nonzero after
// writing a warning (report_warning) when the port is not a number from 1 to
// 65535, is in use, or is below 1024 while this program does not run as root.
// `serverRoot` names the server root the port is checked for.
int ValidatePort(std::string_view port, std::string_view serverRoot);

// --- Server start ----------------------------------------------------------
//
// The servers of a request are the instance directories "https-*" of the
// server root (TARNIC_ROOT) that hold config/tessel.conf, except the
// administration server "https-admserv", sorted by name (the server-root
// layer's list, serverroot/instance_list.h). A request names a
// single server by the path it was called under: a SCRIPT_NAME of
// "/https-ID/bin/..." other than the administration server's limits the list
// to that instance (and to none when it does not exist).

// Prepares the library for a start request; ends the program through
// report_error when TARNIC_ROOT is not set.
void ADM_Init();

// Builds the list of servers for this request and returns its length; ends
// the program through report_error when the server root cannot be read.
int make_conflist();

// The display name of server `index`: its instance directory name.
std::string get_srvname(int index);

// Nonzero when the process recorded in the PidLog file of server `index`
// (logs/pid when tessel.conf names none) is alive and was started for this
// instance.
int is_server_running(int index);

// What keeps server `index` from being a whole instance ("config/server.xml
// is missing", "config/server.xml is empty", ...), or an empty text when it
// is whole. Such a tree was left by a creation that never finished, or was
// broken since, and must not be started.
std::string incomplete_server_part(int index);

// An instance directory of the request that make_conflist leaves out
// because it holds no config/tessel.conf, and what keeps it from being whole.
struct UnlistedServer {
  std::string name;
  std::string missing;
};

// The instance directories make_conflist left out, in name order, so that a
// start request can name them as not started.
std::vector<UnlistedServer> unlisted_servers();

// Runs the instance's own start script with the `count` token passwords on
// its standard input, one per line (never on a command line or in the
// environment). The script's output goes to standard error, away from the
// response. 0 only when the script succeeded and the server then runs.
int startup_http(int index, int flags, const char* const* passwords, int count);

// Runs the control script `script` ("start", "stop" or "restart") of server
// `index` the way startup_http runs "start" (the same checks of its owner
// and mode, the same environment, no other descriptor), with nothing on its
// standard input and its standard output and error on `output`. Returns the
// error text, empty when the script ran and exited with status 0.
[[nodiscard]] std::string run_control_script(int index, std::string_view script, int output);

// Nonzero when the tessel.conf of server `index` turns security on
// ("Security on"), so the server needs the passwords of its tokens. The two
// out-values are set to 0 and are not otherwise used.
int ADM_pc_check_security_http(int index, int* unused1, int* unused2);

// Initialises NSS read-only on the certificate database in the server root's
// "alias" directory, once per process; ends the program through
// report_error when that fails.
void NSSInitAdmin();

// Accepts the form data read so far; the stand-in has nothing to commit.
void do_commit(int flags);

// With a nonzero `quiet`, startup_http discards the start script's output
// instead of passing it to standard error.
void ADM_pc_quietly(int quiet);

// --- Digest ----------------------------------------------------------------

// "{SHA}" and the base64 of the SHA-1 digest of `password`; nullopt for an
// absent or empty password.
std::optional<std::string> https_sha1_pw_enc(std::optional<std::string_view> password);

#endif  // SERVERLIB_SERVERLIB_H_
