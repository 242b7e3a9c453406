/*
 * Checks docListEntries() on raw list text, and populateDocRoot() and writeToolWrappers() against
 * a throwaway server root that each fixture's SetUp builds. DocRootTest lays out a templates
 * directory with an English and a French docs.lst and their documents. Each test then changes the
 * parameters, or plants files, links or FIFOs in the document root, before calling
 * populateDocRoot() and checking the entries, bytes, modes and owners that result. Three tests
 * assert that geteuid() is 0, so they fail rather than skip without root. ToolWrapperTest writes
 * one template per tool that repeats every token, so each expanded wrapper shows which values went
 * in and which token stays literal.
 */
#include "builder/writers/doc_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "builder/instance_params.h"
#include "builder/util.h"
#include "tests/testutil.h"

namespace {

// Owner uid of `path` as stat() sees it, following a final link; a failed stat() fails the current
// test.
uid_t ownerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Looks up the uid of a named account; a missing account fails the test and yields 0, so the owner
// checks then compare against root.
uid_t uidOf(const char* user) {
  const struct passwd* pw = getpwnam(user);
  EXPECT_NE(pw, nullptr) << user;
  return pw == nullptr ? 0 : pw->pw_uid;
}

// Entries joined with '|' so a whole list compares at once.
std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  // The separator is decided by whether `text` is still empty, so an empty entry at the front adds
  // no separator: {"", "x"} joins to "x", and an empty list joins to "".
  for (const std::string& entry : entries) text += (text.empty() ? "" : "|") + entry;
  return text;
}

// The rows cover a list with no final line feed, a carriage return kept inside an entry, a line of
// one space kept as an entry, a '#' that is not the first byte, and a 3000-byte line kept whole.
TEST(DocList, EntriesSkipCommentsAndEmptyLinesOnly) {
  struct Row {
    std::string text, expected;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"index.html\n", "index.html"},
      {"index.html", "index.html"},
      {"# comment\n\nindex.html\n\n#robots.txt\nimages/logo.gif\n", "index.html|images/logo.gif"},
      {"#\n \n #not a comment\n", " | #not a comment"},
      {"a.html\r\nb.html\n", "a.html\r|b.html"},
      {"\n\n\n", ""},
      {std::string(3000, 'x') + "\nshort\n", std::string(3000, 'x') + "|short"},
  };
  for (const Row& row : rows) {
    // Only the first 60 bytes go into the trace, so the 3000-byte row stays readable.
    SCOPED_TRACE(row.text.substr(0, 60));
    EXPECT_EQ(joined(docListEntries(row.text)), row.expected);
  }
}

// A server root whose templates directory holds docs.lst and two documents,
// with a French variant, and an HTTP instance whose document root is not
// made yet.
class DocRootTest : public ::testing::Test {
 protected:
  // umask 022 makes the expected 0755 directories and 0644 files independent of the runner's
  // umask, and the root is opened to 0755 so that other accounts can walk through it in the tests
  // that switch accounts.
  void SetUp() override {
    ::umask(022);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    p_.serverRoot = root_.path();
    p_.instancesRoot = root_.path();
    p_.serverId = "https-www";
    p_.serverUser = "nobody";
    // The document root is two levels below an empty root, so populateDocRoot() also has to make
    // content and content/www, whose mode and owner the tests check.
    p_.docRoot = root_ / "content/www/docs";
    std::filesystem::create_directories(misc() + "/fr");
    std::filesystem::create_directories(misc() + "/images");
    // skipped.html exists but is listed only behind '#', so it must never be copied;
    // images/logo.gif exists but is not listed by default.
    writeFile(misc() + "/docs.lst", "# defaults\n\nindex.html\n#skipped.html\nrobots.txt\n");
    writeFile(misc() + "/index.html", "english start page\n");
    writeFile(misc() + "/robots.txt", "User-agent: *\n");
    writeFile(misc() + "/images/logo.gif", "GIF89a");
    writeFile(misc() + "/skipped.html", "never copied\n");
    // The French list has no final line feed and does not list robots.txt, so its result is told
    // apart from the English one by its entries alone.
    writeFile(misc() + "/fr/docs.lst", "index.html\nbienvenue.html");
    writeFile(misc() + "/fr/index.html", "page d'accueil\n");
    writeFile(misc() + "/fr/bienvenue.html", "bienvenue\n");
  }

