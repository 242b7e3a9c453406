// The product tree that `cmake --install` lays out in a server root: every
// file the builder reads or runs is there, with execute bits where the
// builder or an operator runs it directly.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Checks the tree that `cmake --install` leaves under kRoot, which is fixed at build time by
// E2E_ROOT. A fixed table gives each product file's kind and execute bits, and the docs.lst lists
// are checked against the files beside them. The installed perl is run on mkscript to make a real
// control script. The admin HTML pages are scanned for the icons and stylesheets they name, and
// the two switch icons' GIF headers are read for their drawn size. Every check reads the tree
// through stat or plain reads, and only the mkscript test writes, to a temporary file it removes.
static const std::string kRoot = E2E_ROOT;

enum class Kind { kDirectory, kFile, kExecutable };

// Text for failure messages: the file kind plus the permission, setuid, setgid and sticky bits in
// octal. For example, a 0755 script gives "file mode 755", and a path stat cannot reach gives
// "missing".
static std::string describe(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream text;
  text << (S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "other") << " mode " << std::oct
       << (st.st_mode & 07777);
  return text.str();
}

// A path that stat cannot reach is never of any kind. Symlinks are followed, so a link to a
// readable file counts as a file.
static bool hasKind(const std::string& path, Kind kind) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  switch (kind) {
    case Kind::kDirectory:
      return S_ISDIR(st.st_mode);
    case Kind::kFile:
      // 0444 needs read for owner, group and others alike, so a file readable only by its owner,
      // such as mode 0600, fails.
      return S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0444;
    case Kind::kExecutable:
      // 0555 needs read and execute for all three classes, so a file with mode 0744 is not
      // executable here.
      return S_ISREG(st.st_mode) && (st.st_mode & 0555) == 0555;
  }
  return false;
}

