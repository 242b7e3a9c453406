#include "setuplib/install_log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// Entries without their time stamps, which are checked once on their own.
std::string withoutStamps(const std::string& text) {
  static const std::regex stamp(R"(\[\d\d/\d\d/\d\d:\d\d:\d\d:\d\d\] - )");
  return std::regex_replace(text, stamp, "");
}

TEST(InstallLog, EntryStartsWithLocalTimeStamp) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.writeEntry(START, "WebServer", "Installing Server Core...");
  std::string text = readFile(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\n\[\d\d/\d\d/\d\d:\d\d:\d\d:\d\d\] - \[WebServer\] Start Installing Server Core\.\.\.\n)")))
      << text;
}

TEST(InstallLog, HeaderDependsOnWhichOfComponentAndLevelAreGiven) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.writeEntry(INFO, "WebServer", "both %d", 1);
  log.writeEntry(nullptr, "WebServer", "component only");
  log.writeEntry(INFO, nullptr, "level only");
  log.writeEntry(nullptr, nullptr, "neither");
  log.writeEntry(INFO, "WebServer", "ends in a line feed\n");
  EXPECT_EQ(withoutStamps(readFile(path)),
            "\n"
            "[WebServer] Info both 1\n"
            "[WebServer] component only\n"
            "Info level only\n"
            "neither\n"
            "[WebServer] Info ends in a line feed\n\n");
}

TEST(InstallLog, SecondLogWritesToTheFirstAndEitherDestructorClosesIt) {
  TempDir dir;
  std::string first = dir / "first.log";
  std::string second = dir / "second.log";
  auto log1 = std::make_unique<InstallLog>(first.c_str());
  EXPECT_TRUE(log1->isOpened());
  {
    InstallLog log2(second.c_str());
    EXPECT_FALSE(log2.isOpened());
    EXPECT_EQ(InstallLog::logPath(), first);
    log2.writeEntry(INFO, "WebServer", "through the second");
  }
  EXPECT_FALSE(fileExists(second));
  log1->writeEntry(INFO, "WebServer", "dropped");
  log1.reset();
  EXPECT_EQ(withoutStamps(readFile(first)), "\n[WebServer] Info through the second\n");
}

TEST(InstallLog, TwoRunsAppendWithAnEmptyLineBetween) {
  TempDir dir;
  std::string path = dir / "setup.log";
  for (const char* run : {"one", "two"}) {
    InstallLog log(path.c_str());
    log.writeEntry(INFO, "WebServer", "%s", run);
  }
  EXPECT_EQ(withoutStamps(readFile(path)), "\n[WebServer] Info one\n\n[WebServer] Info two\n");
}

TEST(InstallLog, UnopenablePathDropsEntriesSilently) {
  TempDir dir;
  std::string path = dir / "missing/setup.log";
  InstallLog log(path.c_str());
  EXPECT_FALSE(log.isOpened());
  EXPECT_FALSE(InstallLog::logPath().has_value());
  log.writeEntry(FATAL, "WebServer", "lost");
  EXPECT_FALSE(fileExists(path));

  InstallLog none(nullptr);
  EXPECT_FALSE(none.isOpened());
}

TEST(InstallLog, LongEntriesAreWrittenWhole) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  std::string big(100000, 'x');
  log.writeEntry(INFO, "WebServer", "%s|end", big.c_str());
  EXPECT_EQ(withoutStamps(readFile(path)), "\n[WebServer] Info " + big + "|end\n");
}

TEST(InstallLog, LogStartNamesTheCurrentTimeWithoutLineFeed) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.logStart("WebServer");
  EXPECT_TRUE(std::regex_match(
      withoutStamps(readFile(path)),
      std::regex(R"(\n\[WebServer\] Info Log starts \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n)")))
      << readFile(path);
}

}  // namespace
