/*
 * Tests the instance listing and wholeness checks on real files under a temporary root, and the
 * running-process helpers: pid-file parsing, instance process matching and port ownership through
 * live sockets. The fixture builds whole instances, opens them with TreeDir to reach the TreeDir
 * overload, and turns listInstanceDirs output into space-joined ids. The port tests bind a
 * kernel-chosen loopback port and read /proc/net/tcp to see socket states.
 */
#include "serverroot/instance_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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
    // With no id, instanceFiles gives the full list including reconfig, and parent directories are
    // made first because most files sit under config/ or conf_bk/.
    for (const std::string& file : instanceFiles()) {
      std::string path = root_ / (id + "/" + file);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFile(path, "x\n");
    }
  }
  std::string missingIn(const std::string& id) {
    TreeDir instance;
    // The TreeDir is rooted at the instance directory, so the relative names from instanceFiles
    // resolve inside it.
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
      // Each entry's dir must be the root joined with its id, as listInstanceDirs builds it.
      EXPECT_EQ(entry.dir, root_ / entry.id);
      names += entry.id + " ";
    }
    return names;
  }

  TempDir root_;
};

TEST_F(InstanceList, ListsEveryInstanceDirectoryButTheAdministrationServerInNameOrder) {
  // "https-admserv" is dropped as the administration server, "https-" for having nothing after the
  // prefix, and "http-c" and "bin" for lacking the prefix.
  for (const char* name : {"https-b", "https-a", "https-admserv", "https-", "http-c", "bin"})
    ::mkdir((root_ / name).c_str(), 0755);
  // A plain file with an instance name is still listed, because listing does not look at the entry
  // type.
  writeFile(root_ / "https-file", "");
  // Ids come back sorted, so "https-a" precedes "https-b" even though it was made second.
  EXPECT_EQ(listed(), "https-a https-b https-file ");
}

TEST_F(InstanceList, UnreadableRootFailsWithItsErrno) {
  std::vector<InstanceEntry> list;
  // "none" is never created, so opendir fails with ENOENT.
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
    // Every row first removes the file; "remove" leaves it absent, and the other kinds put
    // something damaged in its place.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (row.damage == "empty") writeFile(path, "");
    if (row.damage == "directory") ::mkdir(path.c_str(), 0700);
    if (row.damage == "link") {
      writeFile(root_ / "decoy", "x\n");
      // The expected text shows the lookup reports the link itself, not the regular file it points
      // to.
      ASSERT_EQ(::symlink((root_ / "decoy").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(missingIn("https-w"), row.expected);
    std::filesystem::remove(path);
    // The file is restored with content so the next row sees exactly one damaged file.
    writeFile(path, "x\n");
  }
  // Files the builder makes empty-able are whole when empty.
  writeFile(root_ / "https-w/config/keyfile", "");
  EXPECT_EQ(missingIn("https-w"), "");
  // The administration server has no reconfig script.
  ASSERT_EQ(::rename((root_ / "https-w").c_str(), (root_ / "https-admserv").c_str()), 0);
  ASSERT_EQ(::unlink((root_ / "https-admserv/reconfig").c_str()), 0);
  // instanceFiles(kAdminServerId) leaves out its last entry, reconfig, so removing it is not
  // reported.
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
  // A pid of 0, which recordedPid gives for bad text, must not count either.
  EXPECT_FALSE(isInstanceProcess(0, "/nowhere/https-x"));
}

// A TCP socket bound to a loopback port the kernel chose.
FileDescriptor boundSocket(int* port) {
  // On any failure an empty FileDescriptor is returned, which callers detect with isOpen.
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose, and getsockname then reads the chosen port back in network byte
  // order.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (!sock.isOpen() || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return FileDescriptor();
  *port = ntohs(address.sin_port);
  return sock;
}

// The states (hexadecimal, as /proc/net/tcp gives them) of the IPv4
// sockets whose local port is `port`, one a line.
std::string socketStates(int port) {
  char local[16];
  // Port 8080, for example, gives ":1F90 ", the hexadecimal port that ends the local address
  // column.
  std::snprintf(local, sizeof local, ":%04X ", port);
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string states;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    // Columns are the slot, the local address, the remote address and the state; the header line
    // yields "local_address", which never matches.
    fields >> slot >> address >> remote >> state;
    // The appended space ties the match to the end of the local address field, so the remote
    // address is never compared.
    if ((address + " ").ends_with(local)) states += state + "\n";
  }
  return states;
}

TEST(Running, ThePortHolderIsTheProcessWithTheListeningSocket) {
  int port = 0;
  FileDescriptor sock = boundSocket(&port);
  ASSERT_TRUE(sock.isOpen());
  // Bound but not listening: nobody holds the port yet.
  EXPECT_TRUE(listeningPortOwners(port).empty());
  EXPECT_EQ(judgedPort(listeningPortOwners(port), "/nowhere/https-x", 0).use, PortUse::kFree);

  ASSERT_EQ(::listen(sock.get(), 1), 0);
  std::vector<PortOwner> owners = listeningPortOwners(port);
  ASSERT_EQ(owners.size(), 1u);
  const PortOwner& owner = owners[0];
  EXPECT_EQ(owner.holding, PortHolding::kVisible);
  EXPECT_EQ(owner.pid, ::getpid());
  EXPECT_EQ(owner.socketUid, ::geteuid());
  ASSERT_FALSE(owner.arguments.empty());
  // The first argument of this process is expected to contain the test binary's name.
  EXPECT_NE(owner.arguments[0].find("unit_tests"), std::string::npos) << owner.arguments[0];
  EXPECT_FALSE(owner.command.empty());
  EXPECT_EQ(owner.command.find('\n'), std::string::npos);
  // This test program is no instance's server: for an instance, the port is taken.
  PortState state = judgedPort(owners, "/nowhere/https-x", 0);
  EXPECT_EQ(state.use, PortUse::kTaken);
  EXPECT_EQ(state.holder.pid, ::getpid());

  // Closing the only listening socket empties the owner list at once.
  sock.reset();
  EXPECT_TRUE(listeningPortOwners(port).empty());
}

TEST(Running, AConnectionInTimeWaitHoldsNoPort) {
  int port = 0;
  FileDescriptor listener = boundSocket(&port);
  ASSERT_TRUE(listener.isOpen());
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  FileDescriptor served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.isOpen());
  // The side that closes first keeps the connection in TIME-WAIT: here the
  // server's, on the port, as a stopped server leaves it.
  served.reset();
  char byte;
  // A read of 0 shows the client has received the server's close before closing its own side.
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  client.reset();
  listener.reset();
  // Polls up to 100 times, 10 ms apart, so the wait is bounded at about a second until a socket on
  // the port shows state 06.
  for (int i = 0; i < 100 && socketStates(port).find("06\n") == std::string::npos; ++i) ::usleep(10000);
  ASSERT_NE(socketStates(port).find("06\n"), std::string::npos) << socketStates(port);

  // The socket still on the port is not listening, so it yields no owner and the port is judged
  // free.
  EXPECT_TRUE(listeningPortOwners(port).empty());
  EXPECT_EQ(judgedPort(listeningPortOwners(port), "/nowhere/https-x", 0).use, PortUse::kFree);
}

}  // namespace
