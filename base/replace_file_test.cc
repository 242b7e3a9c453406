/*
 * Exercises replaceFileIn on the real file system through PathDir, whose fixed process id makes
 * the temporary name predictable and whose rename can be made to fail. Each test builds files in a
 * fresh TempDir, calls replaceFileIn, then checks contents and modes and, through namesIn, that
 * nothing but the expected names is left in the directory.
 */
#include "base/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// The real file system, by path, with a rename that can be made to fail.
class PathDir : public ReplaceDir {
 public:
  int lstat(const std::string& path, struct stat* st) override { return ::lstat(path.c_str(), st); }
  // O_EXCL makes a taken name fail with EEXIST, the case createTemporary answers by removing the
  // name once and creating it again.
  int createNew(const std::string& path, mode_t mode) override {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  int rename(const std::string& from, const std::string& to) override {
    // A nonzero renameErrno fails the rename before the disk is touched, so the cleanup after a
    // good write and sync can be checked.
    if (renameErrno != 0) {
      errno = renameErrno;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  }
  int remove(const std::string& path) override { return ::unlink(path.c_str()); }
  int fsync(int fd) override { return ::fsync(fd); }
  bool isRoot() override { return ::geteuid() == 0; }
  // Fixed, so the tests know the temporary name: for dir/conf it is dir/.conf.new-4242.
  pid_t processId() override { return 4242; }

  int renameErrno = 0;
};

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  // When opendir fails, stream is null, the loop ends at once and the set comes back empty.
  while (const struct dirent* entry = stream ? ::readdir(stream) : nullptr) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
  }
  if (stream) ::closedir(stream);
  return names;
}

auto writing(std::string text) {
  // The text is captured by value, so the returned function stays valid after writing returns.
  return [text](int fd) { return writeAll(fd, text); };
}

TEST(ReplaceFile, ReplacesWholeKeepingTheModeAndCreatesWithTheGivenOne) {
  TempDir dir;
  PathDir place;
  writeFile(dir / "conf", "old\n");
  ASSERT_EQ(::chmod((dir / "conf").c_str(), 0640), 0);
  // A file already at the temporary name: createNew fails with EEXIST, the name is removed and
  // made again, and the last listing shows it gone.
  writeFile(dir / ".conf.new-4242", "left by a dead process with our pid");

  EXPECT_EQ(replaceFileIn(place, dir / "conf", writing("new\n"), 0600), 0);
  EXPECT_EQ(readFile(dir / "conf"), "new\n");
  // The old file's 0640 is kept although newMode is 0600; newMode applies only to a file that did
  // not exist.
  EXPECT_EQ(fileMode(dir / "conf"), 0640);

  FileDescriptor kept;
  EXPECT_EQ(replaceFileIn(place, dir / "fresh", writing("x"), 0600, &kept), 0);
  EXPECT_EQ(fileMode(dir / "fresh"), 0600);
  ASSERT_TRUE(kept.isOpen());
  std::string text;
  // Writing left the offset at the end, so it is rewound before the new text is read back through
  // the kept descriptor.
  ASSERT_EQ(::lseek(kept.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(readToEnd(kept.get(), &text), 0);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"conf", "fresh"}));
}

TEST(ReplaceFile, RefusesWhatIsNotARegularFileAndWritesNothing) {
  TempDir dir;
  PathDir place;
  writeFile(dir / "decoy", "decoy\n");
  ASSERT_EQ(::symlink((dir / "decoy").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    int code;
    mode_t type;
  } cases[] = {{"link", ELOOP, S_IFLNK}, {"fifo", kNotRegular, S_IFIFO}, {"dir", kNotRegular, S_IFDIR}};
  for (const auto& c : cases) {
    struct stat old {};
    // lstat does not follow the link, so it is refused with ELOOP although it points to a regular
    // file; old still receives the stat of what is there.
    EXPECT_EQ(replaceFileIn(place, dir / c.name, writing("evil\n"), 0644, nullptr, &old), c.code) << c.name;
    EXPECT_EQ(old.st_mode & S_IFMT, c.type) << c.name;
  }
  EXPECT_EQ(readFile(dir / "decoy"), "decoy\n");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"decoy", "dir", "fifo", "link"}));
}

TEST(ReplaceFile, AFailedWriteOrRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  PathDir place;
  writeFile(dir / "conf", "old\n");
  auto failing = [](int) {
    errno = ENOSPC;
    return false;
  };
  // The failing writer sets ENOSPC itself; the code is taken before the temporary is removed, so
  // it survives the cleanup.
  EXPECT_EQ(replaceFileIn(place, dir / "conf", failing, 0600), ENOSPC);
  place.renameErrno = EIO;
  EXPECT_EQ(replaceFileIn(place, dir / "conf", writing("new\n"), 0600), EIO);
  EXPECT_EQ(readFile(dir / "conf"), "old\n");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"conf"}));
}

}  // namespace