  // Matches the templates directory that populateDocRoot() reads, as the expected error messages
  // naming docs.lst under it show.
  std::string misc() const { return root_ / "bin/https/install/misc"; }
  std::string doc(const std::string& name) const { return p_.docRoot + "/" + name; }
  // Names relative to the document root, sorted so that a directory comes before its contents
  // ("images" before "images/logo.gif"); directory links are listed but not descended into.
  std::vector<std::string> docRootEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(p_.docRoot)) {
      names.push_back(entry.path().lexically_relative(p_.docRoot).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root_;
  InstanceParams p_;
  PosixEnv env_;
};

// Only the two listed, uncommented files appear; the document root and its documents go to nobody,
// while the parent made on the way stays owned by root.
TEST_F(DocRootTest, MissingDocRootIsMadeFilledAndGivenToTheServerUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  ASSERT_EQ(populateDocRoot(env_, p_), "");

  EXPECT_EQ(joined(docRootEntries()), "index.html|robots.txt");
  EXPECT_EQ(readFile(doc("index.html")), "english start page\n");
  EXPECT_EQ(readFile(doc("robots.txt")), "User-agent: *\n");
  EXPECT_EQ(fileMode(doc("index.html")), 0644);
  EXPECT_EQ(fileMode(p_.docRoot), 0755);
  EXPECT_EQ(fileMode(root_ / "content/www"), 0755);
  for (const std::string& path : {p_.docRoot, doc("index.html"), doc("robots.txt")}) {
    EXPECT_EQ(ownerOf(path), uidOf("nobody")) << path;
  }
  EXPECT_EQ(ownerOf(root_ / "content/www"), 0u);
}

// The document root exists and belongs to root, so nothing is handed over; images is made
// beforehand because a copy does not create the directories a listed file sits in.
TEST_F(DocRootTest, ExistingDocRootIsFilledButKeepsItsOwner) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::filesystem::create_directories(doc("images"));
  writeFile(doc("robots.txt"), "old robots, overwritten");
  writeFile(misc() + "/docs.lst", "robots.txt\nindex.html\nimages/logo.gif\n");
  ASSERT_EQ(populateDocRoot(env_, p_), "");
  EXPECT_EQ(joined(docRootEntries()), "images|images/logo.gif|index.html|robots.txt");
  EXPECT_EQ(readFile(doc("robots.txt")), "User-agent: *\n");
  EXPECT_EQ(readFile(doc("images/logo.gif")), "GIF89a");
  EXPECT_EQ(ownerOf(p_.docRoot), 0u);
  EXPECT_EQ(ownerOf(doc("index.html")), 0u);
}

// Each start page alone stops all writing; the document root is rebuilt on every round so that one
// page never leaks into the next, and the owner check passes with or without root.
TEST_F(DocRootTest, StartPageLeavesTheDocRootUntouched) {
  for (const char* page : {"index.jsp", "home.html", "index.html"}) {
    SCOPED_TRACE(page);
    std::filesystem::remove_all(p_.docRoot);
    std::filesystem::create_directories(p_.docRoot);
    writeFile(doc(page), "mine\n");
    ASSERT_EQ(populateDocRoot(env_, p_), "");
    EXPECT_EQ(joined(docRootEntries()), page);
    EXPECT_EQ(readFile(doc(page)), "mine\n");
    EXPECT_EQ(ownerOf(p_.docRoot), geteuid());
  }
}

