/*
 * Each test runs TokenReplacer on real files in a fixture-owned temporary directory: it writes a
 * template, builds a replacer over it, adds pairs, calls replaceTokens() and reads the target
 * back. The fixture's expand() runs that whole sequence for one template text. Its thrownBy()
 * turns a TokenError into its message so that table rows can compare errors as strings. The shared
 * kPairs table holds a duplicate name and a value that looks like a token, so rows can check
 * first-match lookup and that values are not expanded again.
 */
#include "builder/token_replacer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

class TokenReplacerTest : public testing::Test {
 protected:
  std::string templatePath() const { return dir_ / "in.template"; }
  std::string targetPath() const { return dir_ / "out"; }

  // Expands `templateText` with the pairs and returns the target's content.
  std::string expand(const std::string& templateText,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    writeFile(templatePath(), templateText);
    TokenReplacer replacer(templatePath(), targetPath());
    for (const auto& [name, value] : pairs) replacer.addToken(name, value);
    replacer.replaceTokens();
    return readFile(targetPath());
  }

  // What replaceTokens() throws for the replacer, or "" when it succeeds.
  static std::string thrownBy(TokenReplacer& replacer) {
    // Only TokenError is caught; any other exception leaves the test and fails it.
    try {
      replacer.replaceTokens();
    } catch (const TokenError& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir_;
};

// "A" appears twice, so any row expecting "1" shows that the first pair wins. LOOP's value is
// itself a token that must come out unchanged.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"INSTANCE_ROOT", "/srv"}, {"A", "1"}, {"B", "2"}, {"LOOP", "%%%A%%%"}, {"A", "second A"},
};

TEST_F(TokenReplacerTest, ReplacesKnownTokensAndCopiesEverythingElse) {
  struct Row {
    std::string line;
    std::string expected;
  };
  // Worked case for "%%%%%%x\n" (8 bytes): the first delimiter is at 0 and 0+2*3+1 <= 8, so the
  // second is searched from 3 and found at 3. The name is empty, so bytes 0..5 are copied as they
  // are and scanning resumes at "x\n". "%%%%\n" is too short for a token at all.
  const Row rows[] = {
      {"root=%%%INSTANCE_ROOT%%%/x\n", "root=/srv/x\n"},
      {"%%%A%%%%%%B%%%\n", "12\n"},
      {"x%%%NOPE%%%y%%%A%%%\n", "x%%%NOPE%%%y1\n"},
      {"%%%%%%x\n", "%%%%%%x\n"},
      {"%%%%%%\n", "%%%%%%\n"},
      {"50%%% off\n", "50%%% off\n"},
      {"%%%%\n", "%%%%\n"},
      // A value is written as it is, never expanded again.
      {"v=%%%LOOP%%%\n", "v=%%%A%%%\n"},
      // The closing delimiter of a token never opens the next one.
      {"%%%A%%%B%%%\n", "1B%%%\n"},
      {"%%%NOPE%%%A%%%\n", "%%%NOPE%%%A%%%\n"},
      {"%%%%A%%%\n", "%%%%A%%%\n"},
      {"%%%a%%%\n", "%%%a%%%\n"},
      {"%%%A%%%", "1"},
      {"plain text\r\n", "plain text\r\n"},
      {"%%%A\n%%%\n", "%%%A\n%%%\n"},
  };
  // SCOPED_TRACE tags each failure with the template line that produced it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(expand(row.line, kPairs), row.expected);
  }
}

TEST_F(TokenReplacerTest, CopiesLineEndingsAndEmptyTemplatesExactly) {
  EXPECT_EQ(expand("a=%%%A%%%\nb=%%%B%%%\n\nlast %%%A%%%", kPairs), "a=1\nb=2\n\nlast 1");
  EXPECT_EQ(expand("", kPairs), "");
  // The length 12 keeps the embedded NUL. The expected 6-byte result shows that bytes after it are
  // still scanned and copied.
  EXPECT_EQ(expand(std::string("nul\0%%%A%%%\n", 12), kPairs), std::string("nul\0" "1\n", 6));
}

