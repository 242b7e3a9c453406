#include "tree/tree_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tree/as_account.h"
#include "tests/testutil.h"

namespace {

// An instance-like tree "top" and, beside it, a decoy that planted links and
// escaping paths aim at. Every case runs with openat2 and with the walk used
// where the kernel lacks it.
class TreeDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) walk_ = std::make_unique<TreeWalkWithoutOpenat2>();
    for (const char* dir : {"top", "top/config", "top/logs", "outside"})
      ASSERT_EQ(::mkdir((dir_ / dir).c_str(), 0755), 0) << dir;
    writeFile(dir_ / "top/config/obj.conf", "live\n");
    writeFile(dir_ / "outside/decoy", "decoy\n");
    ASSERT_EQ(::symlink((dir_ / "outside/decoy").c_str(), (dir_ / "top/config/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "top/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (dir_ / "top/config/up").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "top/config/fifo").c_str(), 0600), 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = dir_ / "top/config/socket";
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(TreeDir::open(dir_ / "top", &top_).ok());
    decoy_ = fileState(dir_ / "outside/decoy");
  }
  void TearDown() override { EXPECT_EQ(fileState(dir_ / "outside/decoy"), decoy_); }

  TempDir dir_;
  std::unique_ptr<TreeWalkWithoutOpenat2> walk_;
  FileDescriptor socket_;
  TreeDir top_;
  std::string decoy_;
};

struct PathCase {
  const char* path;
  int readCode;  // readFile's code: 0 accepted, else the refusal
};

TEST_P(TreeDirTest, ReadsOnlyRegularFilesBeneathWithoutLinks) {
  const PathCase cases[] = {
      {"config/obj.conf", 0},
      {"./config//obj.conf", 0},
      {"config/link", ELOOP},
      {"linkdir/decoy", ELOOP},
      {"config/up/decoy", ELOOP},
      {"config/../../outside/decoy", EXDEV},
      {"../outside/decoy", EXDEV},
      {"/etc/passwd", EXDEV},
      {"config/fifo", kNotRegular},
      {"config/socket", kNotRegular},
      {"config", kNotRegular},
      {"config/missing", ENOENT},
  };
  for (const PathCase& c : cases) {
    std::string text = "untouched";
    TreeStatus status = top_.readFile(c.path, 1024, &text);
    EXPECT_EQ(status.code, c.readCode) << c.path << ": " << status.message;
    if (c.readCode == 0) {
      EXPECT_EQ(text, "live\n") << c.path;
    } else {
      EXPECT_NE(status.message.find("top/"), std::string::npos) << c.path << ": " << status.message;
    }
  }
}

