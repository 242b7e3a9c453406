// Tests of the product files: the templates' tokens, the well-formedness of
// the XML files, mkscript, and the scripts it and the builder produce, run
// against a stand-in server daemon.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

// Root of the product sources, from the PRODUCT_DIR macro; templates and control scripts are read
// under kMisc, the perl tools under kProduct/bin.
static const std::string kProduct = PRODUCT_DIR;
static const std::string kMisc = kProduct + "/misc";

using TokenValues = std::map<std::string, std::string>;

// Filled by run(): out and err are read back from files after the child ended, and a failed fork
// also leaves status at -1.
struct ProductRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program (looked up on PATH) with `env` added to the environment and
// standard input from `input` (/dev/null when empty); its input and output
// pass through files in `scratch`.
static ProductRun run(const std::vector<std::string>& argv, const std::string& scratch,
                     const TokenValues& env = {}, const std::string& input = "") {
  // The names are fixed within scratch, so two runs sharing one scratch directory must not
  // overlap; every run removes the three files before returning.
  const std::string inPath = scratch + "/.run.in";
  const std::string outPath = scratch + "/.run.out";
  const std::string errPath = scratch + "/.run.err";
  // With empty input nothing is written and the child reads /dev/null, so an empty string and no
  // input behave the same.
  if (!input.empty()) writeFile(inPath, input);
  pid_t child = fork();
  if (child == 0) {
    int in = open(input.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a redirection that could not be opened and 127 an exec that failed;
    // XmlFilesAreWellFormedAfterExpansion reads 127 as a tool missing from PATH.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // setenv runs in the child only, after fork, so the test process keeps its environment; a
    // given value replaces an inherited one of the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execvp looks the program up on the child's PATH, which the loop above may just have
    // replaced, as with PATH set to an empty directory.
    execvp(args[0], args.data());
    _exit(127);
  }
  ProductRun result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  std::error_code ignored;
  // The files are read even when the child failed, so callers see whatever it wrote before
  // failing.
  if (std::filesystem::exists(outPath)) result.out = readFile(outPath);
  if (std::filesystem::exists(errPath)) result.err = readFile(errPath);
  // Removal errors are ignored, so a file that was never created, such as .run.in for empty input,
  // is no error.
  std::filesystem::remove(inPath, ignored);
  std::filesystem::remove(outPath, ignored);
  std::filesystem::remove(errPath, ignored);
  return result;
}

// Offsets into the scanned text, so that expand and the token-set test can copy the text between
// tokens unchanged.
struct ProductToken {
  size_t begin;  // of the opening delimiter
  size_t end;    // just past the closing delimiter
  std::string name;
};

static bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every %%%NAME%%% of the text, NAME being a letter or '_' and then letters,
// digits and '_', scanned from the left.
static std::vector<ProductToken> tokensIn(const std::string& text) {
  std::vector<ProductToken> found;
  size_t pos = 0;
  // Every %%% is a candidate opening delimiter, including one that starts inside a longer run of %
  // signs.
  while ((pos = text.find("%%%", pos)) != std::string::npos) {
    size_t nameEnd = pos + 3;
    while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
    // A token needs three things: a non-empty name, a first name character that is not a digit,
    // and a closing %%% right after the name.
    bool isToken = nameEnd > pos + 3 && !std::isdigit(static_cast<unsigned char>(text[pos + 3])) &&
                   text.compare(nameEnd, 3, "%%%") == 0;
    // On a miss the scan moves on by one character only, so "%%%%%%A%%%" fails at offsets 0, 1 and
    // 2 and finds A at offset 3, leaving the first three % signs as text.
    if (!isToken) {
      ++pos;
      continue;
    }
    found.push_back({pos, nameEnd + 3, text.substr(pos + 3, nameEnd - pos - 3)});
    // Scanning resumes past the closing delimiter, so it never opens the next token: in
    // "%%%A%%%B%%%" only A is found and "B%%%" stays text.
    pos = nameEnd + 3;
  }
  return found;
}

// Names only, with duplicates collapsed, for comparing a template against its expected set.
static std::set<std::string> tokensOf(const std::string& text) {
  std::set<std::string> names;
  for (const ProductToken& token : tokensIn(text)) names.insert(token.name);
  return names;
}

// The text with every known token replaced by its value, as the builder's
// replacer does it: values are not scanned again, unknown tokens stay.
static std::string expand(const std::string& text, const TokenValues& values) {
  std::string result;
  size_t last = 0;
  for (const ProductToken& token : tokensIn(text)) {
    result.append(text, last, token.begin - last);
    auto value = values.find(token.name);
    // An unknown name puts the token's own text back, delimiters included.
    result += value != values.end() ? value->second : text.substr(token.begin, token.end - token.begin);
    last = token.end;
  }
  // Copies the tail after the last token, or the whole text when there is none.
  result.append(text, last);
  return result;
}

// Its ASSERT_EQ returns only from this helper on failure; the calling test goes on. The default
// 0755 makes scripts executable, and XML files pass 0644.
static void expandFile(const std::string& templatePath, const std::string& target, const TokenValues& values,
                       int mode = 0755) {
  writeFile(target, expand(readFile(templatePath), values));
  ASSERT_EQ(0, chmod(target.c_str(), mode));
}

static bool isRoot() { return geteuid() == 0; }

// Both server.xml templates share this set, and the five wrapper templates share kWrapperTokens.
static const std::set<std::string> kServerXmlTokens = {
    "FILE_PREFIX", "SERVER_ROOT", "HTTP_PORT",  "SERVER_NAME",     "SERVER_ID",         "INSTANCE_ROOT",
    "DEFAULT_DOC_ROOT", "JAVA_HOME", "JAVA_SEP", "EXTRA_CLASSPATH", "NATIVE_LIB_PREFIX"};
static const std::set<std::string> kWrapperTokens = {"SRVENV_PATH", "INSTALL_ROOT", "INSTANCE_ROOT", "JAVA_HOME",
                                                     "PERL_HOME"};

// Each file must use exactly the listed names. A missing name drops a value its user passes, and
// an extra name would stay as %%%NAME%%% in the output, since expand leaves unknown tokens as they
// are.
TEST(ProductTemplates, UseExactlyTheTokensTheirUsersFill) {
  const struct {
    const char* file;
    std::set<std::string> tokens;
  } rows[] = {
      {"start",
       {"SERVER_ROOT", "PRODUCT_BIN", "INSTANCE_ROOT", "INSTANCE_NAME", "JAVA_RUNTIME_LIBPATH", "BIN_SUBDIR",
        "LIB_SUBDIR"}},
      {"stop", {"INSTANCE_DIR"}},
      {"restart", {"INSTANCE_DIR"}},
      {"rotate", {"SERVER_ROOT", "INSTANCE_DIR", "BIN_SUBDIR"}},
      {"reconfig.template", {"SRVENV_PATH", "WS_INSTANCENAME"}},
      {"startOnBoot-Linux-Redhat", {"INSTANCE_ROOT"}},
      {"startOnBoot-Linux-SuSE", {"INSTANCE_ROOT"}},
      {"server.xml.template", kServerXmlTokens},
      {"server.xml.template.admin", kServerXmlTokens},
      {"common.properties.template", {"SERVER_ROOT", "SERVER_ID"}},
      {"srvenv.template", kWrapperTokens},
      {"pagec.template", kWrapperTokens},
      {"appdeploy.template", kWrapperTokens},
      {"srvadmin.template", kWrapperTokens},
      {"idxadmin.template", kWrapperTokens},
      // Copied unchanged: a token there would reach the server unreplaced.
      {"httpacl.template", {}},
      {"mime.types", {}},
      {"default-web.xml", {}},
      {"login.conf", {}},
      {"server.policy", {}},
      {"server.policy.admin", {}},
      {"keyfile", {}},
      {"admin-denymsg.html", {}},
      {"pbook.conf", {}},
      {"pbook-language.conf", {}},
      {"pbook-orgperson.conf", {}},
      {"pbookfilter.conf", {}},
      {"pbooksearchprefs.conf", {}},
      {"certmap.conf", {}},
      {"docs.lst", {}},
      {"index.html", {}},
      {"robots.txt", {}},
      {"fr/docs.lst", {}},
      {"fr/index.html", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string text = readFile(kMisc + "/" + row.file);
    EXPECT_EQ(row.tokens, tokensOf(text));
    // A misspelt delimiter would leave a token that nothing replaces.
    std::string rest;
    // rest is the text with every recognized token cut out. Any %%% left over, as in "%%A%%%" or
    // "%%%A%%", belongs to no token.
    size_t last = 0;
    for (const ProductToken& token : tokensIn(text)) {
      rest.append(text, last, token.begin - last);
      last = token.end;
    }
    rest.append(text, last);
    EXPECT_EQ(std::string::npos, rest.find("%%%"));
  }
}

// Values such as the builder passes, with the characters that break naive
// quoting.
static TokenValues serverXmlValues(const std::string& serverId) {
  return {{"FILE_PREFIX", "file:"},
          {"SERVER_ROOT", "/srv/web root"},
          {"HTTP_PORT", "8080"},
          {"SERVER_NAME", "www.example.com"},
          {"SERVER_ID", serverId},
          {"INSTANCE_ROOT", "/srv/web root"},
          {"DEFAULT_DOC_ROOT", "/srv/web root/docs"},
          {"JAVA_HOME", "/opt/java"},
          {"JAVA_SEP", ":"},
          {"EXTRA_CLASSPATH", ":/opt/calder/private/share/lib/dizudere.jar"},
          {"NATIVE_LIB_PREFIX", ""}};
}

TEST(ProductTemplates, XmlFilesAreWellFormedAfterExpansion) {
  TempDir dir;
  const struct {
    const char* file;
    TokenValues values;
  } rows[] = {
      {"server.xml.template", serverXmlValues("https-www")},
      {"server.xml.template.admin", serverXmlValues("https-admserv")},
      {"default-web.xml", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // Every row writes the same target, so each check sees only its own expansion.
    const std::string target = dir / "expanded.xml";
    expandFile(kMisc + "/" + row.file, target, row.values, 0644);
    // No %%% left means every name the template uses had a value in the row.
    EXPECT_EQ(std::string::npos, readFile(target).find("%%%"));
    ProductRun lint = run({"xmllint", "--noout", target}, dir.path());
    // 127 comes from run's child when execvp fails, so a missing tool stops the test instead of
    // showing up as an XML error.
    ASSERT_NE(127, lint.status) << "xmllint (package libxml2-utils) is required";
    EXPECT_EQ(0, lint.status) << lint.err;
  }
}

TEST(ProductTemplates, ScriptsPassTheirInterpretersSyntaxCheck) {
  TempDir dir;
  // Quotes, $, backquotes and ${JAVA_HOME} in the values check that the scripts hold them as data
  // after expansion; a value that unbalances a script's quoting makes sh -n fail.
  const TokenValues values = {
      {"SERVER_ROOT", "/srv/it's \"here\""}, {"INSTANCE_ROOT", "/srv/it's \"here\""},
      {"INSTANCE_DIR", "/srv/it's/https-a"}, {"INSTANCE_NAME", "https-a"},
      {"PRODUCT_BIN", "lanternd-wdog"},      {"JAVA_RUNTIME_LIBPATH", "${JAVA_HOME}/jre/lib/i386"},
      {"BIN_SUBDIR", "bin/https/bin"},       {"LIB_SUBDIR", "bin/https/lib"},
      {"SRVENV_PATH", "/srv/$x/bin"},        {"WS_INSTANCENAME", "https-a"},
      {"INSTALL_ROOT", "/srv/`x`"},          {"JAVA_HOME", "/opt/java"},
      {"PERL_HOME", "/srv/bin/https/perl"}};
  const char* shellScripts[] = {"start",           "stop",           "restart",
                                "rotate",          "reconfig.template",
                                "startOnBoot-Linux-Redhat",          "startOnBoot-Linux-SuSE",
                                "srvenv.template", "pagec.template", "appdeploy.template",
                                "srvadmin.template",                 "idxadmin.template"};
  for (const char* file : shellScripts) {
    SCOPED_TRACE(file);
    expandFile(kMisc + "/" + file, dir / "script", values);
    // The interpreter the script names (start needs bash), else sh.
    const std::string text = readFile(dir / "script");
    std::string shell = "sh";
    // Only a shebang at offset 0 counts, and only its first word is taken: "#!/bin/sh -e" gives
    // /bin/sh. Without a newline the substring runs to the end of the text.
    if (text.rfind("#!", 0) == 0) {
      std::istringstream line(text.substr(2, text.find('\n') - 2));
      line >> shell;
    }
    // Any other interpreter fails the row instead of being used to parse the script.
    ASSERT_TRUE(shell == "sh" || shell == "/bin/sh" || shell == "/bin/bash") << shell;
    ProductRun check = run({shell, "-n", dir / "script"}, dir.path());
    EXPECT_EQ(0, check.status) << check.err;
  }
  // The perl scripts carry no tokens and are checked in place; perl -c compiles them without
  // running the main program.
  for (const char* file : {"misc/mkscript", "bin/mkindex", "bin/confupgrade", "bin/langinstall"}) {
    SCOPED_TRACE(file);
    ProductRun check = run({"perl", "-c", kProduct + "/" + std::string(file)}, dir.path());
    EXPECT_EQ(0, check.status) << check.err;
  }
}

TEST(ProductFiles, MimeTypesMapEveryExtensionToOneEntry) {
  std::istringstream in(readFile(kMisc + "/mime.types"));
  std::string line;
  // The first line is read before the loop and must start with #--, which is why lineNumber starts
  // at 1.
  std::getline(in, line);
  EXPECT_EQ(0u, line.rfind("#--", 0)) << "the first line identifies the file type";
  std::map<std::string, std::string> typeOf;
  int lineNumber = 1;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE("line " + std::to_string(lineNumber) + ": " + line);
    // KIND=VALUE exts=EXT[,EXT...], blank-separated, nothing else.
    std::istringstream fields(line);
    std::string kind, exts, extra;
    // A third field that is not empty means extra text on the line.
    fields >> kind >> exts >> extra;
    ASSERT_TRUE(extra.empty());
    size_t equals = kind.find('=');
    ASSERT_NE(std::string::npos, equals);
    EXPECT_TRUE(std::set<std::string>({"type", "enc", "lang"}).count(kind.substr(0, equals)));
    const std::string value = kind.substr(equals + 1);
    ASSERT_FALSE(value.empty());
    ASSERT_EQ(0u, exts.rfind("exts=", 0));
    // A trailing comma is appended so getline yields every element. "a,,b" gives an empty middle
    // element and "a," gives an empty last one, and both fail the check below.
    std::istringstream list(exts.substr(5) + ",");
    int count = 0;
    for (std::string ext; std::getline(list, ext, ','); ++count) {
      EXPECT_FALSE(ext.empty());
      EXPECT_EQ(std::string::npos, ext.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-")) << ext;
      // typeOf holds the value of any kind, whether type, enc or lang, so an extension may appear
      // only once across all kinds.
      EXPECT_TRUE(typeOf.emplace(ext, value).second) << "extension " << ext << " twice";
    }
    EXPECT_GT(count, 0);
  }
  // Spot checks of common extensions. typeOf[ext] inserts an empty value for an absent one, which
  // then fails the comparison.
  const std::map<std::string, std::string> expected = {{"html", "text/html"},
                                                       {"txt", "text/plain"},
                                                       {"gif", "image/gif"},
                                                       {"jpg", "image/jpeg"},
                                                       {"css", "text/css"},
                                                       {"js", "application/javascript"},
                                                       {"pdf", "application/pdf"},
                                                       {"map", "tessel-internal/imagemap"},
                                                       {"gz", "x-gzip"}};
  for (const auto& [ext, type] : expected) EXPECT_EQ(type, typeOf[ext]) << ext;
}

TEST(ProductFiles, DocumentListsNameFilesBesideThem) {
  // The default document list and the fr one are checked alike.
  for (const std::string& dir : {kMisc, kMisc + "/fr"}) {
    SCOPED_TRACE(dir);
    std::istringstream in(readFile(dir + "/docs.lst"));
    std::set<std::string> entries;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The list is read in lines of at most 1022 characters, and the
      // document root gets no subdirectories.
      EXPECT_LT(line.size(), 1022u);
      EXPECT_EQ(std::string::npos, line.find('/')) << line;
      struct stat st;
      // stat follows links, so an entry that is a link to a regular file passes too.
      EXPECT_TRUE(::stat((dir + "/" + line).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << line;
      entries.insert(line);
    }
    EXPECT_TRUE(entries.count("index.html"));
  }
}

// A file added to product/ but not to its install list would be missing
// from every installed server root.
TEST(ProductFiles, EveryFileIsInstalled) {
  const std::string cmake = readFile(kProduct + "/CMakeLists.txt");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kProduct)) {
    if (!entry.is_regular_file()) continue;
    // Lexically: the product's perl is a link, which relative() would follow.
    const std::string relative = entry.path().lexically_relative(kProduct).string();
    if (relative == "CMakeLists.txt" || relative == "product_test.cc") continue;
    // The stand-in daemon's sources are installed as the program built from them.
    if (relative.rfind("daemon/", 0) == 0) continue;
    // Two listing forms are accepted: the path after two blanks ending its line, or the path
    // between single blanks. A mention in any other form, such as after one blank at the end of a
    // line, is not found.
    bool isListed = cmake.find("  " + relative + "\n") != std::string::npos ||
                    cmake.find(" " + relative + " ") != std::string::npos;
    EXPECT_TRUE(isListed) << relative << " is not installed";
  }
}

// Each test gets a fresh temporary directory with fixed template and target paths; names() lets a
// test prove that mkscript left no temporary file behind.
class ProductMkscriptTest : public ::testing::Test {
 protected:
  // Runs mkscript with the arguments; "{T}" in one stands for the template
  // path, "{O}" for the target path.
  ProductRun mkscript(std::vector<std::string> args) {
    for (std::string& arg : args) {
      // Only whole arguments equal to {T} or {O} are replaced, not substrings of them.
      if (arg == "{T}") arg = templatePath_;
      if (arg == "{O}") arg = targetPath_;
    }
    // mkscript is run through perl, so its own mode bits do not matter.
    args.insert(args.begin(), {"perl", kMisc + "/mkscript"});
    return run(args, dir_.path());
  }
  // The names in the temporary directory, to see that nothing was left.
  std::set<std::string> names() {
    std::set<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      result.insert(entry.path().filename().string());
    return result;
  }

  // Declared before the two paths, which are initialized from it; members are initialized in
  // declaration order.
  TempDir dir_;
  std::string templatePath_ = dir_ / "template";
  std::string targetPath_ = dir_ / "target";
};

TEST_F(ProductMkscriptTest, ExpandsValuesLiterallyAndMakesTheTargetExecutable) {
  // B's closing delimiter is followed at once by A's token, and C's value is itself a token. Since
  // values are not scanned again, the b line becomes a then |%%%A%%%. The last line's % runs form
  // no token and stay.
  writeFile(templatePath_, "a=%%%A%%%\nb=%%%B%%%%%%A%%%|%%%C%%%\n%%%%%% 50%%% off");
  // A longer old target with mode 0600 checks that no old bytes remain past the new end and that
  // the old mode is not kept.
  writeFile(targetPath_, "old content that is longer than the new one\n");
  ASSERT_EQ(0, chmod(targetPath_.c_str(), 0600));
  // Quote, double quote, $, backquote and backslash must all reach the target unchanged.
  const std::string a = "it's a \"quoted\" $HOME `x` \\ value";
  ProductRun result = mkscript({"A=" + a, "B=", "C=%%%A%%%", "{T}", "{O}"});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
  EXPECT_EQ("a=" + a + "\nb=" + a + "|%%%A%%%\n%%%%%% 50%%% off", readFile(targetPath_));
  EXPECT_EQ(0755, fileMode(targetPath_));
  // Only the two files remain, so mkscript left nothing beside the target.
  EXPECT_EQ((std::set<std::string>{"template", "target"}), names());
}

TEST_F(ProductMkscriptTest, FailsCleanlyWithoutLeavingATarget) {
  writeFile(templatePath_, "x=%%%A%%%\n");
  // Status 1 rows fail on files or on a token without a value, and status 2 rows on the arguments
  // themselves. The message is looked for anywhere in standard error after the mkscript prefix.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {"missing template", {"A=1", dir_ / "absent", "{O}"}, 1, "cannot read template " + dir_ / "absent"},
      {"missing target directory", {"A=1", "{T}", dir_ / "absent/target"}, 1,
       "cannot write " + dir_ / "absent/target"},
      {"token without value", {"B=1", "{T}", "{O}"}, 1,
       "template " + dir_ / "template" + " uses A, which no assignment gives"},
      {"assignment without =", {"A", "{T}", "{O}"}, 2, "bad assignment 'A'"},
      {"bad name", {"A-B=1", "{T}", "{O}"}, 2, "bad assignment 'A-B=1'"},
      {"name twice", {"A=1", "A=2", "{T}", "{O}"}, 2, "A is assigned twice"},
      {"value with a line break", {"A=1\n2", "{T}", "{O}"}, 2, "the value of A holds a line break"},
      {"no target", {"{T}"}, 2, "a template and a target are required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ProductRun result = mkscript(row.args);
    EXPECT_EQ(row.status, result.status);
    EXPECT_NE(std::string::npos, result.err.find("mkscript: " + row.message)) << result.err;
    // Every row, failing at any stage, must leave the directory holding the template alone: no
    // target and no partial file.
    EXPECT_EQ((std::set<std::string>{"template"}), names());
  }
}

// The builder runs mkscript once per control script, so its start-up is its
// cost: it loads no module (a probe module reports what %INC holds at the
// end, and it holds only the probe), and it still passes `use strict`.
TEST_F(ProductMkscriptTest, LoadsNoModuleAndPassesStrict) {
  writeFile(templatePath_, "x=%%%A%%%\n");
  TempDir probe;
  // The END block runs when mkscript's perl exits. sort keeps the printed list in a fixed order,
  // and grep drops the probe's own entry.
  writeFile(probe / "ModuleReport.pm",
            "package ModuleReport;\n"
            "END { print STDERR 'loaded:', join(' ', sort grep { $_ ne 'ModuleReport.pm' } keys %INC), \"\\n\" }\n"
            "1;\n");
  ProductRun result =
      run({"perl", "-I" + probe.path(), "-MModuleReport", kMisc + "/mkscript", "A=1", templatePath_, targetPath_},
          dir_.path());
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("x=1\n", readFile(targetPath_));
  EXPECT_EQ("loaded:\n", result.err);
  ProductRun strict = run({"perl", "-Mstrict", "-c", kMisc + "/mkscript"}, dir_.path());
  EXPECT_EQ(0, strict.status) << strict.err;
}

TEST_F(ProductMkscriptTest, RefusesADirectoryTheUserCannotWrite) {
  writeFile(templatePath_, "x=%%%A%%%\n");
  const std::string locked = dir_ / "locked";
  // 0555 makes the directory readable and searchable but not writable.
  ASSERT_EQ(0, mkdir(locked.c_str(), 0555));
  const std::string target = locked + "/target";
  ProductRun result;
  if (isRoot()) {
    // Root writes anywhere; the account the server runs as does not.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(templatePath_.c_str(), 0644));
    TempDir scratch;
    // run creates its .run files in its scratch directory, which the account must be able to
    // write, hence 0777.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0777));
    // A copy, for the checkout may lie where that account cannot look.
    const std::string mkscript = scratch / "mkscript";
    std::filesystem::copy_file(kMisc + "/mkscript", mkscript);
    ASSERT_EQ(0, chmod(mkscript.c_str(), 0755));
    result.status = runAsUser("nobody", [&] {
      return run({"perl", mkscript, "A=1", templatePath_, target}, scratch.path()).status;
    });
  } else {
    // As a user without root the locked directory already refuses the write, so mkscript's message
    // can be checked here.
    result = run({"perl", kMisc + "/mkscript", "A=1", templatePath_, target}, dir_.path());
    EXPECT_NE(std::string::npos, result.err.find("mkscript: cannot write " + target)) << result.err;
  }
  EXPECT_EQ(1, result.status);
  // In both branches the locked directory stays empty: no target and no temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// True when the process exists and is not a zombie.
static bool isAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ") " skips the command name, which may itself hold parentheses, and the state letter
  // follows it. A missing /proc entry gives an empty string and false.
  size_t close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z';
}

// Waits (boundedly) until the file holds the text; the signal handlers of the
// stand-in daemon run asynchronously to the scripts that send the signals.
static bool waitForText(const std::string& path, const std::string& text) {
  // 200 tries 50 ms apart bound the wait at about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path) && readFile(path).find(text) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

// A server root with a stand-in daemon that records its arguments, its
// library path, its standard input and the signals it gets, appends its
// output to the error log named by -l, and reports itself ready as the real
// one does: it renames its pid into logs/pid, then writes "ready" to the
// descriptor named by -r; on SIGTERM it removes its pid file. STUB_FAIL
// makes it end at once with status 1; STUB_HANG makes it run without ever
// reporting ready.
class ProductControlScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripts must cope with blanks and quotes in the server root.
    root_ = dir_ / "server root's";
    // The daemon script is placed where start looks for lanternd-wdog, under the server root.
    bin_ = root_ + "/bin/https/bin";
    std::filesystem::create_directories(bin_);
    // 0755 lets other accounts pass through dir_, as the tests that run scripts as nobody need.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    // The stub finds its tools whatever PATH start was given.
    writeFile(bin_ + "/lanternd-wdog",
              "#!/bin/sh\n"
              "PATH=/usr/bin:/bin\n"
              // stop hands its work to the daemon's program: the real one.
              "if [ \"$1\" = -s ]; then exec '" LANTERND_WDOG "' \"$@\"; fi\n"
              "dir=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$@\" > \"$dir/daemon.args\"\n"
              "printf '%s\\n' \"$LD_LIBRARY_PATH\" > \"$dir/daemon.libpath\"\n"
              "printf '%s\\n' $$ > \"$dir/daemon.pid\"\n"
              "cat > \"$dir/daemon.stdin\"\n"
              "exec >> \"$4\" 2>&1\n"
              "if [ -n \"$STUB_FAIL\" ]; then echo 'stub: cannot start' >&2; exit 1; fi\n"
              "pidfile=${2%/config}/logs/pid\n"
              "trap 'kill \"$child\" 2>/dev/null; echo rotate >> \"$dir/daemon.signals\"' USR1\n"
              "trap 'kill \"$child\" 2>/dev/null; echo reconfig >> \"$dir/daemon.signals\"' HUP\n"
              "trap 'kill \"$child\" 2>/dev/null; rm -f \"$pidfile\"; exit 0' TERM\n"
              "if [ -n \"$STUB_SILENT\" ]; then eval \"exec $6>&-\"\n"
              "elif [ -z \"$STUB_HANG\" ]; then\n"
              "  printf '%s\\n' $$ > \"$pidfile.new\" && mv -f \"$pidfile.new\" \"$pidfile\"\n"
              "  eval \"echo ready >&$6; exec $6>&-\"\n"
              "fi\n"
              "while :; do sleep 60 & child=$!; wait \"$child\"; done\n");
    // The daemon script reads its arguments by position as start passes them: $2 is the config
    // directory, whose parent holds logs/pid, $4 is the errors log, and $6 is the ready
    // descriptor. Waiting on a background sleep lets each trap run as soon as its signal comes.
    ASSERT_EQ(0, chmod((bin_ + "/lanternd-wdog").c_str(), 0755));
    // larkinctl, which restart and reconfig ask first: it records its
    // arguments and standard input, and reports STUB_PROBLEM as a problem.
    writeFile(bin_ + "/larkinctl",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$@\" > \"$dir/larkinctl.args\"\n"
              "cat > \"$dir/larkinctl.stdin\"\n"
              "if [ -n \"$STUB_PROBLEM\" ]; then printf '%s\\n' \"$STUB_PROBLEM\"; exit 1; fi\n");
    // larkinctl writes its files beside itself, which the tests read back; its mode is changed per
    // row in AFailedCheckLeavesTheRunningServerAlone.
    ASSERT_EQ(0, chmod((bin_ + "/larkinctl").c_str(), 0755));
    // SRVENV_PATH is bin_ here and also in makeInstance's reconfig expansion, so both point at
    // this directory.
    expandFile(kMisc + "/srvenv.template", bin_ + "/srvenv",
               {{"SRVENV_PATH", bin_},
                {"INSTALL_ROOT", root_},
                {"INSTANCE_ROOT", root_},
                {"JAVA_HOME", ""},
                {"PERL_HOME", root_ + "/bin/https/perl"}});
  }

  // started_ collects every pid that pidOf saw and that the tests added, so no daemon script
  // outlives a test, even one that failed midway.
  void TearDown() override {
    for (pid_t pid : started_)
      if (isAlive(pid)) kill(pid, SIGKILL);
  }

  // Makes the instance directory and its scripts with the assignments the
  // builder passes to mkscript.
  void makeInstance(const std::string& name) {
    const std::string inst = root_ + "/" + name;
    std::filesystem::create_directories(inst + "/logs");
    const std::string misc = kMisc + "/";
    // Each list goes through perl mkscript, so a template token without an assignment fails the
    // instance setup here.
    const std::vector<std::vector<std::string>> commands = {
        {"SERVER_ROOT=" + root_, "PRODUCT_BIN=lanternd-wdog", "INSTANCE_ROOT=" + root_, "INSTANCE_NAME=" + name,
         "JAVA_RUNTIME_LIBPATH=${JAVA_HOME}/jre/lib/i386/server:${JAVA_HOME}/jre/lib/i386:"
         "${JAVA_HOME}/jre/lib/i386/native_threads",
         "BIN_SUBDIR=bin/https/bin", "LIB_SUBDIR=bin/https/lib", misc + "start", inst + "/start"},
        {"INSTANCE_DIR=" + inst, misc + "stop", inst + "/stop"},
        {"INSTANCE_DIR=" + inst, misc + "restart", inst + "/restart"},
        {"SERVER_ROOT=" + root_, "INSTANCE_DIR=" + inst, "BIN_SUBDIR=bin/https/bin", misc + "rotate",
         inst + "/rotate"},
    };
    // args is taken by value, so the insert leaves commands unchanged.
    for (std::vector<std::string> args : commands) {
      args.insert(args.begin(), {"perl", kMisc + "/mkscript"});
      ProductRun made = run(args, dir_.path());
      ASSERT_EQ(0, made.status) << made.err;
    }
    // reconfig is expanded by the test's own expand rather than mkscript, and gets mode 0755 from
    // expandFile's default.
    expandFile(kMisc + "/reconfig.template", inst + "/reconfig",
               {{"SRVENV_PATH", bin_}, {"WS_INSTANCENAME", name}});
  }

  // Runs one script of the current instance_ with no arguments; standard input is the given text,
  // or /dev/null when empty.
  ProductRun script(const std::string& name, const TokenValues& env = {}, const std::string& input = "") {
    return run({root_ + "/" + instance_ + "/" + name}, dir_.path(), env, input);
  }

  // The pid in the instance's pid file, or -1; remembered for the clean-up.
  pid_t pidOf(const std::string& instance) {
    const std::string path = root_ + "/" + instance + "/logs/pid";
    if (!std::filesystem::exists(path)) return -1;
    // atoi gives 0 for text that is not a number, so an empty or garbled pid file also yields -1.
    pid_t pid = std::atoi(readFile(path).c_str());
    if (pid > 0) started_.insert(pid);
    return pid > 0 ? pid : -1;
  }
  pid_t pid() { return pidOf(instance_); }

  TempDir dir_;
  std::string root_;
  std::string bin_;
  std::string instance_ = "https-test";
  std::set<pid_t> started_;
};

TEST_F(ProductControlScriptsTest, StartRunsTheDaemonOnceAndStopEndsIt) {
  makeInstance(instance_);
  const std::string inst = root_ + "/" + instance_;
  // /opt/j must replace ${JAVA_HOME} in the library path the daemon receives.
  ProductRun started = script("start", {{"JAVA_HOME", "/opt/j"}});
  ASSERT_EQ(0, started.status) << started.err;
  pid_t daemon = pid();
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(isAlive(daemon));
  // The daemon script writes daemon.libpath after daemon.args, so a complete libpath line means
  // the args file is complete too.
  EXPECT_TRUE(waitForText(bin_ + "/daemon.libpath", "\n"));
  EXPECT_EQ("-d\n" + inst + "/config\n-l\n" + inst + "/logs/errors\n-r\n4\n", readFile(bin_ + "/daemon.args"));
  // bin/https/lib comes first, then the three JAVA_RUNTIME_LIBPATH entries with ${JAVA_HOME}
  // expanded.
  EXPECT_EQ(root_ + "/bin/https/lib:/opt/j/jre/lib/i386/server:/opt/j/jre/lib/i386:/opt/j/jre/lib/i386/native_threads\n",
            readFile(bin_ + "/daemon.libpath"));

  // A second start must report the running server and leave its pid file as it was.
  ProductRun again = script("start");
  EXPECT_EQ(0, again.status);
  EXPECT_NE(std::string::npos, again.out.find("already running"));
  EXPECT_EQ(daemon, pid());

  ProductRun stopped = script("stop");
  EXPECT_EQ(0, stopped.status) << stopped.err;
  // stop returns only once the process has ended, so this is checked at once, without polling.
  EXPECT_FALSE(isAlive(daemon));
  EXPECT_FALSE(fileExists(inst + "/logs/pid"));
}

// startall runs start once per instance, so a plain start runs no program
// but the daemon: with nothing to be found on PATH it starts the server all
// the same, and a refused start is still reported.
TEST_F(ProductControlScriptsTest, StartRunsNoProgramButTheDaemon) {
  makeInstance(instance_);
  const std::string empty = dir_ / "empty-path";
  std::filesystem::create_directories(empty);
  // PATH names an empty directory, so start can run only shell builtins and programs it names by
  // path.
  ProductRun started = script("start", {{"PATH", empty}});
  ASSERT_EQ(0, started.status) << started.err;
  EXPECT_EQ("", started.err);
  pid_t daemon = pid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(instance_ + " started (pid " + std::to_string(daemon) + ")\n", started.out);
  EXPECT_TRUE(isAlive(daemon));
  EXPECT_EQ(0, script("stop").status);
  EXPECT_FALSE(isAlive(daemon));

  // A daemon that exits, and one that closes its pipe unready and stays:
  // the second is ended, and waiting for it needs no program either.
  for (const char* how : {"STUB_FAIL", "STUB_SILENT"}) {
    SCOPED_TRACE(how);
    ProductRun failed = script("start", {{"PATH", empty}, {how, "1"}});
    EXPECT_EQ(1, failed.status);
    EXPECT_EQ("start: " + instance_ + " did not start; see " + root_ + "/" + instance_ + "/logs/errors\n",
              failed.err);
    // Every daemon script writes daemon.pid before it looks at STUB_FAIL, so the file names this
    // attempt's process even when it exits at once.
    const pid_t stub = std::atoi(readFile(bin_ + "/daemon.pid").c_str());
    ASSERT_GT(stub, 0);
    started_.insert(stub);
    EXPECT_FALSE(isAlive(stub));
  }
}

TEST_F(ProductControlScriptsTest, RestartChecksTheConfigurationThenReplacesTheDaemon) {
  makeInstance(instance_);
  ASSERT_EQ(0, script("start").status);
  pid_t first = pid();
  ProductRun restarted = script("restart", {}, "token-pw\n");
  ASSERT_EQ(0, restarted.status) << restarted.err;
  pid_t second = pid();
  // A new pid shows the daemon was replaced, not just signalled.
  EXPECT_NE(first, second);
  EXPECT_FALSE(isAlive(first));
  EXPECT_TRUE(isAlive(second));
  // The check is run for this instance under this server root.
  EXPECT_EQ("--root\n" + root_ + "\ncheck\n" + instance_ + "\n", readFile(bin_ + "/larkinctl.args"));
  // The check reads nothing of what start hands on to the daemon.
  EXPECT_EQ("", readFile(bin_ + "/larkinctl.stdin"));
  EXPECT_EQ("token-pw\n", readFile(bin_ + "/daemon.stdin"));
  EXPECT_EQ(0, script("stop").status);
}

TEST_F(ProductControlScriptsTest, AFailedCheckLeavesTheRunningServerAlone) {
  makeInstance(instance_);
  ASSERT_EQ(0, script("start").status);
  pid_t daemon = pid();
  ASSERT_TRUE(waitForText(bin_ + "/daemon.libpath", "\n"));  // its traps are set
  // The daemon script prints this text on larkinctl's standard output. The expected standard error
  // shows that restart and reconfig pass it on before their own line.
  const std::string problem = instance_ + ": config/server.xml: port [70000] is not a number from 1 to 65535";
  const struct {
    const char* script;
    bool hasLarkinctl;
    std::string message;  // the end of standard error
  } rows[] = {
      {"restart", true, problem + "\nrestart: the configuration of " + instance_ + " has problems; " + instance_ +
                            " is left as it is\n"},
      {"reconfig", true, problem + "\nreconfig: the configuration of " + instance_ + " has problems; " +
                             instance_ + " is left as it is\n"},
      {"restart", false, "restart: cannot run " + bin_ + "/larkinctl to check the configuration; " + instance_ +
                             " is left as it is\n"},
      {"reconfig", false, "reconfig: cannot run " + bin_ + "/larkinctl to check the configuration; " + instance_ +
                              " is left as it is\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.script) + (row.hasLarkinctl ? "" : " without larkinctl"));
    // Mode 0644 leaves larkinctl in place but not executable, which is what the rows without
    // larkinctl mean.
    ASSERT_EQ(0, chmod((bin_ + "/larkinctl").c_str(), row.hasLarkinctl ? 0755 : 0644));
    ProductRun result = script(row.script, {{"STUB_PROBLEM", problem}});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(row.message, result.err);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(daemon, pid());
    EXPECT_TRUE(isAlive(daemon));
  }
  usleep(200 * 1000);  // a signal, had one been sent, would be recorded by now
  // daemon.signals is written only by the USR1 and HUP traps, so its absence means neither was
  // sent; a TERM would fail the isAlive check instead.
  EXPECT_FALSE(fileExists(bin_ + "/daemon.signals"));
  EXPECT_EQ(0, script("stop").status);
}

// An argument the scripts do not know does nothing but explain them, and
// so does --help: neither stops, starts nor signals the server.
TEST_F(ProductControlScriptsTest, ScriptsRefuseUnknownArgumentsAndExplainThemselves) {
  makeInstance(instance_);
  const struct {
    const char* argument;
    int status;
    const char* out;  // what standard output starts with, "{S}" the script
    const char* err;  // the whole standard error
  } rows[] = {
      {"--frobnicate", 2, "", "{S}: unknown option --frobnicate\nusage: {S} [--help]\n"},
      {"-x", 2, "", "{S}: unknown option -x\nusage: {S} [--help]\n"},
      {"https-other", 2, "", "{S}: unexpected argument https-other\nusage: {S} [--help]\n"},
      {"--help", 0, "usage: {S} [--help]\n", ""},
      {"-h", 0, "usage: {S} [--help]\n", ""},
  };
  // Replaces every {S}, as each usage line names the script twice.
  const auto named = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find("{S}")) != std::string::npos;) text.replace(at, 3, name);
    return text;
  };
  // The same rows run first with no server and then with one running, so neither state lets a
  // script act on an unknown argument.
  for (bool isRunning : {false, true}) {
    if (isRunning) {
      ASSERT_EQ(0, script("start").status);
      ASSERT_TRUE(waitForText(bin_ + "/daemon.libpath", "\n"));  // its traps are set
    }
    pid_t daemon = pid();
    // daemon.pid is removed so that a daemon started by any row would show at the end.
    std::filesystem::remove(bin_ + "/daemon.pid");
    for (const char* name : {"start", "stop", "restart", "rotate", "reconfig"}) {
      for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name) + " " + row.argument + (isRunning ? " (running)" : " (stopped)"));
        ProductRun result = run({root_ + "/" + instance_ + "/" + name, row.argument}, dir_.path());
        EXPECT_EQ(row.status, result.status);
        EXPECT_TRUE(result.out.starts_with(named(row.out, name))) << result.out;
        // Errors must print nothing on standard output, and help must print more than the usage
        // line.
        EXPECT_EQ(row.status == 0, result.out.size() > std::string(named(row.out, name)).size()) << result.out;
        EXPECT_EQ(named(row.err, name), result.err);
        // While stopped pid() is -1 before and after every row; while running the pid file must
        // keep the same pid.
        EXPECT_EQ(daemon, pid());
        EXPECT_EQ(isRunning, isAlive(daemon));
      }
    }
    usleep(200 * 1000);  // a signal, had one been sent, would be recorded by now
    EXPECT_FALSE(fileExists(bin_ + "/daemon.pid")) << "a daemon was started";
    EXPECT_FALSE(fileExists(bin_ + "/daemon.signals"));
    EXPECT_FALSE(fileExists(bin_ + "/larkinctl.args")) << "nothing is checked either";
  }
  EXPECT_EQ(0, script("stop").status);
}

