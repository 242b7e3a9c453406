/*
 * Checks which texts parsePort accepts and that case folding changes ASCII letters only.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(ParsePort, TakesDecimalDigitsFromOneTo65535Only) {
  const struct {
    const char* text;
    std::optional<int> port;
  } cases[] = {
      {"1", 1},          {"80", 80},        {"65535", 65535}, {"0080", 80},
      {"0000000443", 443}, {"0", std::nullopt}, {"65536", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"8o", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0x50", std::nullopt},
  };
  // Leading zeros pass, while a sign, a blank, a hex prefix or a value past int's range are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << "[" << c.text << "]";
}

TEST(LetterCase, FoldsAsciiLettersOnly) {
  EXPECT_EQ(lowerCase("SeCuRiTy On 1-Z\xc3\x89"), "security on 1-z\xc3\x89");
  EXPECT_TRUE(equalsIgnoringCase("PidLog", "pidLOG"));
  EXPECT_FALSE(equalsIgnoringCase("PidLog", "PidLo"));
  // '[' and '{' differ by the same bit as 'A' and 'a', yet only letters are folded, so they never
  // match.
  EXPECT_FALSE(equalsIgnoringCase("[", "{"));
}

}  // namespace