TEST_P(TreeDirTest, RefusesToReplaceOrWriteAnythingButARegularFile) {
  const PathCase cases[] = {
      {"config/link", ELOOP},
      {"linkdir/decoy", ELOOP},
      {"config/fifo", kNotRegular},
      {"config/socket", kNotRegular},
      {"config", kNotRegular},
      {"../outside/decoy", EXDEV},
  };
  for (const PathCase& c : cases) {
    TreeStatus status = top_.replaceFile(c.path, "evil\n");
    EXPECT_EQ(status.code, c.readCode) << c.path << ": " << status.message;
    FileDescriptor file;
    EXPECT_EQ(top_.openFile(c.path, O_WRONLY | O_TRUNC, &file).code, c.readCode) << c.path;
  }
  struct stat st;
  ASSERT_TRUE(top_.stat("config/fifo", &st).ok());
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::vector<std::string> names;
  ASSERT_TRUE(top_.list("config", &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link", "obj.conf", "socket", "up"}));
}

TEST_P(TreeDirTest, ReplacesKeepingTheModeAndCreatesNewFilesExclusively) {
  ASSERT_EQ(::chmod((dir_ / "top/config/obj.conf").c_str(), 0640), 0);
  ASSERT_TRUE(top_.replaceFile("config/obj.conf", "new\n").ok());
  EXPECT_EQ(readFile(dir_ / "top/config/obj.conf"), "new\n");
  EXPECT_EQ(fileMode(dir_ / "top/config/obj.conf"), 0640);
  ASSERT_TRUE(top_.replaceFile("config/fresh", "x", 0644).ok());
  EXPECT_EQ(fileMode(dir_ / "top/config/fresh"), 0644);

  FileDescriptor file;
  EXPECT_EQ(top_.createFile("config/fifo", 0600, &file).code, EEXIST);
  EXPECT_EQ(top_.createFile("config/link", 0600, &file).code, EEXIST);
  ASSERT_TRUE(top_.createFile("config/obj.conf.2", 0600, &file).ok());
  EXPECT_TRUE(writeAll(file.get(), "copy"));
}

TEST_P(TreeDirTest, SaysWhenAFileIsLargerThanTheBoundInsteadOfCuttingIt) {
  writeFile(dir_ / "top/logs/errors", std::string(100, 'x'));
  std::string text;
  TreeStatus status = top_.readFile("logs/errors", 99, &text);
  EXPECT_EQ(status.code, EFBIG);
  EXPECT_NE(status.message.find("larger than 99 bytes"), std::string::npos) << status.message;
  ASSERT_TRUE(top_.readFile("logs/errors", 100, &text).ok());
  EXPECT_EQ(text.size(), 100u);
}

TEST_P(TreeDirTest, RemovesLinksThemselvesAndNeverTheirTargets) {
  ASSERT_TRUE(top_.removeTree("linkdir").ok());
  ASSERT_TRUE(top_.removeTree("config").ok());
  EXPECT_TRUE(top_.removeTree("config").ok()) << "a missing path is already removed";
  EXPECT_FALSE(fileExists(dir_ / "top/config"));
  EXPECT_TRUE(fileExists(dir_ / "outside/decoy"));
  EXPECT_EQ(top_.removeTree("../outside").code, EXDEV);
}

TEST_P(TreeDirTest, OpensTheTopOnlyWhenItIsADirectoryAndNotALink) {
  TreeDir dir;
  EXPECT_EQ(TreeDir::open(dir_ / "top/linkdir", &dir).code, ELOOP);
  EXPECT_EQ(TreeDir::open(dir_ / "top/config/obj.conf", &dir).code, kNotRegular);
  EXPECT_EQ(TreeDir::open(dir_ / "absent", &dir).code, ENOENT);
  ASSERT_TRUE(top_.openDir("config", &dir).ok());
  EXPECT_EQ(dir.path(), dir_ / "top/config");
  EXPECT_EQ(top_.openDir("linkdir", &dir).code, ELOOP);
}

TEST_P(TreeDirTest, RenamesWithoutReplacing) {
  writeFile(dir_ / "top/other", "other\n");
  EXPECT_EQ(top_.renameNoReplace("config", "other").code, EEXIST);
  ASSERT_TRUE(top_.renameNoReplace("config", "moved").ok());
  EXPECT_EQ(readFile(dir_ / "top/moved/obj.conf"), "live\n");
}

INSTANTIATE_TEST_SUITE_P(BothWalks, TreeDirTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(AsAccount, EscapesControlCharactersButKeepsLinesAndTabs) {
  EXPECT_EQ(escapeControlChars("a\tb\n\x1b[2J\x07\x7f\xc3\xa9"), "a\tb\n\\x1b[2J\\x07\\x7f\xc3\xa9");
}

TEST(AsAccount, AnEscapingStreamEscapesWhatItPassesOn) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* target = ::open_memstream(&text, &size);
  ASSERT_NE(target, nullptr);
  std::FILE* escaping = openEscapingStream(target);
  ASSERT_NE(escaping, nullptr);
  std::fprintf(escaping, "name %s\n", "www\x1b[31m");
  EXPECT_EQ(std::fclose(escaping), 0);
  std::fclose(target);
  EXPECT_EQ(std::string(text, size), "name www\\x1b[31m\n");
  std::free(text);
}

TEST(AsAccount, HandsBackDataStatusAndAnEscapedReport) {
  char* outText = nullptr;
  size_t outSize = 0;
  std::FILE* out = ::open_memstream(&outText, &outSize);
  ASSERT_NE(out, nullptr);
  AccountRunResult result = runAsAccount(TreeAccount{::geteuid(), ::getegid()}, out, stderr,
                                         [](std::FILE* childOut, std::FILE*, std::string* data) {
                                           std::fputs("tag \x1b]0;x\x07\n", childOut);
                                           *data = std::string(100000, 'd');
                                           return 7;
                                         });
  std::fclose(out);
  std::string report(outText, outSize);
  std::free(outText);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.data.size(), 100000u);
  EXPECT_EQ(report, "tag \\x1b]0;x\\x07\n");
}

// The data reaches the sink while the work writes it, so the sink can bound
// a work that would write without end.
TEST(AsAccount, StreamsDataAsTheWorkWritesItAndARefusalEndsTheWork) {
  const TreeAccount self{::geteuid(), ::getegid()};
  std::string seen;
  AccountRunResult whole = streamAsAccount(
      self, stdout, stderr,
      [](int dataFd) {
        for (char c : {'a', 'b', 'c'}) {
          if (!writeAll(dataFd, std::string(10000, c))) return 1;
        }
        return 0;
      },
      [&](std::string_view chunk) {
        seen += chunk;
        return true;
      });
  EXPECT_EQ(whole.status, 0) << whole.error;
  EXPECT_EQ(seen, std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c'));

  size_t taken = 0;
  AccountRunResult refused = streamAsAccount(
      self, stdout, stderr,
      [](int dataFd) {
        while (writeAll(dataFd, std::string(4096, 'x'))) {
        }
        return 0;
      },
      [&](std::string_view chunk) {
        taken += chunk.size();
        return taken < 100000;
      });
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.error, "the data handed back was refused");
}

TEST(AsAccount, RunsAsTheAccountThatOwnsTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 1, 1), 0);  // daemon on Debian
  TreeDir top;
  ASSERT_TRUE(TreeDir::open(dir.path(), &top).ok());
  TreeAccount owner;
  ASSERT_TRUE(treeOwner(top, &owner).ok());
  EXPECT_EQ(owner.uid, 1u);
  AccountRunResult result = runAsAccount(owner, stdout, stderr, [](std::FILE*, std::FILE*, std::string* data) {
    *data = std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " " +
            std::to_string(::setuid(0));
    gid_t groups[8];
    *data += " " + std::to_string(::getgroups(8, groups));
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(result.data, "1 1 -1 1");
}

}  // namespace
