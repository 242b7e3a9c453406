/*
 * Builds the administrator password's digest entry: the SHA-1 of the password bytes,
 * base64-encoded after a "{SHA}" prefix, or nullopt when the password is absent or empty or
 * hashing fails.
 */
#include "builder/password_digest.h"

#include "builder/encodings.h"
#include "builder/sha1.h"

std::optional<std::string> https_sha1_pw_enc(std::optional<std::string_view> password) {
  if (!password || password->empty()) return std::nullopt;
  unsigned char digest[SHA1_LENGTH];
  if (https_SHA1_Hash(digest, reinterpret_cast<const unsigned char*>(password->data()),
                      password->size()) != 0) {
    return std::nullopt;
  }
  std::string entry = "{SHA}";
  entry += encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), SHA1_LENGTH), -1);
  return entry;
}
