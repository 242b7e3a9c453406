#include "builder/sha1.h"

#include <cstring>

namespace {

uint32_t rotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Compresses the block collected in schedule[0..15] into the chaining words.
// (builder/CMakeLists.txt turns GCC's vectorizer off for this file: the
// vectorised schedule loop reads words it has just stored in wider loads,
// which stalls on store forwarding and made it the hot spot.)
void compressBlock(SHA1Context* ctx) {
  // A local schedule: writes through ctx could alias the chaining words and
  // would keep every value in memory.
  uint32_t w[80];
  std::memcpy(w, ctx->schedule, 16 * sizeof(uint32_t));
  for (int t = 16; t < 80; ++t) {
    w[t] = rotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  uint32_t a = ctx->chain[0], b = ctx->chain[1], c = ctx->chain[2];
  uint32_t d = ctx->chain[3], e = ctx->chain[4];
  // Four branch-free passes of twenty rounds, each unrolled whole so that the
  // five working variables rotate by renaming instead of by moves.
  auto round = [&](uint32_t f, uint32_t k, uint32_t word) {
    uint32_t temp = rotateLeft(a, 5) + f + e + word + k;
    e = d;
    d = c;
    c = rotateLeft(b, 30);
    b = a;
    a = temp;
  };
#pragma GCC unroll 20
  for (int t = 0; t < 20; ++t) round((b & c) | (~b & d), 0x5A827999, w[t]);
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1, w[t]);
#pragma GCC unroll 20
  for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6, w[t]);
  ctx->chain[0] += a;
  ctx->chain[1] += b;
  ctx->chain[2] += c;
  ctx->chain[3] += d;
  ctx->chain[4] += e;
}

// Places one byte big-endian into the block, compressing it when full.
void putByte(SHA1Context* ctx, unsigned char byte) {
  uint32_t& word = ctx->schedule[ctx->blockLength / 4];
  int shift = 24 - 8 * (ctx->blockLength % 4);
  word = (word & ~(uint32_t{0xFF} << shift)) | (uint32_t{byte} << shift);
  if (++ctx->blockLength == 64) {
    compressBlock(ctx);
    ctx->blockLength = 0;
  }
}

}  // namespace

void https_SHA1_Begin(SHA1Context* ctx) {
  ctx->chain[0] = 0x67452301;
  ctx->chain[1] = 0xEFCDAB89;
  ctx->chain[2] = 0x98BADCFE;
  ctx->chain[3] = 0x10325476;
  ctx->chain[4] = 0xC3D2E1F0;
  std::memset(ctx->schedule, 0, sizeof ctx->schedule);
  ctx->blockLength = 0;
  ctx->bitCountHigh = 0;
  ctx->bitCountLow = 0;
}

void https_SHA1_Update(SHA1Context* ctx, const unsigned char* bytes, std::size_t length) {
  uint64_t bits = (uint64_t{ctx->bitCountHigh} << 32 | ctx->bitCountLow) + uint64_t{length} * 8;
  ctx->bitCountHigh = static_cast<uint32_t>(bits >> 32);
  ctx->bitCountLow = static_cast<uint32_t>(bits);
  std::size_t i = 0;
  while (i < length && ctx->blockLength != 0) putByte(ctx, bytes[i++]);
  // Whole blocks are loaded a word at a time rather than byte by byte.
  for (; length - i >= 64; i += 64) {
    const unsigned char* block = bytes + i;
    for (int t = 0; t < 16; ++t) {
      ctx->schedule[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 |
                         uint32_t{block[4 * t + 2]} << 8 | uint32_t{block[4 * t + 3]};
    }
    compressBlock(ctx);
  }
  while (i < length) putByte(ctx, bytes[i++]);
}

bool https_SHA1_End(SHA1Context* ctx, unsigned char* digest, unsigned int* digestLen,
                    unsigned int maxDigestLen) {
  if (maxDigestLen < SHA1_LENGTH) return false;
  // The length must be taken before padding, which goes through putByte and
  // leaves the bit count alone.
  uint32_t hi = ctx->bitCountHigh, lo = ctx->bitCountLow;
  putByte(ctx, 0x80);
  while (ctx->blockLength != 56) putByte(ctx, 0);
  for (int shift = 24; shift >= 0; shift -= 8) {
    putByte(ctx, static_cast<unsigned char>(hi >> shift));
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    putByte(ctx, static_cast<unsigned char>(lo >> shift));
  }
  for (unsigned int i = 0; i < SHA1_LENGTH; ++i) {
    digest[i] = static_cast<unsigned char>(ctx->chain[i / 4] >> (24 - 8 * (i % 4)));
  }
  *digestLen = SHA1_LENGTH;
  https_SHA1_Begin(ctx);
  return true;
}

int https_SHA1_Hash(unsigned char* digest, const unsigned char* bytes, std::size_t length) {
  if (digest == nullptr || bytes == nullptr || length == 0) return 1;
  SHA1Context ctx;
  https_SHA1_Begin(&ctx);
  https_SHA1_Update(&ctx, bytes, length);
  unsigned int digestLen = 0;
  return https_SHA1_End(&ctx, digest, &digestLen, SHA1_LENGTH) ? 0 : 1;
}

int https_SHA1_HashText(unsigned char* digest, const char* text) {
  if (text == nullptr) return 1;
  return https_SHA1_Hash(digest, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}
