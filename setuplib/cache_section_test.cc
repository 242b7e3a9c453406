/*
 * Tests of the install-cache reader, writer and tree operations, run against temporary files. The
 * fixture writes a text into one file per test and parses it back, and `written` writes a tree out
 * and returns the resulting text, so reading and writing can be checked on their own or together
 * in round trips. Most tests pair input with the one-line form from describeCacheSection, which
 * compares a whole tree, including its order, in one string. The operation tests build trees in
 * memory through the public calls.
 */
#include "setuplib/cache_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// The round-trip test expects this fixture file to hold exactly two subsections.
const std::string kSample = std::string(FIXTURES_DIR) + "/install_cache/sample.cache";

// Each test gets a fresh TempDir, so files from one test never reach another.
class CacheSectionTest : public ::testing::Test {
 protected:
  // Writes `text` to a file and reads it back as a tree.
  std::unique_ptr<CacheSection> parseText(const std::string& text, int syntax = SYNTAX_FREE) {
    // Every call overwrites the same file, so a later parseText in one test reads only its own
    // text.
    writeFile(path_, text);
    return parseInstallCache(path_.c_str(), syntax);
  }
  std::string parsed(const std::string& text, int syntax = SYNTAX_FREE) {
    return describeCacheSection(*parseText(text, syntax));
  }
  // The tree written by writeInstallCache, as text.
  std::string written(const CacheSection& section) {
    std::string out = dir_ / "written";
    // An empty error text is the library's success answer; a failure is recorded, but the file is
    // still read back.
    EXPECT_EQ("", writeInstallCache(&section, out.c_str()));
    return readFile(out);
  }

  TempDir dir_;
  // dir_ is declared before path_, so it is built first and path_ can be formed from it.
  std::string path_ = dir_ / "install.cache";
};

// A tree with something of every kind, made through the operations.
std::unique_ptr<CacheSection> sampleTree(int syntax) {
  // The five-word stamp reads back as a stamp, "TRUE" makes a true flag because the case is
  // ignored, and WebServer is created with SYNTAX_FREE whatever the root's syntax is.
  auto root = std::make_unique<CacheSection>();
  root->syntax = syntax;
  root->stamp = "Thu Mar 14 09:26:53 2024";
  addValue(root.get(), "ServerRoot", "/opt/server");
  addListItem(root.get(), "Components", "webcore");
  addListItem(root.get(), "Components", "jre");
  addFlag(root.get(), "Secure", "TRUE");
  CacheSection* web = addSection(root.get(), "WebServer");
  addValue(web, "HttpPort", "80");
  addFlag(web, "StartOnBoot", "false");
  return root;
}

}  // namespace

// In free syntax the key ends at the first blank, '=', '?' or ':'; surrounding blanks and a
// trailing CR are dropped, and '?' makes a flag that is true only for "true" in any case, so
// "HttpPort?80" is false. Only a '#' in the first column skips a line, so "  # note" gives key
// "#". Equals and colon syntax split only at their own character, which keeps "a b", "x:y" and
// even "flag?true" as keys.
TEST_F(CacheSectionTest, ReadsKeyLinesInEachSyntax) {
  struct Row {
    int syntax;
    std::string text;
    std::string expected;
  } rows[] = {
      {0, "HttpPort=80\n", "{syntax 0; HttpPort=\"80\"}"},
      {0, "HttpPort = 80\n", "{syntax 0; HttpPort=\"80\"}"},
      {0, "HttpPort 80\n", "{syntax 0; HttpPort=\"80\"}"},
      {0, "HttpPort: 80\n", "{syntax 0; HttpPort=\"80\"}"},
      {0, "\t HttpPort\t=\t80 \t\r\n", "{syntax 0; HttpPort=\"80\"}"},
      {0, "HttpPort?80\n", "{syntax 0; HttpPort?false}"},
      {0, "Secure ? TRUE\n", "{syntax 0; Secure?true}"},
      {0, "key=a=b\n", "{syntax 0; key=\"a=b\"}"},
      {0, "key\n", "{syntax 0; key=\"\"}"},
      {0, "key = \n", "{syntax 0; key=\"\"}"},
      {0, "key==v\n", "{syntax 0; key=\"=v\"}"},
      {0, "k=\"a b\" # c;d\n", "{syntax 0; k=\"\"a b\" # c;d\"}"},
      {0, "  # note\n", "{syntax 0; #=\"note\"}"},
      {0, "# comment\n\n   \t\n;x=1\n", "{syntax 0; ;x=\"1\"}"},
      {0, "=orphan\n: too\n", "{syntax 0}"},
      {0, "caf\xe9 cr\xe8me\n", "{syntax 0; caf\xe9=\"cr\xe8me\"}"},
      {0, "a=1\na=2\n", "{syntax 0; a=\"1\"; a=\"2\"}"},
      {0, "last=no line feed", "{syntax 0; last=\"no line feed\"}"},
      {1, "a b = c d\n", "{syntax 1; a b=\"c d\"}"},
      {1, "x:y=z\n", "{syntax 1; x:y=\"z\"}"},
      {1, "flag?true\n", "{syntax 1; flag?true=\"\"}"},
      {2, "a=b: c\n", "{syntax 2; a=b=\"c\"}"},
      {2, "k ? v\n", "{syntax 2; k ? v=\"\"}"},
      {2, "k : x?y\n", "{syntax 2; k=\"x?y\"}"},
  };
  for (const Row& row : rows) {
    // The trace names the syntax and input of a failing row.
    SCOPED_TRACE("syntax " + std::to_string(row.syntax) + ": " + row.text);
    EXPECT_EQ(row.expected, parsed(row.text, row.syntax));
  }
}