TEST_F(ProductControlScriptsTest, RotateAndReconfigSignalTheDaemon) {
  makeInstance(instance_);
  ASSERT_EQ(0, script("start").status);
  ASSERT_TRUE(waitForText(bin_ + "/daemon.libpath", "\n"));  // its traps are set
  ProductRun rotated = script("rotate");
  EXPECT_EQ(0, rotated.status) << rotated.err;
  EXPECT_TRUE(waitForText(bin_ + "/daemon.signals", "rotate\n"));
  ProductRun reconfigured = script("reconfig");
  EXPECT_EQ(0, reconfigured.status) << reconfigured.err;
  EXPECT_TRUE(waitForText(bin_ + "/daemon.signals", "reconfig\n"));
  // The traps kill only the sleep and the loop goes on, so the daemon outlives both signals.
  EXPECT_TRUE(isAlive(pid()));
  EXPECT_EQ(0, script("stop").status);
}

TEST_F(ProductControlScriptsTest, ScriptsReportAServerThatIsNotRunning) {
  makeInstance(instance_);
  const struct {
    const char* script;
    int status;
  } rows[] = {{"stop", 0}, {"rotate", 1}, {"reconfig", 1}};
  // stop succeeds on a stopped server, while rotate and reconfig fail. The phrase may be on either
  // stream, so both are searched.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    ProductRun result = script(row.script);
    EXPECT_EQ(row.status, result.status);
    EXPECT_NE(std::string::npos, (result.out + result.err).find("not running"));
  }
}