// "en", an empty language, an absent language and "de" (which has no directory) all fall back to
// the English list; only "fr" switches both the list and the documents.
TEST_F(DocRootTest, LanguageWithItsOwnDirectoryTakesListAndDocumentsFromIt) {
  struct Row {
    std::optional<std::string> language;
    std::string entries, startPage;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "index.html|robots.txt", "english start page\n"},
      {"en", "index.html|robots.txt", "english start page\n"},
      {"", "index.html|robots.txt", "english start page\n"},
      {"de", "index.html|robots.txt", "english start page\n"},
      {"fr", "bienvenue.html|index.html", "page d'accueil\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language.value_or("(absent)"));
    // Removing the whole content tree leaves the document root missing again, so the index.html
    // from the previous round does not count as a start page.
    std::filesystem::remove_all(root_ / "content");
    p_.defaultLanguage = row.language;
    ASSERT_EQ(populateDocRoot(env_, p_), "");
    EXPECT_EQ(joined(docRootEntries()), row.entries);
    EXPECT_EQ(readFile(doc("index.html")), row.startPage);
  }
}

// Handing the temporary root to nobody lets nobody make content/; because the process is not root
// when it writes, serverUser ("daemon") is never applied and everything stays nobody's.
TEST_F(DocRootTest, WithoutRootTheMadeDocRootKeepsTheInstallingOwner) {
  ASSERT_EQ(::chown(root_.path().c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
  p_.serverUser = "daemon";
  // runAsUser() reports the lambda's value as the status, so 0 means populateDocRoot() returned an
  // empty message.
  int status = runAsUser("nobody", [&] { return populateDocRoot(env_, p_).empty() ? 0 : 1; });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(doc("index.html")), "english start page\n");
  EXPECT_EQ(ownerOf(p_.docRoot), uidOf("nobody"));
  EXPECT_EQ(ownerOf(doc("index.html")), uidOf("nobody"));
}

// The failures are run in order: a regular file in the path makes mkdir fail with ENOTDIR, then a
// missing list, a list that is a directory, a missing listed template, and a subdirectory the
// document root lacks.
TEST_F(DocRootTest, FailuresStopWithTheirMessage) {
  writeFile(root_ / "file", "");
  std::string lost = root_ / "file/docs";
  p_.docRoot = lost;
  EXPECT_EQ(populateDocRoot(env_, p_), "mkdir " + lost + " failed (Not a directory)");

  p_.docRoot = root_ / "content/www/docs";
  std::filesystem::remove(misc() + "/docs.lst");
  EXPECT_EQ(populateDocRoot(env_, p_),
            "Cannot open " + misc() + "/docs.lst for reading (No such file or directory)");

  std::filesystem::create_directory(misc() + "/docs.lst");
  // Opening a directory for reading succeeds, so the failure comes from the read, with EISDIR.
  EXPECT_EQ(populateDocRoot(env_, p_),
            "Cannot read from file " + misc() + "/docs.lst (Is a directory)");
  std::filesystem::remove(misc() + "/docs.lst");

  writeFile(misc() + "/docs.lst", "robots.txt\nmissing.html\nindex.html\n");
  EXPECT_EQ(populateDocRoot(env_, p_),
            "Cannot open " + misc() + "/missing.html for reading (No such file or directory)");
  // robots.txt, listed before missing.html, was copied and stays; index.html after it is never
  // reached.
  EXPECT_EQ(joined(docRootEntries()), "robots.txt");

  // The document root is reset so that the robots.txt left from the previous step is gone; then
  // index.html copies and images/logo.gif fails because images does not exist.
  std::filesystem::remove_all(p_.docRoot);
  std::filesystem::create_directories(p_.docRoot);
  writeFile(misc() + "/docs.lst", "index.html\nimages/logo.gif\n");
  EXPECT_EQ(populateDocRoot(env_, p_),
            "Cannot open file " + doc("images/logo.gif") +
                " for writing (No such file or directory)");
  EXPECT_EQ(joined(docRootEntries()), "index.html");
}

// Each row plants one link and expects the copy that meets it to fail, while copies listed earlier
// stay; afterwards no link target has been changed or created.
TEST_F(DocRootTest, LinksInAnExistingDocRootAreRefusedNotFollowed) {
  writeFile(root_ / "decoy", "precious\n");
  // Mode 0640 makes any chmod through the link show up in fileState(), which the test compares
  // before and after.
  ASSERT_EQ(::chmod((root_ / "decoy").c_str(), 0640), 0);
  const std::string decoy = fileState(root_ / "decoy");
  std::filesystem::create_directories(root_ / "outside");
  writeFile(misc() + "/docs.lst", "robots.txt\nimages/logo.gif\nindex.html\n");
  auto refused = [&](const std::string& entry, const std::string& why) {
    return "Cannot open file " + doc(entry) + " for writing (" + why + ")";
  };
  struct Row {
    std::string link, target, expected, entriesAfter;
  };
  // robots.txt is first in the list, so its refusal leaves images empty; a dangling index.html is
  // not a start page, so robots.txt and the logo are copied before index.html is refused; an
  // images link fails with ENOTDIR after robots.txt.
  const std::vector<Row> rows = {
      {"robots.txt", root_ / "decoy", refused("robots.txt", "Too many levels of symbolic links"),
       "images|robots.txt"},
      // Not a start page, since it leads nowhere: the copy meets it and refuses.
      {"index.html", root_ / "newfile", refused("index.html", "Too many levels of symbolic links"),
       "images|images/logo.gif|index.html|robots.txt"},
      {"images", root_ / "outside", refused("images/logo.gif", "Not a directory"),
       "images|robots.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    std::filesystem::remove_all(p_.docRoot);
    std::filesystem::create_directories(p_.docRoot);
    // images is made in every row except the one where images itself is the link.
    if (row.link != "images") std::filesystem::create_directory(doc("images"));
    ASSERT_EQ(::symlink(row.target.c_str(), doc(row.link).c_str()), 0);
    EXPECT_EQ(populateDocRoot(env_, p_), row.expected);
    EXPECT_EQ(joined(docRootEntries()), row.entriesAfter);
  }
  EXPECT_EQ(fileState(root_ / "decoy"), decoy);
  EXPECT_FALSE(fileExists(root_ / "newfile"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "outside"));
}

// A FIFO with no reader would block a plain open for writing; it is refused with its own message
// instead, and index.html, listed before it, is still copied.
TEST_F(DocRootTest, FifoOrLinkedDocRootIsRefusedWithoutWaitingOrWritingElsewhere) {
  std::filesystem::create_directories(root_ / "outside");
  writeFile(misc() + "/docs.lst", "index.html\nrobots.txt\n");
  std::filesystem::create_directories(p_.docRoot);
  ASSERT_EQ(::mkfifo(doc("robots.txt").c_str(), 0644), 0);
  EXPECT_EQ(populateDocRoot(env_, p_), "Cannot open file " + doc("robots.txt") + " for writing (" +
                                           doc("robots.txt") +
                                           " is a FIFO, not a regular file; not used)");
  EXPECT_EQ(readFile(doc("index.html")), "english start page\n");

  const std::string linked = root_ / "content/linked";
  ASSERT_EQ(::symlink((root_ / "outside").c_str(), linked.c_str()), 0);
  p_.docRoot = linked;
  // When the document root itself is a link, the whole call is refused before anything is written
  // through it.
  EXPECT_EQ(populateDocRoot(env_, p_), linked + " is a symbolic link, not a directory; not used");
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "outside"));
}

