#include "serverroot/instance_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "serverroot/layout.h"
#include "serverroot/running.h"
#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

class InstanceList : public ::testing::Test {
 protected:
  // An instance with every file the builder makes, each holding a line.
  void makeWhole(const std::string& id) {
    for (const std::string& file : instanceFiles()) {
      std::string path = root_ / (id + "/" + file);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFile(path, "x\n");
    }
  }
  std::string missingIn(const std::string& id) {
    TreeDir instance;
    Status status = TreeDir::open(root_ / id, &instance);
    EXPECT_TRUE(status.ok()) << status.message;
    return missingInstancePart(id, instance);
  }
  std::string listed() {
    std::vector<InstanceEntry> list;
    Status status = listInstanceDirs(root_.path(), &list);
    EXPECT_TRUE(status.ok()) << status.message;
    std::string names;
    for (const InstanceEntry& entry : list) {
      EXPECT_EQ(entry.dir, root_ / entry.id);
      names += entry.id + " ";
    }
    return names;
  }

  TempDir root_;
};

TEST_F(InstanceList, ListsEveryInstanceDirectoryButTheAdministrationServerInNameOrder) {
  for (const char* name : {"https-b", "https-a", "https-admserv", "https-", "http-c", "bin"})
    ::mkdir((root_ / name).c_str(), 0755);
  writeFile(root_ / "https-file", "");
  EXPECT_EQ(listed(), "https-a https-b https-file ");
}

TEST_F(InstanceList, UnreadableRootFailsWithItsErrno) {
  std::vector<InstanceEntry> list;
  Status status = listInstanceDirs(root_ / "none", &list);
  EXPECT_EQ(status.code, ENOENT);
  EXPECT_EQ(status.message, "cannot read the server root " + (root_ / "none") + ": No such file or directory");
}

TEST_F(InstanceList, FirstFileThatKeepsAnInstanceFromBeingWholeIsNamed) {
  makeWhole("https-w");
  EXPECT_EQ(missingIn("https-w"), "");
  const struct {
    std::string file;
    std::string damage;
    std::string expected;
  } rows[] = {
      {"config/tessel.conf", "remove", "config/tessel.conf is missing"},
      {"config/server.xml", "empty", "config/server.xml is empty"},
      {"conf_bk/backups.conf", "empty", "conf_bk/backups.conf is empty"},
      {"rotate", "directory", "rotate is not a regular file"},
      {"config/keyfile", "link", "config/keyfile is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file + " " + row.damage);
    const std::string path = root_ / ("https-w/" + row.file);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (row.damage == "empty") writeFile(path, "");
    if (row.damage == "directory") ::mkdir(path.c_str(), 0700);
    if (row.damage == "link") {
      writeFile(root_ / "decoy", "x\n");
      ASSERT_EQ(::symlink((root_ / "decoy").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(missingIn("https-w"), row.expected);
    std::filesystem::remove(path);
    writeFile(path, "x\n");
  }
  // Files the builder makes empty-able are whole when empty.
  writeFile(root_ / "https-w/config/keyfile", "");
  EXPECT_EQ(missingIn("https-w"), "");
  // The administration server has no reconfig script.
  ASSERT_EQ(::rename((root_ / "https-w").c_str(), (root_ / "https-admserv").c_str()), 0);
  ASSERT_EQ(::unlink((root_ / "https-admserv/reconfig").c_str()), 0);
  EXPECT_EQ(missingIn("https-admserv"), "");
}

TEST(Running, PidFileNamesOneDecimalNumberOnItsFirstLine) {
  const struct {
    std::string text;
    pid_t pid;
  } rows[] = {{"123\n", 123}, {" 123 \r\nx", 123}, {"123", 123}, {"", 0},   {"12a\n", 0},
              {"-5\n", 0},    {"\n123\n", 0},     {"+7\n", 0},   {"99999999999999999999\n", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(recordedPid(row.text), row.pid);
  }
}

TEST(Running, OnlyAProcessStartedForTheInstanceCounts) {
  // This test program was not started with "<dir>/config" among its arguments.
  EXPECT_FALSE(isInstanceProcess(::getpid(), "/nowhere/https-x"));
  EXPECT_FALSE(isInstanceProcess(0, "/nowhere/https-x"));
}

TEST(Running, ThePortHolderIsTheProcessWithTheListeningSocket) {
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.isOpen());
  sockaddr_in address = loopbackAddress(0);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // Bound but not listening: nobody holds the port yet.
  EXPECT_EQ(listeningPortOwner(port).pid, 0);
  EXPECT_FALSE(isListeningOnLoopback(port));

  ASSERT_EQ(::listen(sock.get(), 1), 0);
  PortOwner owner = listeningPortOwner(port);
  EXPECT_EQ(owner.pid, ::getpid());
  ASSERT_FALSE(owner.arguments.empty());
  EXPECT_NE(owner.arguments[0].find("unit_tests"), std::string::npos) << owner.arguments[0];
  EXPECT_FALSE(owner.command.empty());
  EXPECT_EQ(owner.command.find('\n'), std::string::npos);
  EXPECT_TRUE(isListeningOnLoopback(port));

  sock.reset();
  EXPECT_EQ(listeningPortOwner(port).pid, 0);
}

}  // namespace
