#ifndef BUILDER_INFO_REQUEST_H_
#define BUILDER_INFO_REQUEST_H_

// Whether a command line of coresetup or install asks for the program's help
// or version instead of a run.

enum class InfoRequest { kNone, kHelp, kVersion };

// kHelp for the sole argument "--help" or "-h", kVersion for the sole
// argument "--version", else kNone. Only the sole argument counts: with
// more words the option scanners read these letters as they always have
// (coresetup ignores an unknown letter and would still run), so no command
// line that did something before changes meaning.
InfoRequest infoRequestOf(int argc, const char* const* argv);

#endif  // BUILDER_INFO_REQUEST_H_
