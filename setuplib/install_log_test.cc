/*
 * Tests InstallLog by writing entries into a log in a temporary directory and comparing the file
 * with stamps removed, since the time varies. withoutStamps drops the 22-character prefix that
 * isStampAt recognizes at the start of each line, leaving separator lines and message text to be
 * compared exactly. Each test's log object is destroyed at the end of its test, so the
 * process-wide log is closed before the next test opens its own.
 */
#include "setuplib/install_log.h"

#include <unistd.h>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// True when `text` at `pos` holds a time stamp "[yy/mm/dd:HH:MM:SS] - ".
bool isStampAt(const std::string& text, size_t pos) {
  // A 0 in the shape stands for any digit; every other character must match exactly.
  static const std::string shape = "[00/00/00:00:00:00] - ";
  if (text.size() - pos < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = text[pos + i];
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// Every line without its leading time stamp; a line that should carry one
// and does not is marked, so a missing stamp fails the comparison.
std::string withoutStamps(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (isStampAt(text, pos)) {
      // 22 is the length of the stamp shape.
      out.append(text, pos + 22, end - pos - 22);
    } else {
      out.append(text, pos, end - pos);
    }
    pos = end;
  }
  return out;
}

TEST(InstallLog, EntryStartsWithLocalTimeStamp) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.writeEntry(START, "WebServer", "Installing Server Core...");
  std::string text = readFile(path);
  // The expected size is the separator line, one stamp and the entry, which proves exactly one
  // entry was written.
  ASSERT_EQ(text.size(), 1 + 22 + std::string("[WebServer] Start Installing Server Core...\n").size());
  // The stamp starts at 1 because the separator line feed comes first.
  EXPECT_TRUE(isStampAt(text, 1)) << text;
  EXPECT_EQ(withoutStamps(text), "\n[WebServer] Start Installing Server Core...\n");
}

TEST(InstallLog, HeaderDependsOnWhichOfComponentAndLevelAreGiven) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.writeEntry(INFO, "WebServer", "both %d", 1);
  log.writeEntry(nullptr, "WebServer", "component only");
  log.writeEntry(INFO, nullptr, "level only");
  log.writeEntry(nullptr, nullptr, "neither");
  // The log appends its own line feed, so a message ending in one leaves a blank line.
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
    // log2 finds a log already open, so it creates no second.log and writes into first.log; its
    // destructor then closes the log for log1 too, so "dropped" never appears.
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
  // Each pass destroys its log, so the second run reopens the file and writes another separator.
  for (const char* run : {"one", "two"}) {
    InstallLog log(path.c_str());
    log.writeEntry(INFO, "WebServer", "%s", run);
  }
  EXPECT_EQ(withoutStamps(readFile(path)), "\n[WebServer] Info one\n\n[WebServer] Info two\n");
}

TEST(InstallLog, LinkAtTheLogPathIsNeverAppendedTo) {
  TempDir dir;
  writeFile(dir / "decoy", "precious\n");
  const std::string decoy = fileState(dir / "decoy");
  for (const std::string& target : {dir / "decoy", dir / "newfile"}) {
    std::string path = dir / "setup.log";
    // With O_NOFOLLOW the open fails whether the link points at an existing file or at a missing
    // one, so the target is neither appended to nor created.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    InstallLog log(path.c_str());
    EXPECT_FALSE(log.isOpened()) << target;
    log.writeEntry(FATAL, "WebServer", "lost");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  EXPECT_EQ(fileState(dir / "decoy"), decoy);
  EXPECT_FALSE(fileExists(dir / "newfile"));
}

TEST(InstallLog, UnopenablePathDropsEntriesSilently) {
  TempDir dir;
  std::string path = dir / "missing/setup.log";
  // The parent directory is missing, so the open fails and no path is recorded.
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
  // Checks that an entry of 100000 characters reaches the file without being truncated.
  std::string big(100000, 'x');
  log.writeEntry(INFO, "WebServer", "%s|end", big.c_str());
  EXPECT_EQ(withoutStamps(readFile(path)), "\n[WebServer] Info " + big + "|end\n");
}

TEST(InstallLog, LogStartNamesTheCurrentTimeWithoutLineFeed) {
  TempDir dir;
  std::string path = dir / "setup.log";
  InstallLog log(path.c_str());
  log.logStart("WebServer");
  // ctime's form: "Fri Jan 31 14:05:09 2025", 24 characters.
  std::string text = withoutStamps(readFile(path));
  const std::string head = "\n[WebServer] Info Log starts ";
  ASSERT_EQ(text.size(), head.size() + 24 + 1) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Offset 3 is the space after the day name, and 13 is the first colon of the time.
  EXPECT_EQ(text[head.size() + 3], ' ');
  EXPECT_EQ(text[head.size() + 13], ':');
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