TEST_F(ProductControlScriptsTest, AStalePidFileNeverSignalsAnotherProcess) {
  makeInstance(instance_);
  // A live process that is not the instance's server, forked by the test itself.
  pid_t other = fork();
  if (other == 0) {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  const std::string pidFile = root_ + "/" + instance_ + "/logs/pid";
  for (const char* name : {"rotate", "reconfig", "stop"}) {
    SCOPED_TRACE(name);
    // Rewritten before each script, so every script sees it whatever the one before did with the
    // file.
    writeFile(pidFile, std::to_string(other) + "\n");
    ProductRun result = script(name);
    EXPECT_NE(std::string::npos, (result.out + result.err).find("stale")) << result.out << result.err;
    EXPECT_TRUE(isAlive(other));
  }
  EXPECT_TRUE(fileExists(pidFile)) << "stop leaves a stale pid file alone";
  // The sleep is this process's child, so it is killed and reaped here.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST_F(ProductControlScriptsTest, StartRefusesAMissingDaemonAndWritesNoPidFileItself) {
  makeInstance(instance_);
  const std::string pidFile = root_ + "/" + instance_ + "/logs/pid";
  // logs/pid is a link to a path that does not exist, so a start that wrote its pid file through
  // the link would create dir_/elsewhere.
  ASSERT_EQ(0, symlink((dir_ / "elsewhere").c_str(), pidFile.c_str()));
  ASSERT_EQ(0, unlink((bin_ + "/lanternd-wdog").c_str()));
  ProductRun missing = script("start");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("cannot run " + bin_ + "/lanternd-wdog")) << missing.err;
  EXPECT_FALSE(fileExists(dir_ / "elsewhere"));
  // A start that cannot run the daemon must not create the errors log either.
  EXPECT_FALSE(fileExists(root_ + "/" + instance_ + "/logs/errors"));
}

