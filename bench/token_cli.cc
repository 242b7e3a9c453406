// token_cli TEMPLATE TARGET PAIRS: the token replacer as a program, so it can
// be timed beside sed and envsubst. PAIRS is a file of NAME=value lines.
#include <cstdio>
#include <fstream>
#include <string>

#include "builder/token_replacer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: token_cli TEMPLATE TARGET PAIRS\n", stderr);
    return 2;
  }
  try {
    TokenReplacer replacer{std::string(argv[1]), std::string(argv[2])};
    std::ifstream pairs(argv[3]);
    std::string line;
    while (std::getline(pairs, line)) {
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      replacer.addToken(std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1));
    }
    replacer.replaceTokens();
  } catch (const TokenError& e) {
    std::fprintf(stderr, "token_cli: %s\n", e.what());
    return 1;
  }
  return 0;
}
