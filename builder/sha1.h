#ifndef BUILDER_SHA1_H_
#define BUILDER_SHA1_H_

// SHA-1 as the Secure Hash Standard (FIPS 180-1) defines it, used for the
// administrator password digest.

#include <cstddef>
#include <cstdint>

inline constexpr unsigned int SHA1_LENGTH = 20;

// The state of one SHA-1 computation. Plain data: it may be copied to fork a
// computation.
struct SHA1Context {
  uint32_t chain[5];       // chaining words
  uint32_t schedule[80];   // message schedule; [0..15] collect the current block
  int blockLength;         // bytes already in the current block (0..63)
  uint32_t bitCountHigh;   // total message length in bits, high half
  uint32_t bitCountLow;    // and low half
};

// Loads the initial chaining values and clears the block position and count.
void https_SHA1_Begin(SHA1Context* ctx);

// Appends `length` bytes; every completed 64-byte block is compressed at once.
// `bytes` may be null only when `length` is 0.
void https_SHA1_Update(SHA1Context* ctx, const unsigned char* bytes, std::size_t length);

// Pads the message, writes the 20 digest bytes (big-endian words) to `digest`,
// stores 20 in `*digestLen` and begins `ctx` again for a new message.
// Requires maxDigestLen >= 20 (the room at `digest`); when that is not met it
// returns false and touches neither the buffers nor the context.
[[nodiscard]] bool https_SHA1_End(SHA1Context* ctx, unsigned char* digest,
                                  unsigned int* digestLen, unsigned int maxDigestLen);

// Writes the SHA-1 of `length` bytes into `digest` (20 bytes of room) and
// returns 0. Returns 1 and computes nothing when `digest` or `bytes` is null
// or `length` is 0: an empty message has no digest here.
int https_SHA1_Hash(unsigned char* digest, const unsigned char* bytes, std::size_t length);

// The same over the bytes of a NUL-terminated text without its NUL; 1 for a
// null or empty text.
int https_SHA1_HashText(unsigned char* digest, const char* text);

#endif  // BUILDER_SHA1_H_