TEST_F(ProductControlScriptsTest, StartHandsItsStandardInputToTheDaemonOnly) {
  makeInstance(instance_);
  // Two lines, one holding blanks, must reach the daemon's standard input byte for byte.
  ProductRun started = script("start", {}, "token-pw-1\ntoken pw 2\n");
  ASSERT_EQ(0, started.status) << started.err;
  EXPECT_EQ("token-pw-1\ntoken pw 2\n", readFile(bin_ + "/daemon.stdin"));
  const std::string inst = root_ + "/" + instance_;
  EXPECT_EQ("-d\n" + inst + "/config\n-l\n" + inst + "/logs/errors\n-r\n4\n", readFile(bin_ + "/daemon.args"));
  // The password must appear neither in the running daemon's environment, read from /proc, nor in
  // start's output.
  std::ifstream environ("/proc/" + std::to_string(pid()) + "/environ");
  std::string environment((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, environment.find("token-pw-1"));
  EXPECT_EQ(std::string::npos, started.out.find("token-pw-1"));
  EXPECT_EQ(0, script("stop").status);
}

TEST_F(ProductControlScriptsTest, StartReportsADaemonThatDoesNotComeUp) {
  makeInstance(instance_);
  const std::string inst = root_ + "/" + instance_;
  const std::string message = "start: " + instance_ + " did not start; see " + inst + "/logs/errors\n";
  const struct {
    const char* setting;
    const char* logged;  // in the errors log
  } rows[] = {{"STUB_FAIL", "stub: cannot start\n"}, {"STUB_HANG", ""}};
  // With STUB_FAIL the daemon script exits after logging a line. With STUB_HANG it keeps running
  // without ever reporting ready, so start must end it. In both cases start must leave no pid file
  // behind.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    // The log is removed per row so that its content comes from this attempt alone, since the
    // daemon script appends to it.
    std::filesystem::remove(inst + "/logs/errors");
    ProductRun started = script("start", {{row.setting, "1"}});
    pid_t daemon = std::atoi(readFile(bin_ + "/daemon.pid").c_str());
    started_.insert(daemon);
    EXPECT_EQ(1, started.status);
    EXPECT_EQ(message, started.err);
    EXPECT_EQ("", started.out);
    EXPECT_FALSE(isAlive(daemon));
    EXPECT_FALSE(fileExists(inst + "/logs/pid"));
    EXPECT_EQ(row.logged, readFile(inst + "/logs/errors"));
  }
  // After both failures a plain start still works, so nothing left by them blocks it.
  ProductRun started = script("start");
  EXPECT_EQ(0, started.status) << started.err;
  EXPECT_EQ(0, script("stop").status);
}