// Any case of "General" returns to the root, and equal names make separate subsections. A name is
// the first token, so "[Web Server]" gives "Web" and four words give "a". The closing ']' is
// sought from the next-to-last character, so "[[Web]]" keeps an inner ']', and "[General]" without
// a line feed keeps its ']' and becomes a subsection. Five words make a stamp; a second stamp in
// the root stops reading, so b=2 is lost.
TEST_F(CacheSectionTest, ReadsHeaders) {
  struct Row {
    std::string text;
    std::string expected;
  } rows[] = {
      {"a=1\n", "{syntax 0; a=\"1\"}"},
      {"[General]\na=1\n", "{syntax 0; a=\"1\"}"},
      {"[S]\n[general]\na=1\n", "{syntax 0; a=\"1\"; [S]{syntax 0}}"},
      {"[WebServer]\n[webserver]\n[ WebServer ]\n",
       "{syntax 0; [WebServer]{syntax 0}; [webserver]{syntax 0}; [WebServer]{syntax 0}}"},
      {"[Web Server]\n", "{syntax 0; [Web]{syntax 0}}"},
      {"[[Web]]\n", "{syntax 0; [Web]]{syntax 0}}"},
      {"[Web]\r\nk = v\r\n", "{syntax 0; [Web]{syntax 0; k=\"v\"}}"},
      {"[A]\n[(Latest-Installation-Date)]\nk=v\n", "{syntax 0; [A]{syntax 0; k=\"v\"}}"},
      {"[]\n[  ]\nk=v\n", "{syntax 0; k=\"v\"}"},
      {"[General]", "{syntax 0; [General]]{syntax 0}}"},
      {"[a b c d]\n", "{syntax 0; [a]{syntax 0}}"},
      {"[\tTab]\n", "{syntax 0; [\tTab]{syntax 0}}"},
      // Without a closing bracket the line feed stays part of the text.
      {"[Web\n", "{syntax 0; [Web\n]{syntax 0}}"},
      {"[1 2 3 4 5\n", "{syntax 0; stamp \"1 2 3 4 5\n\"}"},
      {"[Thu Mar 14 09:26:53 2024]\nk=v\n", "{syntax 0; stamp \"Thu Mar 14 09:26:53 2024\"; k=\"v\"}"},
      {"[A]\n[1 2 3 4 5]\n[B]\n[6 7 8 9 10 11]\n",
       "{syntax 0; [A]{syntax 0; stamp \"1 2 3 4 5\"}; [B]{syntax 0; stamp \"6 7 8 9 10 11\"}}"},
      {"[1 2 3 4 5]\na=1\n[6 7 8 9 10]\nb=2\n", "{syntax 0; stamp \"1 2 3 4 5\"; a=\"1\"}"},
      {"[A]\nx=1\n[B]\ny=2\n[a]\nz=3\n",
       "{syntax 0; [A]{syntax 0; x=\"1\"}; [B]{syntax 0; y=\"2\"}; [a]{syntax 0; z=\"3\"}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.expected, parsed(row.text));
  }
}

// Parsed subsections take the root's syntax, unlike those made by addSection.
TEST_F(CacheSectionTest, SubsectionsTakeTheRootSyntax) {
  EXPECT_EQ("{syntax 1; [S]{syntax 1; a b=\"c\"}}", parsed("[S]\na b=c\n", SYNTAX_EQUALS));
}

TEST_F(CacheSectionTest, NulEndsTheTextOfItsLine) {
  // The explicit length of 23 keeps the embedded NUL bytes, which the const char* constructor
  // would stop at.
  std::string text("a=1\0junk\nb=2\n\0c=3\n[S\0]\n", 23);
  // "junk" is dropped, the line that starts with a NUL gives nothing, and "[S<NUL>]" still names
  // S.
  EXPECT_EQ("{syntax 0; a=\"1\"; b=\"2\"; [S]{syntax 0}}", parsed(text));
}

// A null path, a missing file, a directory and an empty file each give an empty root that keeps
// the requested syntax.
TEST_F(CacheSectionTest, UnreadableSourcesGiveAnEmptyRoot) {
  EXPECT_EQ("{syntax 2}", describeCacheSection(*parseInstallCache(nullptr, SYNTAX_COLON)));
  std::string missing = dir_ / "missing";
  EXPECT_EQ("{syntax 1}", describeCacheSection(*parseInstallCache(missing.c_str(), SYNTAX_EQUALS)));
  EXPECT_EQ("{syntax 0}", describeCacheSection(*parseInstallCache(dir_.path().c_str(), 0)));
  EXPECT_EQ("{syntax 0}", parsed(""));
}

TEST_F(CacheSectionTest, UnreadableFileForAnotherUserGivesAnEmptyRoot) {
  // Only root can switch to nobody; the file is 0600 and the directory 0755, so nobody reaches the
  // file but cannot read it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  writeFile(path_, "a=1\n");
  chmod(path_.c_str(), 0600);
  chmod(dir_.path().c_str(), 0755);
  int status = runAsUser("nobody", [&] {
    // The callback answers 0 when nothing was read, and runAsUser hands that back as the status.
    return parseInstallCache(path_.c_str(), 0)->values.empty() ? 0 : 1;
  });
  EXPECT_EQ(0, status);
}

TEST_F(CacheSectionTest, LongLinesAreReadWhole) {
  std::string value20k(20000, 'v');
  auto root = parseText("k=" + value20k + "\nnext=1\n");
  EXPECT_EQ(value20k, findValue(root.get(), "k"));
  EXPECT_STREQ("1", findValue(root.get(), "next"));

  // A 1 MiB run with no separator is all key; the blank before "tail" ends it.
  std::string megabyte(1 << 20, 'x');
  root = parseText(megabyte + " tail\n");
  ASSERT_EQ(1u, root->values.size());
  EXPECT_EQ(megabyte, root->values[0]->key);
  EXPECT_EQ("tail", root->values[0]->value);

  std::string longName(100000, 'N');
  root = parseText("[" + longName + "]\nk=v\n");
  ASSERT_EQ(1u, root->sections.size());
  EXPECT_EQ(longName, root->sections[0].name);

  // Stamp words have no length limit either.
  std::string longWord(200, 'w');
  // A 200-character first word still counts as one of the five words of a stamp.
  std::string stamp = longWord + " b c d e";
  EXPECT_EQ("{syntax 0; stamp \"" + stamp + "\"}", parsed("[" + stamp + "]\n"));
}

TEST_F(CacheSectionTest, ManyKeysKeepTheirOrder) {
  std::string text;
  const int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // The duplicate stays as a separate entry, so there are kKeys + 1 entries, and findValue, which
  // returns the first match regardless of case, gives "0" for KEY0 and not "again".
  text += "key0=again\n";
  auto root = parseText(text);
  ASSERT_EQ(static_cast<size_t>(kKeys + 1), root->values.size());
  EXPECT_EQ("key99999", root->values[kKeys - 1]->key);
  EXPECT_STREQ("0", findValue(root.get(), "KEY0"));
  EXPECT_STREQ("99999", findValue(root.get(), "key99999"));
}

TEST_F(CacheSectionTest, BinaryInputNeverCrashes) {
  // The fixed seed 7 makes every run feed the same random bytes.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string junk(4096, '\0');
    for (char& c : junk) c = static_cast<char>(random() & 0xff);
    auto root = parseText(junk);
    // Whatever was read holds no NUL and survives a write and a second read.
    for (const auto& entry : root->values) {
      EXPECT_EQ(std::string::npos, entry->key.find('\0'));
      EXPECT_EQ(std::string::npos, entry->value.find('\0'));
    }
    // The written text is parsed a second time; only that this completes is checked, and the
    // result is discarded.
    writeFile(path_, written(*root));
    parseInstallCache(path_.c_str(), 0);
  }
}

