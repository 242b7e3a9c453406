// Opens the input as a page template and reads it line by line: the lines
// must give back the file byte for byte, and each line's directive and help
// status must match a plain reading of the template syntax.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/work_dir.h"
#include "serverlib/serverlib.h"

namespace {

// Set once by LLVMFuzzerInitialize and read by every run and by the atexit cleanup, which needs
// both to know what to remove.
std::string root;
std::string templatePath;
// open_html_file is given only this name, while the bytes are written at templatePath in the html
// directory built beneath TARNIC_ROOT.
const char* const kTemplateName = "fuzz.html";

void fail(const char* what, std::string_view line) {
  // The line is a view that need not end in NUL, so it is printed with an explicit length.
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

void makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// The name of the directive `line` is, or nothing when it is none.
std::optional<std::string_view> directiveName(std::string_view line) {
  // For example, "  <!-- HELP -->\r\n" loses its line end and blanks, leaving 13 bytes, and gives
  // "HELP". The minimum of 9 stops "<!-- -->", whose two ends share bytes, from counting.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.size() < 9 || !line.starts_with("<!-- ") || !line.ends_with(" -->")) return std::nullopt;
  return line.substr(5, line.size() - 9);
}

void checkLine(std::string_view line) {
  AdmConfig full{{"1"}};
  AdmConfig express{{"0"}};
  if (parse_line(line, full) != 1) fail("a line is skipped with full docs", line);
  // Express mode drops a line only when it starts exactly with "<!-- HELP -->"; an indented HELP
  // comment is kept, though the checks below still expect directive_is to read it as HELP.
  if (parse_line(line, express) != (line.starts_with("<!-- HELP -->") ? 0 : 1)) {
    fail("help text is misread in express mode", line);
  }
  std::optional<std::string_view> name = directiveName(line);
  if (name) {
    if (!directive_is(line, *name)) fail("a directive is not recognised", line);
    // A name one byte longer or shorter must not match, so the comparison covers the whole name
    // and not a prefix.
    if (directive_is(line, std::string(*name) + "X")) fail("a longer name matches", line);
    if (!name->empty() && directive_is(line, name->substr(1))) fail("a shorter name matches", line);
  }
  // The empty name matches only "<!--  -->" with its two blanks, for which directiveName gives an
  // empty name.
  for (std::string_view known : {"HELP", "SERVER_LIST", "TOKEN_PASSWORDS", ""}) {
    if (directive_is(line, known) != (name && *name == known)) fail("a directive is misread", line);
  }
}

}  // namespace

// Builds root/bin/https/httpadmin/html, points TARNIC_ROOT at root and clears REQUEST_METHOD
// before any run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = makeFuzzWorkDir("page_template_fuzzer");
  std::string dir = root;
  for (std::string_view part : {"bin", "https", "httpadmin", "html"}) {
    dir += "/";
    dir += part;
    makeDir(dir);
  }
  templatePath = dir + "/" + kTemplateName;
  setenv("TARNIC_ROOT", root.c_str(), 1);
  unsetenv("REQUEST_METHOD");
  std::atexit([] {
    std::remove(templatePath.c_str());
    std::string dir = templatePath.substr(0, templatePath.rfind('/'));
    // Removes directories deepest first (html, httpadmin, https, bin), stopping once only root is
    // left, which is removed last.
    while (dir.size() > root.size()) {
      rmdir(dir.c_str());
      dir.resize(dir.rfind('/'));
    }
    rmdir(root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::FILE* file = std::fopen(templatePath.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    std::abort();
  }
  HtmlFileHandle html = open_html_file(kTemplateName);
  std::string line;
  std::string readBack;
  // Each line must be non-empty with a line feed only at its end, and together the lines must
  // equal the input, so a last line without a line feed must come back too.
  while (next_html_line(*html, line)) {
    size_t lineFeed = line.find('\n');
    if (line.empty() || (lineFeed != std::string::npos && lineFeed != line.size() - 1)) {
      fail("a line is not one line", line);
    }
    checkLine(line);
    readBack += line;
  }
  if (readBack != text) fail("the lines do not give back the template", readBack);
  return 0;
}
