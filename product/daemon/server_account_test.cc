/*
 * Tests the choice of server account on a fixed table of three accounts, the system lookups on
 * root, and, as root in a forked child, the EffectiveIds bracket and becomeAccount. The child
 * folds each failed check into one bit of its exit status, which the parent reads through waitpid.
 */
#include "product/daemon/server_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// A fixed user table: root, the server account www (uid 80) and a third
// account other (uid 90).
const std::map<std::string, ServerAccount> kAccounts = {
    {"root", {"root", 0, 0}}, {"www", {"www", 80, 81}}, {"other", {"other", 90, 91}}};

std::optional<ServerAccount> byName(const std::string& name) {
  auto found = kAccounts.find(name);
  return found == kAccounts.end() ? std::nullopt : std::optional<ServerAccount>(found->second);
}

std::optional<ServerAccount> byUid(uid_t uid) {
  for (const auto& [name, account] : kAccounts)
    if (account.uid == uid) return account;
  return std::nullopt;
}

}  // namespace

TEST(ServerAccount, AnAccountOwningTheConfigMayNameOnlyItself) {
  const struct {
    uid_t owner;
    std::string user;
    std::string expected;  // "name uid gid", or the refusal
  } rows[] = {
      {0, "www", "www 80 81"},
      {0, "root", "root 0 0"},
      {0, "", "root 0 0"},
      {0, "nosuch", "tessel.conf names User [nosuch], which is no account"},
      {80, "www", "www 80 81"},
      {80, "", "www 80 81"},
      {80, "root", "tessel.conf names User [root] (uid 0), but the config directory belongs to uid 80"},
      {80, "other", "tessel.conf names User [other] (uid 90), but the config directory belongs to uid 80"},
      {80, "nosuch", "tessel.conf names User [nosuch], which is no account"},
      {77, "", "no account has uid 77, the owner of the config directory"},
      {77, "www", "tessel.conf names User [www] (uid 80), but the config directory belongs to uid 77"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.owner) + " [" + row.user + "]");
    // Preset so that a success that wrote no account shows up as "unset 5 5" rather than as an
    // expected row.
    ServerAccount account{"unset", 5, 5};
    std::string err = chooseServerAccount(row.owner, row.user, byName, byUid, &account);
    std::string got = err.empty() ? account.name + " " + std::to_string(account.uid) + " " +
                                        std::to_string(account.gid)
                                  : err;
    EXPECT_EQ(row.expected, got);
  }
}

TEST(ServerAccount, SystemLookupsAgreeWithEachOther) {
  std::optional<ServerAccount> root = systemAccountByName("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(0u, root->uid);
  std::optional<ServerAccount> again = systemAccountByUid(0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ("root", again->name);
  EXPECT_FALSE(systemAccountByName("no-such-account-here").has_value());
}

// In a child, as the bracket and the switch change the whole process.
TEST(ServerAccount, EffectiveIdsBracketAndTheFinalSwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account's ids";
  std::optional<ServerAccount> daemon = systemAccountByName("daemon");
  if (!daemon || daemon->uid == 0) GTEST_SKIP() << "needs the unprivileged account daemon";
  TempDir dir;
  const std::string secret = dir / "secret";
  // The file is root's, since the test runs as root, and mode 0600 keeps daemon out; the 0755
  // directory lets daemon reach the name, so only the file mode refuses it.
  writeFile(secret, "root only\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  pid_t child = fork();
  if (child == 0) {
    int code = 0;
    {
      EffectiveIds ids(daemon->uid, daemon->gid);
      if (!ids.isActive() || geteuid() != daemon->uid) code |= 1;
      // An open that succeeds here means root's access outlived the switch.
      if (open(secret.c_str(), O_RDONLY) >= 0) code |= 2;
    }
    // Out of the block, the destructor must have restored euid 0 and with it the read.
    if (geteuid() != 0 || open(secret.c_str(), O_RDONLY) < 0) code |= 4;
    if (!becomeAccount(*daemon).empty() || getuid() != daemon->uid || getgid() != daemon->gid) code |= 8;
    // After the final switch neither setuid(0) nor the root-only file may be reachable.
    if (setuid(0) == 0 || open(secret.c_str(), O_RDONLY) >= 0) code |= 16;
    // _exit leaves the parent's atexit handlers and stdio buffers to the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Bits add up: an exit status of 10 is 2 and 8, a readable file during the bracket and a failed
  // final switch.
  EXPECT_EQ(0, WEXITSTATUS(status)) << "bits: 1 no switch, 2 read as daemon, 4 root not back, "
                                       "8 final switch failed, 16 root regained";
}