// Running as root, a document root that nobody owns is written as nobody:
// the documents belong to nobody, and what nobody planted or may not write
// stops the copy as it would stop nobody.
TEST_F(DocRootTest, ExistingDocRootOfAnotherAccountIsWrittenAsThatAccount) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  const uid_t nobody = uidOf("nobody");
  // Out of nobody's sight: not even its status can be had.
  std::filesystem::create_directories(root_ / "private");
  // Mode 0700 on private keeps nobody from even stat()ing the decoy, so a link to it looks
  // dangling to nobody.
  ASSERT_EQ(::chmod((root_ / "private").c_str(), 0700), 0);
  const std::string decoyPath = root_ / "private/decoy";
  writeFile(decoyPath, "precious\n");
  ASSERT_EQ(::chmod(decoyPath.c_str(), 0600), 0);
  const std::string decoy = fileState(decoyPath);
  // nobody cannot reach the templates; they are read before it writes.
  ASSERT_EQ(::chmod(misc().c_str(), 0700), 0);
  writeFile(misc() + "/docs.lst", "images/logo.gif\nrobots.txt\nindex.html\n");
  auto giveToNobody = [&](const std::string& path) {
    // lchown changes a planted link itself rather than its target; gid -1 leaves the group
    // unchanged.
    ASSERT_EQ(::lchown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0) << path;
  };
  auto refused = [&](const std::string& entry, const std::string& why) {
    return "Cannot open file " + doc(entry) + " for writing (" + why + ")";
  };
  struct Row {
    std::string name;
    std::function<void()> plant;  // in the document root nobody owns
    std::string expected;
  };
  // images/logo.gif is listed first, so in every row it is copied, as nobody and with mode 0644,
  // before any refusal; a root-owned 0644 robots.txt cannot be opened for writing by nobody, which
  // gives EACCES.
  const std::vector<Row> rows = {
      {"nothing planted", [] {}, ""},
      {"link at a document",
       [&] { ASSERT_EQ(::symlink(decoyPath.c_str(), doc("robots.txt").c_str()), 0); },
       refused("robots.txt", "Too many levels of symbolic links")},
      // nobody cannot see the decoy, so this is no start page to it.
      {"link at a start page",
       [&] { ASSERT_EQ(::symlink(decoyPath.c_str(), doc("index.html").c_str()), 0); },
       refused("index.html", "Too many levels of symbolic links")},
      {"FIFO at a document",
       [&] {
         ASSERT_EQ(::mkfifo(doc("robots.txt").c_str(), 0644), 0);
         giveToNobody(doc("robots.txt"));
       },
       refused("robots.txt", doc("robots.txt") + " is a FIFO, not a regular file; not used")},
      {"root's file at a document", [&] { writeFile(doc("robots.txt"), "root's\n"); },
       refused("robots.txt", "Permission denied")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(p_.docRoot);
    std::filesystem::create_directories(doc("images"));
    // Giving the document root and images to nobody is what makes populateDocRoot() write as
    // nobody.
    for (const std::string& path : {p_.docRoot, doc("images")}) giveToNobody(path);
    row.plant();
    ASSERT_EQ(populateDocRoot(env_, p_), row.expected);
    EXPECT_EQ(readFile(doc("images/logo.gif")), "GIF89a");
    EXPECT_EQ(ownerOf(doc("images/logo.gif")), nobody);
    EXPECT_EQ(fileMode(doc("images/logo.gif")), 0644);
    EXPECT_EQ(ownerOf(p_.docRoot), nobody);
  }
  // The last row left root's robots.txt in place, unchanged.
  EXPECT_EQ(readFile(doc("robots.txt")), "root's\n");
  EXPECT_EQ(fileState(decoyPath), decoy);

  // A document nobody has is overwritten in place: it keeps its mode.
  std::filesystem::remove(doc("robots.txt"));
  writeFile(doc("robots.txt"), "old robots\n");
  ASSERT_EQ(::chmod(doc("robots.txt").c_str(), 0600), 0);
  giveToNobody(doc("robots.txt"));
  ASSERT_EQ(populateDocRoot(env_, p_), "");
  EXPECT_EQ(fileState(doc("robots.txt")),
            "600 " + std::to_string(nobody) + ":0 [User-agent: *\n]");
  EXPECT_EQ(ownerOf(doc("index.html")), nobody);
}