// FIFOs where the scripts might read: the configuration and the pid file.
TEST_F(ProductControlScriptsTest, FifosUnderConfigOrLogsHoldNoScriptUp) {
  makeInstance(instance_);
  const std::string inst = root_ + "/" + instance_;
  std::filesystem::create_directories(inst + "/config");
  // A FIFO at config/tessel.conf: a script that opened it for reading would wait for a writer.
  ASSERT_EQ(0, mkfifo((inst + "/config/tessel.conf").c_str(), 0644));
  const std::string pidFile = inst + "/logs/pid";
  for (const char* name : {"stop", "rotate", "reconfig"}) {
    SCOPED_TRACE(name);
    // A new FIFO at logs/pid each round; stopServer and the other scripts must report it as not
    // running.
    ASSERT_EQ(0, mkfifo(pidFile.c_str(), 0644));
    auto began = std::chrono::steady_clock::now();
    ProductRun result = script(name);
    // run has no timeout of its own, so a script held up by a FIFO would not return within these 5
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_NE(std::string::npos, (result.out + result.err).find("not running")) << result.out << result.err;
    ASSERT_EQ(0, unlink(pidFile.c_str()));
  }
  // start must not block on a FIFO pid file either; the daemon script's mv -f then replaces it
  // with the real pid file.
  ASSERT_EQ(0, mkfifo(pidFile.c_str(), 0644));
  auto began = std::chrono::steady_clock::now();
  ProductRun started = script("start");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_EQ(0, started.status) << started.err;
  pid_t daemon = pid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(instance_ + " started (pid " + std::to_string(daemon) + ")\n", started.out);
  EXPECT_EQ(0, script("stop").status);
  EXPECT_FALSE(isAlive(daemon));
}

