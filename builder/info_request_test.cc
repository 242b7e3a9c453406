/*
 * Table-driven check that only an exact sole argument yields kHelp or kVersion.
 */
#include "builder/info_request.h"

#include <vector>

#include <gtest/gtest.h>

TEST(InfoRequest, OnlyTheSoleArgumentAsksForHelpOrVersion) {
  struct Row {
    std::vector<const char*> args;  // after the program name
    InfoRequest expected;
  };
  // Rows cover the three accepted spellings, no argument, these options among other words, bundled
  // or longer spellings, an unknown letter and a word without dashes.
  const Row rows[] = {
      {{"--help"}, InfoRequest::kHelp},
      {{"-h"}, InfoRequest::kHelp},
      {{"--version"}, InfoRequest::kVersion},
      {{}, InfoRequest::kNone},
      {{"--help", "-f", "cache"}, InfoRequest::kNone},
      {{"-f", "cache", "-h"}, InfoRequest::kNone},
      {{"-hs"}, InfoRequest::kNone},
      {{"--helpme"}, InfoRequest::kNone},
      {{"-V"}, InfoRequest::kNone},
      {{"help"}, InfoRequest::kNone},
  };
  for (const Row& row : rows) {
    // argv[0] is the program name, so a row of n arguments gives argc n+1.
    std::vector<const char*> argv = {"program"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string shown;
    // The row's words go into a failing expectation's message to show which row broke.
    for (const char* arg : row.args) shown += std::string(arg) + " ";
    EXPECT_EQ(infoRequestOf(static_cast<int>(argv.size()), argv.data()), row.expected) << shown;
  }
}