// A server root with a one-line template per tool that shows every token.
class ToolWrapperTest : public ::testing::Test {
 protected:
  // instancesRoot is kept apart from serverRoot so that INSTANCE_ROOT and INSTALL_ROOT expand to
  // different text; five templates serve seven wrappers.
  void SetUp() override {
    ::umask(022);
    p_.serverRoot = root_.path();
    p_.instancesRoot = root_ / "instances";
    p_.jdkDir = "/opt/java";
    std::filesystem::create_directories(misc());
    std::filesystem::create_directories(root_ / "bin/https/bin");
    std::filesystem::create_directories(root_ / "bin/https/httpadmin/bin");
    for (const char* name : {"srvenv", "pagec", "appdeploy", "srvadmin", "idxadmin"}) {
      writeFile(misc() + "/" + name + ".template",
                std::string(name) +
                    " %%%SRVENV_PATH%%% %%%INSTALL_ROOT%%% %%%INSTANCE_ROOT%%% "
                    "%%%JAVA_HOME%%% %%%PERL_HOME%%% %%%OTHER%%%\n");
    }
  }

  std::string misc() const { return root_ / "bin/https/install/misc"; }
  // The expected expansion: SRVENV_PATH is <root>/bin/https/bin, INSTALL_ROOT is the root,
  // INSTANCE_ROOT is <root>/instances, JAVA_HOME is jdkDir, PERL_HOME is <root>/bin/https/perl,
  // and the unknown OTHER token is copied as it stands.
  std::string expanded(const std::string& name) const {
    const std::string& r = root_.path();
    return name + " " + r + "/bin/https/bin " + r + " " + r + "/instances /opt/java " + r +
           "/bin/https/perl %%%OTHER%%%\n";
  }