TEST_F(ProductControlScriptsTest, StopByAnAccountWithoutRightsFails) {
  if (!isRoot()) GTEST_SKIP() << "needs root to run the server as another account";
  makeInstance(instance_);
  ASSERT_EQ(0, script("start").status);
  pid_t daemon = pid();
  TempDir scratch;
  // run must create its .run files in scratch while running as nobody.
  ASSERT_EQ(0, chmod(scratch.path().c_str(), 0777));
  const std::string stop = root_ + "/" + instance_ + "/stop";
  // As nobody, stop must fail with status 1 and leave the daemon started by root running.
  EXPECT_EQ(1, runAsUser("nobody", [&] { return run({stop}, scratch.path()).status; }));
  EXPECT_TRUE(isAlive(daemon));
  EXPECT_EQ(daemon, pid());
  EXPECT_EQ(0, script("stop").status);
}

TEST_F(ProductControlScriptsTest, BootScriptsStartStopAndReportTheAdministrationServer) {
  for (const char* distribution : {"Redhat", "SuSE"}) {
    SCOPED_TRACE(distribution);
    // The boot script is rewritten at the same path for each distribution.
    const std::string boot = dir_ / "webserver01";
    expandFile(kMisc + "/startOnBoot-Linux-" + distribution, boot, {{"INSTANCE_ROOT", root_}});
    // The statuses follow the LSB init-script codes: 5 before any administration server exists, 3
    // from status when it is stopped, and 2 for an unknown action such as reload.
    EXPECT_EQ(5, run({boot, "start"}, dir_.path()).status) << "no administration server yet";

    makeInstance("https-admserv");
    const struct {
      const char* action;
      int status;
      const char* output;
    } rows[] = {{"status", 3, "stopped"}, {"start", 0, "started"},      {"status", 0, "running"},
                {"restart", 0, "started"}, {"stop", 0, "stopped"},      {"status", 3, "stopped"},
                {"reload", 2, "usage: "}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.action);
      ProductRun result = run({boot, row.action}, dir_.path());
      EXPECT_EQ(row.status, result.status) << result.err;
      EXPECT_NE(std::string::npos, (result.out + result.err).find(row.output)) << result.out << result.err;
      // pidOf after every step records any daemon the boot script started, so TearDown can kill it
      // if a later step fails.
      pidOf("https-admserv");
    }
    // The instance is removed so that the next distribution again starts without an administration
    // server.
    std::filesystem::remove_all(root_ + "/https-admserv");
  }
}