// Free syntax writes "key   value", "key?   true" for flags and "name:   a,b" for lists. Equals
// and colon syntax write everything as "key=   value" or "key:   value", and equals syntax adds a
// "[General]" line first. The stamp is written as a bracketed header, and each subsection starts
// after a blank line.
TEST_F(CacheSectionTest, WritesEachSyntax) {
  struct Row {
    int syntax;
    std::string expected;
  } rows[] = {
      {SYNTAX_FREE,
       "[Thu Mar 14 09:26:53 2024]\nServerRoot   /opt/server\nComponents:   webcore,jre\nSecure?   true\n"
       "\n[WebServer]\nHttpPort   80\nStartOnBoot?   false\n"},
      {SYNTAX_EQUALS,
       "[General]\n[Thu Mar 14 09:26:53 2024]\nServerRoot=   /opt/server\nComponents=   webcore,jre\n"
       "Secure=   true\n\n[WebServer]\nHttpPort=   80\nStartOnBoot=   false\n"},
      {SYNTAX_COLON,
       "[Thu Mar 14 09:26:53 2024]\nServerRoot:   /opt/server\nComponents:   webcore,jre\nSecure:   true\n"
       "\n[WebServer]\nHttpPort:   80\nStartOnBoot:   false\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("syntax " + std::to_string(row.syntax));
    EXPECT_EQ(row.expected, written(*sampleTree(row.syntax)));
  }
}

// Without root entries there is no "[General]" line even in equals syntax, so the text starts with
// the blank line before [S].
TEST_F(CacheSectionTest, GeneralHeaderOnlyWithEqualsSyntaxAndRootEntries) {
  CacheSection root;
  root.syntax = SYNTAX_EQUALS;
  addSection(&root, "S");
  EXPECT_EQ("\n[S]\n", written(root));
}

TEST_F(CacheSectionTest, RoundTripKeepsTheTree) {
  auto first = parseInstallCache(kSample.c_str(), SYNTAX_FREE);
  ASSERT_EQ(2u, first->sections.size());
  writeFile(path_, written(*first));
  auto second = parseInstallCache(path_.c_str(), SYNTAX_FREE);
  EXPECT_EQ(describeCacheSection(*first), describeCacheSection(*second));
}

// Lists come back as plain comma-joined entries; flags survive in free syntax but become
// "true"/"false" entries in equals syntax. expandList then rebuilds the list, and "JRE" matches
// "jre" because items compare without case.
TEST_F(CacheSectionTest, RoundTripTurnsListsAndFlagsIntoEntries) {
  struct Row {
    int syntax;
    std::string expected;
  } rows[] = {
      {SYNTAX_FREE,
       "{syntax 0; stamp \"Thu Mar 14 09:26:53 2024\"; ServerRoot=\"/opt/server\"; "
       "Components=\"webcore,jre\"; Secure?true; [WebServer]{syntax 0; HttpPort=\"80\"; "
       "StartOnBoot?false}}"},
      {SYNTAX_EQUALS,
       "{syntax 1; stamp \"Thu Mar 14 09:26:53 2024\"; ServerRoot=\"/opt/server\"; "
       "Components=\"webcore,jre\"; Secure=\"true\"; [WebServer]{syntax 1; HttpPort=\"80\"; "
       "StartOnBoot=\"false\"}}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("syntax " + std::to_string(row.syntax));
    auto back = parseText(written(*sampleTree(row.syntax)), row.syntax);
    EXPECT_EQ(row.expected, describeCacheSection(*back));
    expandList(back.get(), "Components");
    EXPECT_EQ(1, listContainsItem(back.get(), "Components", "JRE"));
  }
}

TEST_F(CacheSectionTest, OneWordStampReadsBackAsASectionName) {
  // Only a header of five words is a stamp, so a compact time stamp such as
  // 20240314092653Z comes back as the name of a section.
  CacheSection root;
  // One word is not a stamp on reading, so "a" lands inside the subsection named by the stamp and
  // not in the root.
  root.stamp = "20240314092653Z";
  addValue(&root, "a", "1");
  EXPECT_EQ("{syntax 0; [20240314092653Z]{syntax 0; a=\"1\"}}", parsed(written(root)));
}

TEST_F(CacheSectionTest, WriteFailureNamesThePath) {
  CacheSection root;
  std::string target = dir_ / "no/such/dir/cache";
  // The reason is the system's text for the failed open.
  EXPECT_EQ("cannot open " + target + " for writing: No such file or directory",
            writeInstallCache(&root, target.c_str()));
  // A null section is also answered with an error text.
  EXPECT_NE("", writeInstallCache(nullptr, target.c_str()));
}

TEST_F(CacheSectionTest, WritingToStandardOutputClosesIt) {
  std::string out = dir_ / "stdout";
  // The write happens in a child so that closing standard output cannot affect the test process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 3, 4 and 5 tell apart a failed redirect, a write error and a descriptor left
    // open; _exit skips the exit handlers and stdio flushing inherited from the parent.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(3);
    close(fd);
    CacheSection root;
    addValue(&root, "a", "1");
    if (!writeInstallCache(&root, nullptr).empty()) _exit(4);
    // F_GETFD fails with -1 only when the descriptor is closed.
    _exit(fcntl(STDOUT_FILENO, F_GETFD) == -1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("a   1\n", readFile(out));
}

TEST(CacheSectionOps, StringEntries) {
  CacheSection s;
  addValue(&s, "Key", "first");
  addValue(&s, "KEY", "second");
  addValue(&s, "", "ignored");
  EXPECT_STREQ("first", findValue(&s, "key"));
  setValue(&s, "kEy", "changed");
  EXPECT_EQ("{syntax 0; Key=\"changed\"; KEY=\"second\"}", describeCacheSection(s));
  setValue(&s, "Other", "new");
  const char* stored = findValue(&s, "key");
  // Passing the stored text back leaves the same pointer in place.
  setValue(&s, "key", stored);
  EXPECT_EQ(stored, findValue(&s, "key"));
  // "changed" + 3 is "nged", a source that overlaps the text being replaced.
  setValue(&s, "key", stored + 3);  // a tail of the stored text itself
  EXPECT_STREQ("nged", findValue(&s, "key"));
  // "KEY" matches the first entry "Key" regardless of case, leaving KEY and Other, so 2 remain.
  EXPECT_EQ(2, removeValue(&s, "KEY"));
  EXPECT_EQ("{syntax 0; KEY=\"second\"; Other=\"new\"}", describeCacheSection(s));
  EXPECT_EQ(2, removeValue(&s, "absent"));
  EXPECT_EQ(nullptr, findValue(&s, "absent"));
}

// Each entry and item is its own heap record, so these pointers survive 1000 appends and a
// removal.
TEST(CacheSectionOps, TextsStayPutWhileTheArraysChange) {
  CacheSection s;
  addValue(&s, "keep", "short");
  addListItem(&s, "L", "item");
  const char* value = findValue(&s, "keep");
  const char* item = findList(&s, "L")->items[0]->c_str();
  for (int i = 0; i < 1000; ++i) {
    addValue(&s, ("k" + std::to_string(i)).c_str(), "v");
    addListItem(&s, "L", std::to_string(i).c_str());
  }
  removeValue(&s, "k0");
  addValue(&s, "first", "x");
  EXPECT_STREQ("short", value);
  EXPECT_STREQ("item", item);
}

TEST(CacheSectionOps, Flags) {
  CacheSection s;
  addFlag(&s, "A", "True");
  addFlag(&s, "B", "yes");
  addFlag(&s, "", "true");
  EXPECT_EQ(1, readFlag(&s, "a"));
  EXPECT_EQ(0, readFlag(&s, "b"));
  EXPECT_EQ(-1, readFlag(&s, "c"));
  setFlag(&s, "b", "TRUE");
  // "maybe" is neither "true" nor "false", so A stays true; the "c" line shows setFlag appending
  // when no flag has that key.
  setFlag(&s, "a", "maybe");
  setFlag(&s, "c", "false");
  EXPECT_EQ("{syntax 0; A?true; B?true; c?false}", describeCacheSection(s));
}

TEST(CacheSectionOps, Lists) {
  CacheSection s;
  EXPECT_EQ(-1, listContainsItem(&s, "L", "a"));
  EXPECT_EQ(-1, listItemCount(&s, "L"));
  addListItem(&s, "", "a");
  EXPECT_TRUE(s.lists.empty());
  addListItem(&s, "L", "a");
  // "l" finds list "L", and "A" equals "a", so nothing is added and the count below is 3.
  addListItem(&s, "l", "A");
  addListItem(&s, "L", "b");
  addListItem(&s, "L", "c");
  EXPECT_EQ(3, listItemCount(&s, "L"));
  EXPECT_EQ(1, listContainsItem(&s, "L", "B"));
  EXPECT_EQ(0, listContainsItem(&s, "L", "d"));
  removeListItem(&s, "L", "B");
  EXPECT_EQ("{syntax 0; L[a,c]}", describeCacheSection(s));
  removeListItem(&s, "L", "a");
  removeListItem(&s, "L", "c");
  // The emptied list still exists, so the answer is 0, not -1.
  EXPECT_EQ(0, listContainsItem(&s, "L", "a"));
  removeList(&s, "l");
  EXPECT_EQ(nullptr, findList(&s, "L"));
}

// Only ',' and ' ' split, so a tab stays inside an item; "A" duplicates "a"; an empty value
// removes the entry and makes no list.
TEST(CacheSectionOps, ExpandListSplitsAtCommasAndBlanks) {
  struct Row {
    const char* value;
    std::string expected;
  } rows[] = {
      {"webcore, jre,jdk", "{syntax 0; Components[webcore,jre,jdk]}"},
      {",, a  b,", "{syntax 0; Components[a,b]}"},
      {"a,A,a b", "{syntax 0; Components[a,b]}"},
      {"tab\tinside", "{syntax 0; Components[tab\tinside]}"},
      {"", "{syntax 0}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    CacheSection s;
    addValue(&s, "Components", row.value);
    expandList(&s, "components");
    // The list takes the name it was asked for with; compare without case.
    for (auto& list : s.lists) list->listName = "Components";
    EXPECT_EQ(row.expected, describeCacheSection(s));
  }
}

TEST(CacheSectionOps, ExpandListAddsToAnExistingListAndNeedsAnEntry) {
  CacheSection s;
  addListItem(&s, "L", "x");
  addValue(&s, "L", "X,y");
  addValue(&s, "L", "second entry stays");
  expandList(&s, "L");
  // "X" duplicates the existing "x", so only y is added; only the first entry is consumed, and the
  // second stays.
  EXPECT_EQ("{syntax 0; L=\"second entry stays\"; L[x,y]}", describeCacheSection(s));
  expandList(&s, "absent");
  EXPECT_EQ(nullptr, findList(&s, "absent"));
}

TEST(CacheSectionOps, ExpandsALongValueWhole) {
  std::string value;
  for (int i = 0; i < 100000; ++i) value += "item" + std::to_string(i) + ",";
  CacheSection s;
  addValue(&s, "L", value.c_str());
  expandList(&s, "L");
  // The trailing comma gives an empty last part, which is dropped, leaving exactly 100000 items.
  EXPECT_EQ(100000, listItemCount(&s, "L"));
}

// findSection takes the last match but removeSection the first, so removing "web" leaves the "WEB"
// record, still at the same address.
TEST(CacheSectionOps, SectionsAreFoundFromTheLast) {
  CacheSection s;
  addSection(&s, "Web");
  CacheSection* second = addSection(&s, "WEB");
  addSection(&s, "Other");
  EXPECT_EQ(second, findSection(&s, "web"));
  EXPECT_EQ(nullptr, findSection(&s, "none"));
  ASSERT_NE(nullptr, sectionAt(&s, 2));
  EXPECT_EQ("Other", sectionAt(&s, 2)->name);
  EXPECT_EQ(nullptr, sectionAt(&s, 3));
  EXPECT_EQ(nullptr, sectionAt(&s, -1));
  removeSection(&s, "web");
  EXPECT_EQ(2u, s.sections.size());
  EXPECT_EQ(second, findSection(&s, "Web"));
}

// Only the first string entry is renamed; with no entry left, the first flag; with neither, every
// list and subsection.
TEST(CacheSectionOps, RenamePrefersEntryThenFlagThenListsAndSections) {
  CacheSection s;
  addValue(&s, "x", "1");
  addValue(&s, "x", "2");
  addFlag(&s, "x", "true");
  addListItem(&s, "x", "i");
  addSection(&s, "x");
  renameEntry(&s, "X", "y");
  EXPECT_EQ("{syntax 0; y=\"1\"; x=\"2\"; x?true; x[i]; [x]{syntax 0}}", describeCacheSection(s));
  // After the rename, the remaining "x" entry is the one holding 2.
  removeValue(&s, "x");
  renameEntry(&s, "x", "z");
  EXPECT_EQ("{syntax 0; y=\"1\"; z?true; x[i]; [x]{syntax 0}}", describeCacheSection(s));
  renameEntry(&s, "x", "w");
  EXPECT_EQ("{syntax 0; y=\"1\"; z?true; w[i]; [w]{syntax 0}}", describeCacheSection(s));
}

TEST(CacheSectionOps, NullArgumentsChangeNothing) {
  CacheSection s;
  addValue(&s, "k", "v");
  addValue(&s, nullptr, "v");
  addValue(&s, "k", nullptr);
  setValue(&s, "k", nullptr);
  addFlag(&s, nullptr, "true");
  setFlag(&s, "f", nullptr);
  addListItem(&s, nullptr, "a");
  addListItem(&s, "L", nullptr);
  removeValue(&s, nullptr);
  renameEntry(&s, "k", nullptr);
  expandList(&s, nullptr);
  EXPECT_EQ(nullptr, addSection(&s, nullptr));
  EXPECT_EQ("{syntax 0; k=\"v\"}", describeCacheSection(s));
  EXPECT_EQ(nullptr, findValue(nullptr, "k"));
  EXPECT_EQ(-1, readFlag(nullptr, "k"));
  EXPECT_EQ(-1, listContainsItem(nullptr, "k", "v"));
  // On a null section removeValue answers 0, not -1.
  EXPECT_EQ(0, removeValue(nullptr, "k"));
  EXPECT_EQ(nullptr, findSection(nullptr, "k"));
}

// The target keeps syntax 1 and the copied subsection gets 0 though its source had 2; the copy
// follows the description's order of entries, flags, lists, sections.
TEST(CacheSectionOps, CopyIsDeepAndKeepsTheTargetSyntax) {
  auto source = sampleTree(SYNTAX_COLON);
  findSection(source.get(), "WebServer")->syntax = SYNTAX_COLON;
  CacheSection target;
  target.syntax = SYNTAX_EQUALS;
  copyCacheSection(&target, source.get());
  std::string expected =
      "{syntax 1; stamp \"Thu Mar 14 09:26:53 2024\"; ServerRoot=\"/opt/server\"; Secure?true; "
      "Components[webcore,jre]; [WebServer]{syntax 0; HttpPort=\"80\"; StartOnBoot?false}}";
  EXPECT_EQ(expected, describeCacheSection(target));
  setValue(source.get(), "ServerRoot", "/elsewhere");
  addValue(findSection(source.get(), "WebServer"), "more", "1");
  // Changes to the source afterwards do not reach the target, so nothing was shared.
  EXPECT_EQ(expected, describeCacheSection(target));
}

TEST(CacheSectionOps, CopyIntoOwnSubsectionTakesTheTreeAsItWas) {
  CacheSection root;
  addValue(&root, "a", "1");
  CacheSection* sub = addSection(&root, "S");
  // The copy takes the root as it was before the copy started, so the nested S is empty rather
  // than copied again.
  copyCacheSection(sub, &root);
  EXPECT_EQ("{syntax 0; a=\"1\"; [S]{syntax 0; a=\"1\"; [S]{syntax 0}}}", describeCacheSection(root));
  copyCacheSection(&root, &root);
  copyCacheSection(nullptr, &root);
  copyCacheSection(&root, nullptr);
  EXPECT_EQ("{syntax 0; a=\"1\"; [S]{syntax 0; a=\"1\"; [S]{syntax 0}}}", describeCacheSection(root));
}