  TempDir root_;
  InstanceParams p_;
  PosixEnv env_;
};

// A pre-existing pagec with mode 0600 ends at 0755, so wrappers get their mode reset, unlike
// documents; the list also fixes the order in which wrappers are written.
TEST_F(ToolWrapperTest, SevenWrappersAreExpandedAndExecutable) {
  writeFile(root_ / "bin/https/bin/pagec", "old pagec\n");
  ::chmod((root_ / "bin/https/bin/pagec").c_str(), 0600);
  ASSERT_EQ(writeToolWrappers(env_, p_), "");
  const std::vector<std::pair<std::string, std::string>> wrappers = {
      {"bin/https/bin/srvenv", "srvenv"},
      {"bin/https/bin/pagec", "pagec"},
      {"bin/https/bin/appdeploy", "appdeploy"},
      {"bin/https/bin/srvadmin", "srvadmin"},
      {"bin/https/httpadmin/bin/appdeploy", "appdeploy"},
      {"bin/https/httpadmin/bin/srvadmin", "srvadmin"},
      {"bin/https/bin/idxadmin", "idxadmin"},
  };
  for (const auto& [target, templateName] : wrappers) {
    SCOPED_TRACE(target);
    EXPECT_EQ(readFile(root_ / target), expanded(templateName));
    EXPECT_EQ(fileMode(root_ / target), 0755);
  }
}

// The target is created empty and executable before its template is opened; the wrappers before it
// are finished and the later ones are never started.
TEST_F(ToolWrapperTest, MissingTemplateStopsWithAnEmptyExecutableTarget) {
  std::filesystem::remove(misc() + "/appdeploy.template");
  std::string target = root_ / "bin/https/bin/appdeploy";
  EXPECT_EQ(writeToolWrappers(env_, p_),
            "Problem creating " + target +
                " : Couldn't open template file for reading: " + misc() + "/appdeploy.template");
  EXPECT_EQ(readFile(root_ / "bin/https/bin/srvenv"), expanded("srvenv"));
  EXPECT_EQ(readFile(root_ / "bin/https/bin/pagec"), expanded("pagec"));
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(fileMode(target), 0755);
  for (const char* later : {"bin/https/bin/srvadmin", "bin/https/httpadmin/bin/appdeploy",
                            "bin/https/httpadmin/bin/srvadmin", "bin/https/bin/idxadmin"}) {
    EXPECT_FALSE(fileExists(root_ / later)) << later;
  }
}

// The srvadmin wrapper in bin, written before the first httpadmin wrapper, is complete, and
// idxadmin, written after it, is absent, which confirms the order.
TEST_F(ToolWrapperTest, MissingAdministrationDirectoryStopsAtItsFirstWrapper) {
  std::filesystem::remove(root_ / "bin/https/httpadmin/bin");
  std::string target = root_ / "bin/https/httpadmin/bin/appdeploy";
  EXPECT_EQ(writeToolWrappers(env_, p_),
            "Problem creating " + target + " : Couldn't open target file for writing: " + target);
  EXPECT_EQ(readFile(root_ / "bin/https/bin/srvadmin"), expanded("srvadmin"));
  EXPECT_FALSE(fileExists(root_ / "bin/https/bin/idxadmin"));
}

