#ifndef BENCH_INPUTS_H_
#define BENCH_INPUTS_H_

// The inputs every benchmark reads, made the same way for this system's code
// and for its peers, so that both sides read byte-identical files.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Value lengths of install-cache entries: short for the key-count series,
// long (lines stay under libinih's 200-byte line limit) for the size series.
inline constexpr std::size_t kShortValue = 16;
inline constexpr std::size_t kLongValue = 150;

// An install cache of `keys` unique "KeyN=value" lines in sections of 100
// keys ("[SectionN]"), the first 100 in the general section.
std::string cacheText(std::size_t keys, std::size_t valueLength);
// How many keys of that value length make a cache of about `bytes` bytes.
std::size_t keysForSize(std::size_t bytes, std::size_t valueLength);

// The token names and their values used by every template.
const std::vector<std::pair<std::string, std::string>>& templateTokens();
// A configuration-like template of about `bytes` bytes, one known token per
// line on average (some lines none, some two, a few unknown tokens), each
// written as open + NAME + close ("%%%", "%%%" for the token replacer; "${",
// "}" for envsubst).
std::string templateText(std::size_t bytes, const std::string& open, const std::string& close);

// Writes into `dir` what bench/run.sh feeds to the peers: keys-N.inf and
// size-N.inf (the same caches the library benchmarks read), template.tpl and
// template.env (50 MB, the two token syntaxes), tokens.sed (one substitution
// per token), tokens.env (NAME=value lines), tokens.args (NAME=value words
// for token_cli) and sha1.bin (100 MiB). False when a file cannot be written.
bool writePeerInputs(const std::string& dir);

#endif  // BENCH_INPUTS_H_
