/*
 * Checks the charset module against ICU: the exact layout of CHARCONVTABLE, the locale-name lookup
 * with its prefix fallback, the UTF-16 round trip and its failure cases, conversion under a locale
 * picked through the environment, and the install-cache walks behind toUtf8 and toUtf8IfNeeded.
 * Tests that depend on the locale use the CharsetTest fixture. It saves LC_ALL, LC_CTYPE, LANG and
 * the LC_CTYPE locale in SetUp and restores them in TearDown, because localeTextToUtf8 calls
 * setlocale on every use. Results are compared through show so that failures print bytes readably.
 */
#include "setuplib/charset.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setuplib/install_cache.h"

namespace {

// Bytes of sample texts: "café" in Latin-1 and UTF-8, "한글" in EUC-KR and
// UTF-8, "日本" in Shift_JIS, EUC-JP and UTF-8, "中文" in GB2312 and UTF-8.
const std::string kCafeLatin1 = "caf\xE9";
const std::string kCafeUtf8 = "caf\xC3\xA9";
const std::string kHangulEucKr = "\xC7\xD1\xB1\xDB";
const std::string kHangulUtf8 = "\xED\x95\x9C\xEA\xB8\x80";
const std::string kNihonShiftJis = "\x93\xFA\x96\x7B";
const std::string kNihonEucJp = "\xC6\xFC\xCB\xDC";
const std::string kNihonUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC";
const std::string kZhongwenGb = "\xD6\xD0\xCE\xC4";
const std::string kZhongwenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Printable ASCII stays, every other byte becomes \xNN, and a missing value becomes "<null>".
// Comparing shown forms thus compares bytes exactly, keeps failure output readable and tells an
// absent result apart from an empty one.
std::string show(const std::optional<std::string>& text) {
  if (!text) return "<null>";
  std::string out;
  for (unsigned char c : *text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Each test picks its locale through the environment; the process's own
// environment and character-type locale are put back afterwards.
class CharsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each variable's value, or its absence, is stored in kVariables order, so TearDown can set or
    // unset each one again by index.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // A null locale argument only queries, so this reads the current LC_CTYPE name without
    // changing it.
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    savedCtype_ = ctype ? ctype : "C";
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
    // Needed because the code under test calls setlocale(LC_CTYPE, "") and leaves the process in
    // the test's locale.
    std::setlocale(LC_CTYPE, savedCtype_.c_str());
  }
  void useLocale(const char* name) {
    // LC_ALL wins both in setlocale and in currentCtypeLocaleName's fallback; the other two are
    // unset as well, so no earlier value is in play.
    unsetenv("LANG");
    unsetenv("LC_CTYPE");
    setenv("LC_ALL", name, 1);
  }
  std::string converted(const std::string& text, bool always) {
    return show(localeTextToUtf8(text.c_str(), always));
  }

  static constexpr const char* kVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::optional<std::string>> saved_;
  std::string savedCtype_;
};

bool icuKnows(const char* converterName) {
  // A one-character text is used because an empty text fails even with a known converter.
  return convertToUtf16("a", converterName).has_value();
}

}  // namespace

TEST(Charset, TableKeepsItsExactLayout) {
  std::string table = CHARCONVTABLE;
  // The table must start with both comment lines followed by the "C" line.
  EXPECT_EQ(0u, table.find("! This table maps the host's locale names to LIBNLS charsets\n!\n"
                           "C:\t\tISO_8859-1:1987\n"));
  for (const char* line : {"iso_8859_1:\tISO_8859-1:1987\n",
                           "ja_JP.EUC:\tExtended_UNIX_Code_Packed_Format_for_Japanese\n",
                           "ja_JP.PCK:   Shift_JIS\n", "ko.UTF-8:\tUTF-8\n", "zh.UTF-8:\tUTF-8\n",
                           "japanese:\t\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"}) {
    EXPECT_NE(std::string::npos, table.find(line)) << line;
  }
  // The zh_TW line must be the last one, ending at the table's last byte.
  EXPECT_EQ(table.size() - std::string("zh_TW:\t\tcns11643_1\n").size(),
            table.find("zh_TW:\t\tcns11643_1\n"));
  // 19 newlines means 19 lines: two comment lines and seventeen locale lines.
  EXPECT_EQ(19, std::count(table.begin(), table.end(), '\n'));
}

