/*
 * Tests PosixEnv against the real system: path prefixing, the port probe, the shell's wait status,
 * password lookups and writing through a descriptor from open.
 */
#include "builder/env.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

TEST(PosixEnv, SystemPathIsPrefixedWithTheSystemRoot) {
  EXPECT_EQ(PosixEnv().systemPath("/etc/init.d"), "/etc/init.d");
  EXPECT_EQ(PosixEnv("/tmp/x").systemPath("/etc/init.d"), "/tmp/x/etc/init.d");
}

TEST(PosixEnv, PortProbeSeesAPortInUse) {
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.isOpen());
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is left zero here, so the kernel picks a free one; getsockname then reads back which.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  PosixEnv env;
  // While sock holds the port the probe must fail; after reset closes it, the same port must bind.
  EXPECT_FALSE(env.canBindPort(port));
  sock.reset();
  EXPECT_TRUE(env.canBindPort(port));
}

TEST(PosixEnv, ShellReturnsTheWaitStatus) {
  PosixEnv env;
  int status = env.runShell("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(PosixEnv, FindsRealAccountsOnly) {
  PosixEnv env;
  // Relies on the host having a root entry with uid 0.
  auto root = env.findAccount("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(env.findAccount("no-such-user-here").has_value());
}

TEST(FileDescriptor, WriteAllThenCloseOnScopeExit) {
  TempDir dir;
  std::string path = dir / "f";
  PosixEnv env;
  {
    // The inner scope closes fd before readFile reads the file back.
    FileDescriptor fd(env.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.isOpen());
    ASSERT_TRUE(writeAll(fd.get(), "hello\n"));
  }
  EXPECT_EQ(readFile(path), "hello\n");
}

}  // namespace
