#ifndef BUILDER_PASSWORD_DIGEST_H_
#define BUILDER_PASSWORD_DIGEST_H_

// The administrator password's digest entry. coresetup links this unit;
// install takes the same function from the server library instead, which
// exports it under this name, so the builder's writers call whichever the
// program was linked with.

#include <optional>
#include <string>
#include <string_view>

// "{SHA}" followed by the unfolded base64 of the password's SHA-1 digest,
// 33 characters. nullopt for an absent or empty password, which has no entry.
std::optional<std::string> https_sha1_pw_enc(std::optional<std::string_view> password);

#endif  // BUILDER_PASSWORD_DIGEST_H_