// A Java installation whose java records its arguments, and the tool jars.
class ProductToolWrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks and both quote kinds in root_, and a blank in javaHome_, must survive the wrappers'
    // quoting.
    root_ = dir_ / "it's \"the\" root";
    javaHome_ = dir_ / "java home";
    std::filesystem::create_directories(root_ + "/bin/https/jar");
    std::filesystem::create_directories(javaHome_ + "/bin");
    // The java script there only writes its arguments, one per line, to java.args beside itself.
    writeFile(javaHome_ + "/bin/java", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/java.args\"\n");
    ASSERT_EQ(0, chmod((javaHome_ + "/bin/java").c_str(), 0755));
    // The jars are empty, since only their paths reach java's arguments.
    writeFile(root_ + "/bin/https/jar/lantern-tools.jar", "");
    writeFile(root_ + "/bin/https/jar/dizudere.jar", "");
  }

  TokenValues values(const std::string& javaHome) {
    return {{"SRVENV_PATH", root_ + "/bin/https/bin"},
            {"INSTALL_ROOT", root_},
            {"INSTANCE_ROOT", root_ + "/$instances"},
            {"JAVA_HOME", javaHome},
            {"PERL_HOME", root_ + "/bin/https/perl"}};
  }

  TempDir dir_;
  std::string root_;
  std::string javaHome_;
};

