/*
 * Classifies a command line by exact comparison of its single argument, so prefixes and bundled
 * letters never match.
 */
#include "builder/info_request.h"

#include <string_view>

InfoRequest infoRequestOf(int argc, const char* const* argv) {
  // argc counts the program name, so 2 means exactly one argument; argc 0 or 1 returns before
  // argv[1] is read.
  if (argc != 2) return InfoRequest::kNone;
  std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") return InfoRequest::kHelp;
  if (arg == "--version") return InfoRequest::kVersion;
  return InfoRequest::kNone;
}