TEST_F(TokenReplacerTest, HandlesVeryLongLinesWhole) {
  std::string filler(50000, 'x');
  // Each line is far longer than one chunk of any small buffer, yet the tokens near its end must
  // still be replaced.
  std::string line = filler + "%%%INSTANCE_ROOT%%%" + filler + "%%%B%%%";
  EXPECT_EQ(expand(line + "\n" + line, kPairs),
            filler + "/srv" + filler + "2\n" + filler + "/srv" + filler + "2");
  std::string bigValue(200000, 'v');
  EXPECT_EQ(expand("<%%%BIG%%%>\n", {{"BIG", bigValue}}), "<" + bigValue + ">\n");
}

TEST_F(TokenReplacerTest, MissingTemplateLeavesAnEmptyTarget) {
  // Old content proves that the target is truncated, not just left in place, when the template is
  // missing.
  writeFile(targetPath(), "old content\n");
  TokenReplacer replacer(dir_ / "missing.template", targetPath());
  EXPECT_EQ(thrownBy(replacer), "Couldn't open template file for reading: " + dir_ / "missing.template");
  EXPECT_TRUE(fileExists(targetPath()));
  EXPECT_EQ(readFile(targetPath()), "");
}

TEST_F(TokenReplacerTest, ReportsEachPathThatCannotBeUsed) {
  writeFile(templatePath(), "t\n");
  // The target's parent directories do not exist, so opening the target fails.
  std::string noDir = dir_ / "no/such/dir/out";
  struct Row {
    std::optional<std::string> templatePath;
    std::optional<std::string> targetPath;
    std::string thrown;
  };
  const Row rows[] = {
      {std::nullopt, targetPath(), "NULL Template Filename: "},
      {std::nullopt, std::nullopt, "NULL Template Filename: "},
      {templatePath(), std::nullopt, "NULL Target Filename: "},
      {templatePath(), noDir, "Couldn't open target file for writing: " + noDir},
      {dir_ / "missing", noDir, "Couldn't open template file for reading: " + dir_ / "missing"},
      {dir_.path(), targetPath(), "Couldn't read template file: " + dir_.path()},
      {templatePath(), "/dev/full", "Couldn't write target file: /dev/full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thrown);
    TokenReplacer replacer(row.templatePath, row.targetPath);
    EXPECT_EQ(thrownBy(replacer), row.thrown);
  }
}

TEST_F(TokenReplacerTest, LinkAtTheTargetIsRefusedAndNothingIsWritten) {
  writeFile(templatePath(), "t=%%%A%%%\n");
  writeFile(dir_ / "decoy", "precious\n");
  ASSERT_EQ(chmod((dir_ / "decoy").c_str(), 0640), 0);
  // The decoy's state is recorded after the chmod, so any write or mode change made through the
  // link shows up as a difference.
  const std::string decoy = fileState(dir_ / "decoy");
  ASSERT_EQ(symlink((dir_ / "decoy").c_str(), (dir_ / "to-decoy").c_str()), 0);
  // A dangling link tests O_CREAT together with O_NOFOLLOW: the link's missing target must not be
  // created.
  ASSERT_EQ(symlink((dir_ / "newfile").c_str(), (dir_ / "dangling").c_str()), 0);
  for (const std::string& target : {dir_ / "to-decoy", dir_ / "dangling"}) {
    TokenReplacer replacer(templatePath(), target);
    replacer.addToken("A", "1");
    EXPECT_EQ(thrownBy(replacer), "Couldn't open target file for writing: " + target);
  }
  EXPECT_EQ(fileState(dir_ / "decoy"), decoy);
  EXPECT_FALSE(fileExists(dir_ / "newfile"));
}

TEST_F(TokenReplacerTest, UnwritableTargetFailsForAnOrdinaryUser) {
  // With mode 0755, nobody can enter the directory but cannot create files in it. The 0644
  // template stays readable to nobody.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  writeFile(templatePath(), "t=%%%A%%%\n");
  ASSERT_EQ(chmod(templatePath().c_str(), 0644), 0);
  std::string expected = "Couldn't open target file for writing: " + targetPath();
  // The lambda returns 0 only when the child sees exactly the expected open failure.
  int status = runAsUser("nobody", [&] {
    TokenReplacer replacer(templatePath(), targetPath());
    replacer.addToken("A", "1");
    return thrownBy(replacer) == expected ? 0 : 1;
  });
  // Without root, the test requires runAsUser to report -1 and then skips the checks that follow.
  if (geteuid() != 0) {
    EXPECT_EQ(status, -1) << "only root can switch to nobody";
    GTEST_SKIP() << "needs root to run a child as nobody";
  }
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fileExists(targetPath()));
}

