/*
 * Checks the base64 and URL encoders and the SHA-1 password entry against fixed values and against
 * standard command-line tools. runWithInput feeds bytes from a temporary file into a shell
 * pipeline through popen and returns its first line, giving an independent reference. Table tests
 * cover padding, bytes of 128 and above, the column rules for folding, and which characters URL
 * escaping keeps. Empty and absent passwords must produce no digest entry.
 */
#include "builder/encodings.h"
#include "builder/password_digest.h"

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// Runs `pipeline` with the bytes on its standard input and returns its first
// output line without the line feed.
std::string runWithInput(const std::string& pipeline, const std::string& bytes) {
  TempDir dir;
  std::string path = dir / "input";
  writeFile(path, bytes);
  // Bytes go in through a file, not the command line, so NULs and quotes reach the pipeline
  // unchanged.
  std::string command = "< '" + path + "' " + pipeline;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  for (int c; (c = std::fgetc(pipe)) != EOF && c != '\n';) out += static_cast<char>(c);
  ::pclose(pipe);
  return out;
}

TEST(Encodings, AlphabetIsTheStandardBase64One) {
  EXPECT_STREQ(installuuset,
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Encodings, DigestEntryIsBracedShaAndBase64OfTheSha1Digest) {
  const std::string passwords[] = {"secret", "admin", "p@ss w0rd:=,", "gr\xC3\xBC\xC3\x9F",
                                   std::string(1000, 'x')};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    // sha1sum, xxd and base64 compute the same entry independently.
    std::string expected =
        "{SHA}" + runWithInput("sha1sum | cut -c1-40 | xxd -r -p | base64 -w0", password);
    std::optional<std::string> entry = https_sha1_pw_enc(password);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, expected);
    // 33 is "{SHA}" (5 characters) plus 28: the 20-byte digest makes six full groups and one
    // two-byte group, ending in exactly one "=".
    EXPECT_EQ(entry->size(), 33u);
    EXPECT_EQ(entry->back(), '=');
  }
  EXPECT_EQ(https_sha1_pw_enc("abc"), "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(Encodings, EmptyOrAbsentPasswordHasNoDigestEntry) {
  EXPECT_EQ(https_sha1_pw_enc(""), std::nullopt);
  EXPECT_EQ(https_sha1_pw_enc(std::nullopt), std::nullopt);
  std::optional<std::string> unset;
  EXPECT_EQ(https_sha1_pw_enc(unset), std::nullopt);
}

TEST(Encodings, UuencodePadsShortGroupsAndTakesBytesAsUnsigned) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  const Row rows[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"Many", "TWFueQ=="},
      {"\x80", "gA=="},
      {"\xFF", "/w=="},
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFE\xFD", "//79"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = do_uuencode(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(text, row.text);
    // The length is 4 per started group of three; for example, 4 bytes gives (4+2)/3*4 = 8.
    EXPECT_EQ(text.size(), (row.bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(do_uuencode(row.bytes), row.text);
  }
  EXPECT_EQ(do_uuencode(nullptr, 3), "");
}

TEST(Encodings, UuencodeAgreesWithTheBase64Program) {
  std::mt19937 random(7);
  // The fixed seed keeps the inputs the same on every run. Sizes near 57 sit where base64 tools
  // usually wrap lines, which -w0 turns off.
  for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 56u, 57u, 58u, 100u, 767u}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_EQ(do_uuencode(bytes), runWithInput("base64 -w0", bytes));
  }
}

TEST(Encodings, Base64FoldsBeforeACharacterOnceTheColumnPasses76) {
  const std::string a77(77, 'A');
  const std::string a75(75, 'A');
  struct Row {
    std::size_t zeroBytes;
    int startColumn;
    std::string text;
  };
  const Row rows[] = {
      {3, 75, "AA\n AA"},
      {3, 76, "A\n AAA"},
      {3, 77, "\n AAAA"},
      {3, 200, "\n AAAA"},
      {3, 73, "AAAA"},
      {60, 0, a77 + "\n AAA"},
      {120, 0, a77 + "\n " + a75 + "\n " + std::string(8, 'A')},
      {120, -1, std::string(160, 'A')},
      {120, -7, std::string(160, 'A')},
      {1, 75, "AA\n =="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.zeroBytes) + " bytes from column " +
                 std::to_string(row.startColumn));
    EXPECT_EQ(encodeBase64(std::string(row.zeroBytes, '\0'), row.startColumn), row.text);
  }
}

TEST(Encodings, UrlEscapingKeepsTheSafeSetAndHexEscapesTheRest) {
  struct Row {
    std::string text;
    std::string escaped;
  };
  const Row rows[] = {
      {"o=My Org, c=US", "o%3DMy%20Org%2C%20c%3DUS"},
      {"-./09@AZ_az", "-./09@AZ_az"},
      {":+~!%?&#", "%3A%2B%7E%21%25%3F%26%23"},
      {std::string("\x80\xFF\0\n", 4), "%80%FF%00%0A"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string destination;
    appendUrlEscaped(destination, row.text);
    EXPECT_EQ(destination, row.escaped);
  }
}

TEST(Encodings, UrlEscapingAppendsAfterWhatIsThere) {
  // The function only appends, so existing content and earlier calls are preserved.
  std::string destination = "dn=";
  appendUrlEscaped(destination, "o=My Org, c=US");
  appendUrlEscaped(destination, "o=My Org, c=US");
  EXPECT_EQ(destination, "dn=o%3DMy%20Org%2C%20c%3DUSo%3DMy%20Org%2C%20c%3DUS");
}

}  // namespace