TEST_F(ProductToolWrappersTest, SrvenvSetsTheInstalledEnvironment) {
  // 0644, because srvenv is sourced by sh rather than executed.
  expandFile(kMisc + "/srvenv.template", dir_ / "srvenv", values(javaHome_), 0644);
  // The path is passed as $1, so its blanks and quotes need no quoting inside the -c text. The
  // case checks that PATH begins with SRVENV_PATH and then PERL_HOME.
  ProductRun result = run({"sh", "-c",
                          ". \"$1\"; printf '%s\\n' \"$INSTALL_ROOT\" \"$INSTANCE_ROOT\" \"$JAVA_HOME\" \"$PERL_HOME\";"
                          " case $PATH in \"$SRVENV_PATH:$PERL_HOME:\"*) echo path;; esac",
                          "sh", dir_ / "srvenv"},
                         dir_.path());
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ(root_ + "\n" + root_ + "/$instances\n" + javaHome_ + "\n" + root_ + "/bin/https/perl\npath\n",
            result.out);
}

TEST_F(ProductToolWrappersTest, JavaToolsRunTheirClassWithTheArguments) {
  const struct {
    const char* tool;
    const char* jar;
    const char* mainClass;
  } rows[] = {{"pagec", "lantern-tools.jar", "lantern.tools.PageCompiler"},
              {"appdeploy", "lantern-tools.jar", "lantern.tools.AppDeploy"},
              {"srvadmin", "lantern-tools.jar", "lantern.tools.ServerAdmin"},
              {"idxadmin", "dizudere.jar", "dizudere.IndexAdmin"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    const std::string wrapper = dir_ / row.tool;
    expandFile(kMisc + "/" + row.tool + ".template", wrapper, values(javaHome_));
    // "a b" must stay one argument, which java.args shows as one line.
    ProductRun result = run({wrapper, "a b", "-c"}, dir_.path());
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("-classpath\n" + root_ + "/bin/https/jar/" + row.jar + "\n" + row.mainClass + "\na b\n-c\n",
              readFile(javaHome_ + "/bin/java.args"));

    // Expanded again with an empty JAVA_HOME and run with JAVA_HOME removed from the environment,
    // so no Java runtime can be found.
    expandFile(kMisc + "/" + row.tool + ".template", wrapper, values(""));
    ProductRun noJava = run({"env", "-u", "JAVA_HOME", wrapper}, dir_.path());
    EXPECT_EQ(1, noJava.status);
    EXPECT_NE(std::string::npos, noJava.err.find(std::string(row.tool) + ": no Java runtime")) << noJava.err;
  }
}

// The product's perl scripts that the builder runs after an installation,
// on a server root whose misc directory is the product's.
class ProductPostInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "setup");
    std::filesystem::create_directories(dir_ / "bin/https/install");
    std::filesystem::create_directory_symlink(kMisc, dir_ / "bin/https/install/misc");
    // Created out of order, so the sorted listings below show that mkindex sorts.
    // https-notaninstance has no config directory and is left out of them.
    for (const char* inst : {"https-admserv", "https-b", "https-a"})
      std::filesystem::create_directories(dir_ / inst + "/config");
    std::filesystem::create_directories(dir_ / "https-notaninstance");
  }
  ProductRun perl(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"perl", kProduct + "/bin/" + script});
    return run(args, dir_.path());
  }
  TempDir dir_;
};

TEST_F(ProductPostInstallTest, MkindexListsTheInstances) {
  // -a lists every instance and -s leaves out https-admserv; an unknown option gives 2 and an
  // absent root gives 1.
  EXPECT_EQ(0, perl("mkindex", {"-a", dir_.path()}).status);
  EXPECT_EQ("https-a\nhttps-admserv\nhttps-b\n", readFile(dir_ / "setup/index.all"));
  EXPECT_EQ(0, perl("mkindex", {"-s", dir_.path()}).status);
  EXPECT_EQ("https-a\nhttps-b\n", readFile(dir_ / "setup/index.servers"));
  EXPECT_EQ(2, perl("mkindex", {"-x", dir_.path()}).status);
  EXPECT_EQ(1, perl("mkindex", {"-a", dir_ / "absent"}).status);
}

TEST_F(ProductPostInstallTest, ConfupgradeReportsEachInstance) {
  // Each instance gets the same four configuration files, all empty.
  for (const char* inst : {"https-a", "https-admserv", "https-b"})
    for (const char* file : {"tessel.conf", "obj.conf", "server.xml", "mime.types"})
      writeFile(dir_ / inst + "/config/" + file, "");
  std::filesystem::remove_all(dir_ / "https-notaninstance");
  ProductRun current = perl("confupgrade", {"-r", dir_.path()});
  EXPECT_EQ(0, current.status);
  EXPECT_EQ("https-a: configuration is current\nhttps-admserv: configuration is current\n"
            "https-b: configuration is current\n",
            current.out);
  std::filesystem::remove(dir_ / "https-b/config/server.xml");
  ProductRun incomplete = perl("confupgrade", {"-r", dir_.path()});
  EXPECT_EQ(1, incomplete.status);
  EXPECT_NE(std::string::npos, incomplete.out.find("https-b: missing config/server.xml\n")) << incomplete.out;
  // Without -r the root given as a plain argument is refused with status 2.
  EXPECT_EQ(2, perl("confupgrade", {dir_.path()}).status);
}

TEST_F(ProductPostInstallTest, LanginstallChecksTheLanguagesDocuments) {
  const struct {
    std::string language;
    int status;
  } rows[] = {{"fr", 0}, {"en", 0}, {"de", 1}, {"../x", 2}};
  // fr and en are accepted, de gives 1, and a path-like name gives 2, as does a missing -d below.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    EXPECT_EQ(row.status, perl("langinstall", {"-r", dir_.path(), "-d", row.language}).status);
  }
  EXPECT_EQ(2, perl("langinstall", {"-r", dir_.path()}).status);
}