// Runs a shell command line and returns its standard output; `status`
// receives the exit status.
static std::string capture(const std::string& command, int* status) {
  std::string out;
  // popen runs the line through /bin/sh, so the callers build it with quoted.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Wraps text in single quotes for /bin/sh. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so a'b becomes 'a'\''b'.
static std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

TEST(ProductTree, HoldsEveryProductFileWithItsExecuteBits) {
  const std::string misc = "bin/https/install/misc/";
  const struct {
    std::string path;
    Kind kind;
  } rows[] = {
      {"bin/https/perl/perl", Kind::kExecutable},
      {"bin/https/bin/mkindex", Kind::kExecutable},
      {"bin/https/bin/confupgrade", Kind::kExecutable},
      {"bin/https/bin/langinstall", Kind::kExecutable},
      {misc + "mkscript", Kind::kExecutable},
      {misc + "start", Kind::kFile},
      {misc + "stop", Kind::kFile},
      {misc + "restart", Kind::kFile},
      {misc + "rotate", Kind::kFile},
      {misc + "reconfig.template", Kind::kFile},
      {misc + "startOnBoot-Linux-Redhat", Kind::kFile},
      {misc + "startOnBoot-Linux-SuSE", Kind::kFile},
      {misc + "server.xml.template", Kind::kFile},
      {misc + "server.xml.template.admin", Kind::kFile},
      {misc + "common.properties.template", Kind::kFile},
      {misc + "httpacl.template", Kind::kFile},
      {misc + "mime.types", Kind::kFile},
      {misc + "default-web.xml", Kind::kFile},
      {misc + "login.conf", Kind::kFile},
      {misc + "server.policy", Kind::kFile},
      {misc + "server.policy.admin", Kind::kFile},
      {misc + "keyfile", Kind::kFile},
      {misc + "admin-denymsg.html", Kind::kFile},
      {misc + "pbook.conf", Kind::kFile},
      {misc + "pbook-language.conf", Kind::kFile},
      {misc + "pbook-orgperson.conf", Kind::kFile},
      {misc + "pbookfilter.conf", Kind::kFile},
      {misc + "pbooksearchprefs.conf", Kind::kFile},
      {misc + "certmap.conf", Kind::kFile},
      {misc + "docs.lst", Kind::kFile},
      {misc + "index.html", Kind::kFile},
      {misc + "fr/docs.lst", Kind::kFile},
      {misc + "fr/index.html", Kind::kFile},
      {misc + "srvenv.template", Kind::kFile},
      {misc + "pagec.template", Kind::kFile},
      {misc + "appdeploy.template", Kind::kFile},
      {misc + "srvadmin.template", Kind::kFile},
      {misc + "idxadmin.template", Kind::kFile},
      // Directories the builder writes into without creating them.
      {"setup", Kind::kDirectory},
      {"plugins/java/samples/webapps", Kind::kDirectory},
      {"bin/https/httpadmin/bin", Kind::kDirectory},
      {"bin/https/bin", Kind::kDirectory},
  };
  // Each row is checked on its own, so one failure still lets the rest report, each with its path
  // and what stat saw.
  for (const auto& row : rows)
    EXPECT_TRUE(hasKind(kRoot + "/" + row.path, row.kind)) << row.path << ": " << describe(kRoot + "/" + row.path);
}

TEST(ProductTree, ListsOnlyDocumentsItHolds) {
  for (const std::string& dir : {kRoot + "/bin/https/install/misc", kRoot + "/bin/https/install/misc/fr"}) {
    std::ifstream list(dir + "/docs.lst");
    ASSERT_TRUE(list.good()) << dir;
    for (std::string line; std::getline(list, line);) {
      // Blank lines and lines starting with '#' are not entries. Every other line is a name
      // relative to the list's own directory.
      if (line.empty() || line[0] == '#') continue;
      EXPECT_TRUE(hasKind(dir + "/" + line, Kind::kFile)) << dir << "/" << line;
    }
  }
}

TEST(ProductTree, LeavesThePackageRegistryToTheInstallation) {
  // Only absence is checked: installed.pkg must not be laid down by the install step.
  EXPECT_FALSE(std::filesystem::exists(kRoot + "/setup/installed.pkg"));
}

// The builder's own command line for a control script, through the installed
// perl and mkscript.
TEST(ProductTree, InstalledPerlRunsMkscript) {
  // The process id in the name keeps parallel runs from writing the same file.
  const std::string target = std::filesystem::temp_directory_path() / ("product-tree-stop." + std::to_string(getpid()));
  const std::string command = quoted(kRoot + "/bin/https/perl/perl") + " " +
                              quoted(kRoot + "/bin/https/install/misc/mkscript") + " INSTANCE_DIR=/srv/https-a " +
                              quoted(kRoot + "/bin/https/install/misc/stop") + " " + quoted(target);
  int status = -1;
  capture(command, &status);
  EXPECT_EQ(0, status) << command;
  EXPECT_TRUE(hasKind(target, Kind::kExecutable)) << describe(target);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The value given as INSTANCE_DIR must appear in the written script as a whole line of its own.
  EXPECT_NE(std::string::npos, text.find("\n/srv/https-a\n")) << text;
  std::filesystem::remove(target);
}

// The administration pages name their icons and stylesheet by the paths the
// host serves from bin/https/httpadmin; each one named is shipped.
TEST(ProductTree, ShipsEveryIconAndStylesheetThePagesName) {
  const std::string admin = kRoot + "/bin/https/httpadmin";
  std::set<std::string> named;
  for (const auto& entry : std::filesystem::directory_iterator(admin + "/html")) {
    std::ifstream page(entry.path());
    std::stringstream text;
    text << page.rdbuf();
    const std::string html = text.str();
    // Pages name assets either by the served absolute prefix or relative to html/ through
    // ../icons/.
    for (const std::string prefix : {"/https-admserv/icons/", "/https-admserv/css/", "../icons/"}) {
      for (size_t at = html.find(prefix); at != std::string::npos; at = html.find(prefix, at + 1)) {
        // The name ends at the first quote, space or '>' after the prefix.
        size_t end = html.find_first_of("\"' >", at);
        std::string path = html.substr(at, end - at);
        // Both forms are reduced to a path under httpadmin. "../icons/x.gif" drops its first 9
        // characters ("../icons/") and gets "icons/" back. "/https-admserv/css/admin.css" drops 15
        // ("/https-admserv/") and becomes "css/admin.css".
        named.insert(path.starts_with("../") ? "icons/" + path.substr(9) : path.substr(15));
      }
    }
  }
  // The new-server form's documentation switch writes its two icons itself.
  named.insert("icons/b-open.gif");
  named.insert("icons/b-clsd.gif");
  // Requiring admin.css guards against a scan that finds nothing and so passes the loop below
  // vacuously.
  EXPECT_TRUE(named.count("css/admin.css"));
  for (const std::string& path : named) EXPECT_TRUE(hasKind(admin + "/" + path, Kind::kFile)) << path;
}

// The switch's icons are drawn at 55x26, the size its img elements give.
TEST(ProductTree, DrawsTheDocumentationSwitchIconsAtTheirSize) {
  for (const char* name : {"b-open.gif", "b-clsd.gif"}) {
    std::ifstream icon(kRoot + "/bin/https/httpadmin/icons/" + name, std::ios::binary);
    // The first 10 bytes of a GIF hold the 6-byte signature and then the logical screen width and
    // height.
    std::string head(10, '\0');
    ASSERT_TRUE(icon.read(head.data(), 10)) << name;
    EXPECT_EQ(head.substr(0, 6), "GIF89a") << name;
    // Width and height are little-endian 16-bit values. Bytes 0x37 0x00 give 55, and bytes 0x1A
    // 0x00 give 26.
    EXPECT_EQ(static_cast<unsigned char>(head[6]) | static_cast<unsigned char>(head[7]) << 8, 55) << name;
    EXPECT_EQ(static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9]) << 8, 26) << name;
  }
}