TEST_F(TokenReplacerTest, HoldsAtMostOneHundredPairs) {
  // T100 must come out unchanged, because its pair is refused as the 101st.
  writeFile(templatePath(), "%%%T0%%% %%%T99%%% %%%T100%%%\n");
  TokenReplacer replacer(templatePath(), targetPath());
  for (int i = 0; i < TokenReplacer::kMaxTokens; ++i) {
    replacer.addToken("T" + std::to_string(i), std::to_string(i));
  }
  try {
    replacer.addToken("T100", "100");
    FAIL() << "the 101st pair was accepted";
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(),
                 "Exceeded token limit.  Change the source and rebuild.  "
                 "Limit == 100 name-value pairs");
  }
  replacer.replaceTokens();
  EXPECT_EQ(readFile(targetPath()), "0 99 %%%T100%%%\n");
}

TEST_F(TokenReplacerTest, AbsentNameIsRefusedAndEarlierPairsStay) {
  writeFile(templatePath(), "%%%A%%%\n");
  TokenReplacer replacer(templatePath(), targetPath());
  replacer.addToken("A", "1");
  try {
    replacer.addToken(std::nullopt, "x");
    FAIL() << "an absent name was accepted";
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "The token name is NULL");
  }
  replacer.replaceTokens();
  EXPECT_EQ(readFile(targetPath()), "1\n");
}

TEST_F(TokenReplacerTest, DelimiterCanBeChangedButNotEmptied) {
  // With "@@", "@@@@" has an empty name and is copied. In "@@B@\n" no second "@@" follows the
  // first, so it stays plain text. The "%%%" token is plain text now.
  writeFile(templatePath(), "@@A@@ %%%A%%% @@@@ @@B@\n");
  TokenReplacer replacer(templatePath(), targetPath());
  EXPECT_EQ(replacer.getDelimiter(), "%%%");
  replacer.setDelimiter("@@");
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>(""),
                                              std::optional<std::string_view>()}) {
    try {
      replacer.setDelimiter(bad);
      FAIL() << "an empty delimiter was accepted";
    } catch (const TokenError& e) {
      EXPECT_STREQ(e.what(), "Null or empty delimiter.");
    }
  }
  // Rejected delimiters leave the earlier "@@" in place.
  EXPECT_EQ(replacer.getDelimiter(), "@@");
  replacer.addToken("A", "1");
  replacer.addToken("B", "2");
  replacer.replaceTokens();
  EXPECT_EQ(readFile(targetPath()), "1 %%%A%%% @@@@ @@B@\n");
}

TEST_F(TokenReplacerTest, DumpTokensListsPairsInOrder) {
  TokenReplacer replacer(templatePath(), targetPath());
  replacer.addToken("INSTANCE_ROOT", "/srv");
  replacer.addToken("EMPTY", "");
  // The dump lists a duplicate name again, in insertion order, not merged with the first.
  replacer.addToken("INSTANCE_ROOT", "again");
  testing::internal::CaptureStdout();
  replacer.dumpTokens();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "***** Token Dump ******\n"
            "[0]: INSTANCE_ROOT, /srv\n"
            "[1]: EMPTY, \n"
            "[2]: INSTANCE_ROOT, again\n");
}

}  // namespace