TEST(Charset, MapsLocaleNamesToConverters) {
  // Worked cases: "de_DE" misses and falls back to "de". "zh_TW.Big5" misses, and its prefix "zh"
  // gives GB2312, not the zh_TW line. "POSIX" and "C.UTF-8" have no '_', so they find nothing and
  // take the default. "ko:" is not the "ko" entry.
  const std::string eucJp = "Extended_UNIX_Code_Packed_Format_for_Japanese";
  struct Row {
    const char* locale;
    std::string expected;
  } rows[] = {
      {"C", "ISO_8859-1:1987"},       {"c", "ISO_8859-1:1987"},
      {"de_DE", "ISO_8859-1:1987"},   {"en_US", "ISO_8859-1:1987"},
      {"en_US.UTF-8", "ISO_8859-1:1987"},
      {"ja", eucJp},                  {"ja_JP.eucJP", eucJp},
      {"JA_jp.euc", eucJp},           {"japanese", eucJp},
      {"ja_JP.PCK", "Shift_JIS"},     {"ko", "EUC-KR"},
      {"ko_KR.UTF-8", "EUC-KR"},      {"ko.UTF-8", "UTF-8"},
      {"zh", "GB2312"},               {"zh.utf-8", "UTF-8"},
      {"zh_TW", "cns11643_1"},        {"zh_TW.Big5", "GB2312"},
      {"iso_8859_1", "ISO_8859-1:1987"},
      {"POSIX", "ISO_8859-1:1987"},   {"C.UTF-8", "ISO_8859-1:1987"},
      {"", "ISO_8859-1:1987"},        {"!", "ISO_8859-1:1987"},
      {"ko:", "ISO_8859-1:1987"},     {nullptr, "ISO_8859-1:1987"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale ? row.locale : "<null>");
    EXPECT_EQ(row.expected, charsetForLocale(row.locale));
  }
  // Names have no length limit: 300 letters find nothing, and with a "ko_" prefix the fallback
  // still reaches "ko".
  std::string longName(300, 'k');
  EXPECT_EQ("ISO_8859-1:1987", charsetForLocale(longName.c_str()));
  EXPECT_EQ("EUC-KR", charsetForLocale(("ko_" + longName).c_str()));
}

TEST(Charset, ConvertsThroughUtf16) {
  // Round trip: EUC-KR to UTF-16, then on to UTF-8 and back to the original EUC-KR bytes.
  auto wide = convertToUtf16(kHangulEucKr.c_str(), "EUC-KR");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(u"\uD55C\uAE00", *wide);
  EXPECT_EQ(show(kHangulUtf8), show(convertFromUtf16(wide->c_str(), "utf-8")));
  EXPECT_EQ(show(kHangulEucKr), show(convertFromUtf16(wide->c_str(), "EUC-KR")));

  // Each of these gives no value: empty or null text, unknown or null converter name, bytes
  // invalid in the named set, a UTF-16 text the UTF-8 converter rejects, and a character that
  // ISO_8859-1:1987 cannot hold.
  EXPECT_FALSE(convertToUtf16("", "utf-8").has_value());
  EXPECT_FALSE(convertToUtf16(nullptr, "utf-8").has_value());
  EXPECT_FALSE(convertToUtf16("abc", "no-such-charset").has_value());
  EXPECT_FALSE(convertToUtf16("abc", nullptr).has_value());
  EXPECT_FALSE(convertToUtf16("\xFF\xFE", "EUC-KR").has_value());
  EXPECT_FALSE(convertToUtf16("\x81", "Shift_JIS").has_value());
  EXPECT_FALSE(convertFromUtf16(u"\xD800x", "utf-8").has_value());
  EXPECT_FALSE(convertFromUtf16(u"\u20AC", "ISO_8859-1:1987").has_value());
}

TEST_F(CharsetTest, ConvertsFromTheLocaleCharacterSet) {
  struct Row {
    const char* locale;
    std::string text;
    std::string expected;
  } rows[] = {
      {"C", kCafeLatin1, kCafeUtf8},
      {"de_DE.ISO-8859-1", kCafeLatin1, kCafeUtf8},
      // Not in the table, nor is "en": Latin-1 is assumed, so UTF-8 input is
      // converted a second time.
      {"en_US.UTF-8", kCafeUtf8, "caf\xC3\x83\xC2\xA9"},
      {"ko.UTF-8", kHangulUtf8, kHangulUtf8},
      {"ko", kHangulEucKr, kHangulUtf8},
      {"ko_KR.eucKR", kHangulEucKr, kHangulUtf8},
      {"ja_JP.PCK", kNihonShiftJis, kNihonUtf8},
      {"ja_JP.eucJP", kNihonEucJp, kNihonUtf8},
      {"zh_CN.GB2312", kZhongwenGb, kZhongwenUtf8},
      // Sequences invalid in the character set leave the text as it was.
      {"ko", "ok \xFF\xFE", "ok \xFF\xFE"},
      {"ja_JP.PCK", "cut \x93", "cut \x93"},
      {"ko.UTF-8", "bad \xC3(", "bad \xC3("},
  };
  // Every row holds a byte of 128 or more, so `always` cannot change the outcome and both calls
  // must agree.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.locale) + ": " + show(row.text));
    useLocale(row.locale);
    EXPECT_EQ(show(row.expected), converted(row.text, false));
    EXPECT_EQ(show(row.expected), converted(row.text, true));
  }
}