// The link at pagec is refused without being followed; srvenv, written before it, is still
// produced.
TEST_F(ToolWrapperTest, LinkAtAWrapperIsRefusedAndItsTargetKeepsModeAndBytes) {
  writeFile(root_ / "decoy", "precious\n");
  ASSERT_EQ(::chmod((root_ / "decoy").c_str(), 0600), 0);
  const std::string decoy = fileState(root_ / "decoy");
  std::string target = root_ / "bin/https/bin/pagec";
  ASSERT_EQ(::symlink((root_ / "decoy").c_str(), target.c_str()), 0);
  EXPECT_EQ(writeToolWrappers(env_, p_),
            "Problem creating " + target + " : Couldn't open target file for writing: " + target);
  EXPECT_EQ(fileState(root_ / "decoy"), decoy);
  EXPECT_EQ(readFile(root_ / "bin/https/bin/srvenv"), expanded("srvenv"));
}

// Line feed, carriage return and NUL are each refused before any file is written; the third row
// builds a six-byte string so that the NUL stays inside it.
TEST_F(ToolWrapperTest, ValueWithALineBreakIsRefusedBeforeAnyWrapper) {
  struct Row {
    std::string jdkDir, instancesRoot, token;
  };
  const std::vector<Row> rows = {
      {"/opt/java\nrm -rf /\n@@VALUE@@", "/srv", "JAVA_HOME"},
      {"/opt/java\r", "/srv", "JAVA_HOME"},
      {"/opt/java", std::string("/srv\0x", 6), "INSTANCE_ROOT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    p_.jdkDir = row.jdkDir;
    p_.instancesRoot = row.instancesRoot;
    EXPECT_EQ(writeToolWrappers(env_, p_),
              "Cannot create the tool wrappers: the value of " + row.token +
                  " holds a line break or a NUL byte");
    EXPECT_FALSE(fileExists(root_ / "bin/https/bin/srvenv"));
  }
  p_.jdkDir = "/opt/java";
  // A line break in serverRoot is reported under SRVENV_PATH, the first token whose value is built
  // from it.
  p_.serverRoot = root_.path() + "\n";
  EXPECT_EQ(writeToolWrappers(env_, p_),
            "Cannot create the tool wrappers: the value of SRVENV_PATH holds a line break or a "
            "NUL byte");
}

// The shipped environment script takes every value literally, whatever shell
// syntax it holds.
TEST_F(ToolWrapperTest, ShippedEnvironmentScriptKeepsHostileValuesLiteral) {
  // The shipped template is used if it is there and the test is skipped otherwise; the value mixes
  // quotes, a semicolon, $( ), backticks and a token marker.
  const std::string shipped = std::string(PRODUCT_DIR) + "/misc/srvenv.template";
  if (!fileExists(shipped)) GTEST_SKIP() << "no " << shipped;
  ASSERT_EQ(copyFileMode(env_, shipped, misc() + "/srvenv.template", 0644), "");
  const std::string marker = root_ / "injected";
  p_.jdkDir = "/opt/j dk'\"; touch " + marker + "; $(touch " + marker + ") `touch " + marker +
              "` %%%PERL_HOME%%%";
  ASSERT_EQ(writeToolWrappers(env_, p_), "");

  std::string out = root_ / "out";
  std::string script = ". " + shellQuote(root_ / "bin/https/bin/srvenv") +
                       " && printf '%s' \"$JAVA_HOME\" > " + shellQuote(out);
  // The script sources the wrapper in /bin/sh and writes JAVA_HOME unchanged to a file, so
  // matching bytes and no marker file mean no part of the value was run or expanded a second time.
  int status = std::system(("/bin/sh -c " + shellQuote(script)).c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out), p_.jdkDir);
  EXPECT_FALSE(fileExists(marker));
}

}  // namespace
