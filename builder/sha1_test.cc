/*
 * Checks the SHA-1 routines against known digests and against the sha1sum program. Each message is
 * fed whole and in pieces, so block boundaries fall at different offsets within Update calls.
 * Further tests cover End restarting the context, End refusing a short buffer, and the 0/1 results
 * of the one-shot Hash and HashText wrappers.
 */
#include "builder/sha1.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// Gives lower-case hex, high nibble first, so 0xA9 becomes "a9". The result is always 40
// characters, the form sha1sum prints.
std::string hex(const unsigned char* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < SHA1_LENGTH; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0F];
  }
  return text;
}

const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Feeds the message in pieces of `pieceSize` bytes (all at once for 0).
std::string digestInPieces(const std::string& message, std::size_t pieceSize) {
  SHA1Context ctx;
  https_SHA1_Begin(&ctx);
  // An empty message gives step 0, but the loop condition fails at once, so nothing loops. End
  // then pads an empty message, which is how the empty vector gets a digest even though
  // https_SHA1_Hash refuses length 0.
  std::size_t step = pieceSize == 0 ? message.size() : pieceSize;
  for (std::size_t i = 0; i < message.size(); i += step) {
    // min trims the last piece: 1000 bytes in steps of 63 end with a 55-byte piece, since 15 × 63
    // = 945.
    https_SHA1_Update(&ctx, bytesOf(message) + i, std::min(step, message.size() - i));
  }
  unsigned char digest[SHA1_LENGTH];
  unsigned int digestLen = 0;
  EXPECT_TRUE(https_SHA1_End(&ctx, digest, &digestLen, SHA1_LENGTH));
  EXPECT_EQ(digestLen, SHA1_LENGTH);
  return hex(digest);
}

// The digest the coreutils program gives for the bytes.
std::string sha1sumOf(const std::string& bytes) {
  TempDir dir;
  std::string path = dir / "data";
  writeFile(path, bytes);
  // The data comes in on standard input, so sha1sum appends a stdin marker after the hex. Only the
  // first 40 characters are kept.
  std::string command = "sha1sum < '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // A failure returns a text instead of a digest, so the comparison fails with a readable value.
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? std::string(line, 40) : "no output";
  ::pclose(pipe);
  return out;
}

TEST(Sha1, GivesTheStandardsTestVectors) {
  struct Row {
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("message of " + std::to_string(row.message.size()) + " bytes");
    EXPECT_EQ(digestInPieces(row.message, 0), row.digest);
    EXPECT_EQ(digestInPieces(row.message, 1), row.digest);
    // Pieces of 63 leave each block one byte short, so every later Update starts mid-block and
    // goes through putByte first.
    EXPECT_EQ(digestInPieces(row.message, 63), row.digest);
  }
}

TEST(Sha1, AgreesWithSha1sumAroundBlockAndPaddingBoundaries) {
  std::mt19937 random(20240611);
  // Padding fits in the same block up to 55 bytes past a block edge and spills into another from
  // 56. So 55/56 and 119/120 test that branch, and 63 to 65 and 127 to 129 test the block edges.
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 54, 55, 56, 57, 63, 64, 65,
                                    119, 120, 127, 128, 129, 1000};
  // The fixed seed keeps these eight extra sizes, each 0 to 1000, the same from run to run.
  for (int i = 0; i < 8; ++i) sizes.push_back(random() % 1001);
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    SCOPED_TRACE("size " + std::to_string(size));
    std::string expected = sha1sumOf(bytes);
    EXPECT_EQ(digestInPieces(bytes, 0), expected);
    // Pieces of 7 never bring 64 bytes in one call, so every byte goes through putByte. The
    // whole-message run takes the word-at-a-time block path instead.
    EXPECT_EQ(digestInPieces(bytes, 7), expected);
  }
}

TEST(Sha1, EndBeginsTheContextAgain) {
  SHA1Context ctx;
  https_SHA1_Begin(&ctx);
  unsigned char digest[SHA1_LENGTH];
  unsigned int digestLen = 0;
  https_SHA1_Update(&ctx, bytesOf("something else"), 14);
  ASSERT_TRUE(https_SHA1_End(&ctx, digest, &digestLen, SHA1_LENGTH));
  // The first message was ended, so this digest equals that of "abc" alone only if End reset the
  // chain and the bit count.
  https_SHA1_Update(&ctx, bytesOf("abc"), 3);
  ASSERT_TRUE(https_SHA1_End(&ctx, digest, &digestLen, SHA1_LENGTH));
  EXPECT_EQ(hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, EndRefusesADigestBufferBelowTwentyBytes) {
  SHA1Context ctx;
  https_SHA1_Begin(&ctx);
  https_SHA1_Update(&ctx, bytesOf("abc"), 3);
  unsigned char digest[SHA1_LENGTH + 1];
  std::fill(std::begin(digest), std::end(digest), 0xEE);
  unsigned int digestLen = 7;
  // Room of 19 is one byte short. End must fail without writing digest or digestLen and without
  // padding the context.
  EXPECT_FALSE(https_SHA1_End(&ctx, digest, &digestLen, SHA1_LENGTH - 1));
  EXPECT_EQ(digestLen, 7u);
  EXPECT_EQ(digest[0], 0xEE);
  // The refused call left the message in place.
  ASSERT_TRUE(https_SHA1_End(&ctx, digest, &digestLen, sizeof digest));
  EXPECT_EQ(hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The buffer has 21 bytes; the extra one keeps its fill, showing End writes exactly 20.
  EXPECT_EQ(digest[SHA1_LENGTH], 0xEE);
}

TEST(Sha1, HashReturnsZeroOrOneForMissingInput) {
  unsigned char digest[SHA1_LENGTH] = {};
  EXPECT_EQ(https_SHA1_Hash(digest, bytesOf("abc"), 3), 0);
  EXPECT_EQ(hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");

  unsigned char untouched[SHA1_LENGTH] = {};
  // Length 0 is refused even with valid pointers, unlike the empty vector fed through Begin,
  // Update and End.
  EXPECT_EQ(https_SHA1_Hash(untouched, bytesOf("abc"), 0), 1);
  EXPECT_EQ(https_SHA1_Hash(untouched, nullptr, 3), 1);
  EXPECT_EQ(https_SHA1_Hash(nullptr, bytesOf("abc"), 3), 1);
  // None of the three refused calls wrote, so the zeroed buffer still hexes to 40 zeros.
  EXPECT_EQ(hex(untouched), std::string(40, '0'));
}

TEST(Sha1, HashTextLeavesOutTheTerminatingNul) {
  unsigned char digest[SHA1_LENGTH] = {};
  EXPECT_EQ(https_SHA1_HashText(digest, "abc"), 0);
  EXPECT_EQ(hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // strlen gives 0 here, which meets the zero-length refusal in https_SHA1_Hash.
  EXPECT_EQ(https_SHA1_HashText(digest, ""), 1);
  EXPECT_EQ(https_SHA1_HashText(digest, nullptr), 1);
}

}  // namespace
