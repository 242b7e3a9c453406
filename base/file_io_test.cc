#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// A pipe whose write end has been given `content` and closed.
FileDescriptor pipeHolding(const std::string& content) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  EXPECT_TRUE(writeAll(writeEnd.get(), content));
  return readEnd;
}

TEST(FileDescriptor, ClosesOnScopeExitAndHandsOverOnMove) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor keep(ends[0]);
  {
    FileDescriptor writeEnd(ends[1]);
    FileDescriptor moved(std::move(writeEnd));
    EXPECT_FALSE(writeEnd.isOpen());
    EXPECT_EQ(moved.get(), ends[1]);
  }
  // The write end is closed: the reader sees end of file at once.
  std::string text;
  EXPECT_EQ(readToEnd(keep.get(), &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(keep.reset(), 0);
  EXPECT_FALSE(keep.isOpen());
  EXPECT_EQ(keep.reset(), 0);
}

TEST(ReadToEnd, AppendsEverythingAcrossManyReads) {
  // Larger than one pipe buffer would hold at once is not needed: the
  // writer is done before the reader starts, so keep it within 64 KiB.
  const std::string content(60000, 'x');
  FileDescriptor fd = pipeHolding(content + "end");
  std::string text = "before:";
  EXPECT_EQ(readToEnd(fd.get(), &text), 0);
  EXPECT_EQ(text, "before:" + content + "end");
}

TEST(ReadToEnd, StopsAtTheLimitWithExactlyThatMuch) {
  struct Case {
    std::string content;
    std::size_t limit;
    int result;
    std::string text;
  } cases[] = {
      {"abcdef", 6, 0, "abcdef"},
      {"abcdef", 5, EFBIG, "abcde"},
      {"abcdef", 0, EFBIG, ""},
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    FileDescriptor fd = pipeHolding(c.content);
    std::string text;
    EXPECT_EQ(readToEnd(fd.get(), &text, c.limit), c.result) << c.content << " " << c.limit;
    EXPECT_EQ(text, c.text) << c.content << " " << c.limit;
  }
}

TEST(ReadToEnd, ReportsTheErrnoOfAFailedRead) {
  std::string text;
  EXPECT_EQ(readToEnd(-1, &text), EBADF);
  FileDescriptor directory(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(directory.isOpen());
  EXPECT_EQ(readToEnd(directory.get(), &text), EISDIR);
  EXPECT_EQ(text, "");
}

TEST(WriteAll, FailsWithErrnoOnABadDescriptor) {
  errno = 0;
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(writeAll(-1, ""));
}

}  // namespace