// The conversions rely only on the locale's name, taken from setlocale or, when the locale is not
// installed, from the variables themselves.
TEST_F(CharsetTest, LocaleComesFromTheEnvironmentInItsOrder) {
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "ko", 1);
  setenv("LANG", "ja_JP.PCK", 1);
  // LC_CTYPE outranks LANG here, so the text is read as EUC-KR.
  EXPECT_EQ(show(kHangulUtf8), converted(kHangulEucKr, false));
  unsetenv("LC_CTYPE");
  // With LC_CTYPE gone, LANG decides, and Shift_JIS is used.
  EXPECT_EQ(show(kNihonUtf8), converted(kNihonShiftJis, false));
  unsetenv("LANG");
  // With none of the three set, the name is "C".
  EXPECT_EQ("C", currentCtypeLocaleName());
}

TEST_F(CharsetTest, PlainTextsComeBackUnchanged) {
  useLocale("C");
  EXPECT_EQ("plain ascii", converted("plain ascii", false));
  EXPECT_EQ("plain ascii", converted("plain ascii", true));
  // An empty text gives an empty string rather than no value; only a null text gives none.
  EXPECT_EQ("", converted("", true));
  EXPECT_FALSE(localeTextToUtf8(nullptr, true).has_value());
}

TEST_F(CharsetTest, UnknownConverterLeavesTextsAsTheyWere) {
  // Only meaningful where ICU lacks the converter the table names for zh_TW; there, every
  // conversion fails and texts stay as stored.
  if (icuKnows("cns11643_1")) GTEST_SKIP() << "this ICU build knows cns11643_1";
  useLocale("zh_TW");
  EXPECT_EQ(show(kZhongwenGb), converted(kZhongwenGb, true));
  InstallCache cache;
  cache.setValue("k", kZhongwenGb.c_str());
  cache.addListItem("L", "a\xFF");
  // The whole-tree walk with always set leaves both the string entry and the list item as they
  // were.
  cache.toUtf8(nullptr);
  EXPECT_EQ(kZhongwenGb, cache.getValue("k"));
  EXPECT_STREQ("a\xFF", cache.getListItem("L", 0));
}

TEST_F(CharsetTest, LongTextsConvertWhole) {
  useLocale("C");
  // Each Latin-1 byte becomes two UTF-8 bytes, so 1,048,576 bytes grow to 2,097,152 (2 << 20).
  // This checks that the preflight sizing converts the whole text.
  std::string latin(1 << 20, '\xE9');
  std::optional<std::string> utf8 = localeTextToUtf8(latin.c_str(), false);
  ASSERT_TRUE(utf8.has_value());
  ASSERT_EQ(2u << 20, utf8->size());
  EXPECT_EQ("\xC3\xA9", utf8->substr(utf8->size() - 2));
}

TEST_F(CharsetTest, KeyedWalkConvertsTheFirstEntryOnly) {
  useLocale("C");
  InstallCache cache;
  cache.addListItem("Components", kCafeLatin1.c_str());
  addValue(cache.section(), "Components", kCafeLatin1.c_str());
  addValue(cache.section(), "components", kCafeLatin1.c_str());
  // "COMPONENTS" matches both string entries and the list regardless of case. Only the first
  // string entry is converted; the walk stops before the second entry and the list.
  cache.toUtf8("COMPONENTS");
  EXPECT_EQ(kCafeUtf8, cache.section()->values[0]->value);
  EXPECT_EQ(kCafeLatin1, cache.section()->values[1]->value);
  EXPECT_EQ(kCafeLatin1, *cache.section()->lists[0]->items[0]);
}

TEST_F(CharsetTest, KeyedWalkFallsBackToTheFirstListWithItems) {
  useLocale("C");
  InstallCache cache;
  cache.setValue("Other", kCafeLatin1.c_str());
  cache.addListItem("L", kCafeLatin1.c_str());
  cache.addListItem("L", "plain");
  // No string entry is named "l", so the walk falls back to list "L". Its Latin-1 item is
  // converted, "plain" has no high byte and stays, and "Other" is never visited.
  cache.toUtf8IfNeeded("l");
  EXPECT_EQ((std::vector<std::string>{kCafeUtf8, "plain"}), cache.getList("L"));
  EXPECT_EQ(kCafeLatin1, cache.getValue("Other"));
}

TEST_F(CharsetTest, WalkWithoutAKeyCoversTheWholeTree) {
  useLocale("ko");
  InstallCache cache;
  cache.setValue("a", kHangulEucKr.c_str());
  cache.setValue("ascii", "plain");
  cache.addListItem("L", kHangulEucKr.c_str());
  cache.setSectionValue("S", "b", kHangulEucKr.c_str());
  cache.getSection("S")->getOrAddSection("Nested")->setValue("c", kHangulEucKr.c_str());
  // Under "ko", texts are read as EUC-KR. The keyless walk reaches the root entries, the list,
  // subsection S and S's nested subsection, while the ASCII value stays as it was.
  cache.toUtf8IfNeeded(nullptr);
  EXPECT_EQ(kHangulUtf8, cache.getValue("a"));
  EXPECT_STREQ("plain", cache.getValue("ascii"));
  EXPECT_EQ(kHangulUtf8, cache.getListItem("L", 0));
  auto section = cache.getSection("S");
  EXPECT_EQ(kHangulUtf8, section->getValue("b"));
  EXPECT_EQ(kHangulUtf8, section->getSection("Nested")->getValue("c"));
}
