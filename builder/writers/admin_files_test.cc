/*
 * Tests the admin file writers against a temporary server root. AdminRoot builds that root with an
 * instance, small templates and an empty backup catalogue, and FaultyEnv makes chosen paths fail
 * at open or chmod. Table tests build a fresh AdminRoot for each row and write expected messages
 * with "@" for the root, which withRoot fills in. Tests that assert geteuid() == 0 need root.
 * Others run as nobody through runAsUser after handToNobody has given nobody the tree.
 */
#include "builder/writers/admin_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/backup/backup_catalog.h"
#include "builder/instance_params.h"
#include "builder/writers/writer_test_fixture.h"
#include "tests/testutil.h"

namespace {

uid_t ownerOf(const std::string& path) {
  // Uses stat, so a link is judged by its target. A failed stat is recorded as a test failure.
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

uid_t uidOf(const char* user) {
  // An unknown user is recorded as a failure and gives 0.
  const struct passwd* pw = getpwnam(user);
  EXPECT_NE(pw, nullptr) << user;
  return pw == nullptr ? 0 : pw->pw_uid;
}

// A server root holding one administration instance with its config and
// conf_bk directories, an open backup catalogue and small templates.
struct AdminRoot {
  void prepare() {
    ::umask(022);
    p.serverRoot = dir.path();
    // Both roots are the same directory, as writeAdminAcl's catalogue paths require.
    p.instancesRoot = dir.path();
    p.serverId = "https-admserv";
    p.serverUser = "nobody";
    p.adminUser = "admin";
    p.adminPassword = "secret";
    std::filesystem::create_directories(inst() + "/config");
    // conf_bk holds the backup catalogue. config receives admpw, the gateway copies and the
    // scheduler files.
    std::filesystem::create_directories(inst() + "/conf_bk");
    std::filesystem::create_directories(misc());
    for (const char* name : {"admin-denymsg.html", "certmap.conf", "pbook.conf",
                             "pbook-language.conf", "pbook-orgperson.conf", "pbookfilter.conf",
                             "pbooksearchprefs.conf"}) {
      // Each template holds "template <name>\n", so every copy can be matched to its source.
      writeFile(misc() + "/" + name, std::string("template ") + name + "\n");
    }
    // The catalogue is rooted at the server root, which makes its entries relative to that root.
    catalog = openEmptyCatalog(dir.path(), inst() + "/conf_bk");
    ASSERT_NE(catalog, nullptr);
  }

  std::string inst() const { return dir / "https-admserv"; }
  std::string misc() const { return dir / "bin/https/install/misc"; }
  std::string acl() const { return dir / "httpacl/generated.https-admserv.acl"; }
  std::string dbSwitch() const { return dir / "userdb/dbswitch.conf"; }
  // The text with each "@" replaced by the server root.
  std::string withRoot(std::string text) const {
    // Replaces every "@": "@/userdb" becomes "<root>/userdb".
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
    return text;
  }

  // Lets the account `nobody` work in the whole server root.
  void handToNobody() const {
    uid_t nobody = uidOf("nobody");
    // lchown changes links themselves rather than their targets, and gid -1 leaves each group
    // alone. Giving files to another account needs root.
    ASSERT_EQ(::lchown(dir.path().c_str(), nobody, static_cast<gid_t>(-1)), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody, static_cast<gid_t>(-1)), 0);
    }
  }

  TempDir dir;
  InstanceParams p;
  FaultyEnv env;
  std::unique_ptr<BackupCatalog> catalog;
};

// Kept as a separate literal rather than calling adminAclText, so any change to the written ACL
// makes the tests fail.
std::string expectedAcl(const std::string& root, const std::string& adminUser) {
  return "version 3.0;\n"
         "acl \"admin-defaults\";\n"
         "authenticate(user, group)  {\n"
         "    method=\"basic\";\n"
         "    database=\"default\";\n"
         "};\n"
         "deny with file=\"" + root + "/httpacl/admin-denymsg.html\";\n"
         "allow absolute (all) user=\"" + adminUser + "\";\n"
         "\n"
         "allow (all) user=\"*\";\n"
         "\n";
}

class AdminFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { r_.prepare(); }

  AdminRoot r_;
};

TEST_F(AdminFilesTest, AdminAclIsWrittenCopiedRegisteredAndGivenToTheServerUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // httpacl is made beforehand with mode 0700 to show that writeAdminAcl resets it to 0755.
  std::filesystem::create_directory(r_.dir / "httpacl");
  ::chmod((r_.dir / "httpacl").c_str(), 0700);

  ASSERT_EQ(writeAdminAcl(r_.env, r_.p, *r_.catalog), "");

  EXPECT_EQ(fileMode(r_.dir / "httpacl"), 0755);
  EXPECT_EQ(readFile(r_.acl()), expectedAcl(r_.dir.path(), "admin"));
  // The ACL gets 0644 from the umask and belongs to serverUser. The working copy stays root's and
  // mode 0600.
  EXPECT_EQ(fileMode(r_.acl()), 0644);
  EXPECT_EQ(ownerOf(r_.acl()), uidOf("nobody"));
  std::string work = r_.dir / "httpacl/genwork.https-admserv.acl";
  EXPECT_EQ(readFile(work), expectedAcl(r_.dir.path(), "admin"));
  EXPECT_EQ(fileMode(work), 0600);
  EXPECT_EQ(ownerOf(work), 0u);
  std::string denyPage = r_.dir / "httpacl/admin-denymsg.html";
  EXPECT_EQ(readFile(denyPage), "template admin-denymsg.html\n");
  EXPECT_EQ(fileMode(denyPage), 0600);

  ASSERT_EQ(r_.catalog->files.size(), 1u);
  EXPECT_EQ(r_.catalog->files[0].name, "https-admserv.acl");
  EXPECT_EQ(r_.catalog->files[0].file, "httpacl/genwork.https-admserv.acl");
  EXPECT_EQ(r_.catalog->files[0].path, work);
  // The restore target is expected with its trailing line feed.
  EXPECT_EQ(r_.catalog->files[0].restoreTo, "httpacl/generated.https-admserv.acl\n");
}

TEST_F(AdminFilesTest, AdminAclWrittenTwiceIsOverwrittenAndRegisteredOnce) {
  ASSERT_EQ(writeAdminAcl(r_.env, r_.p, *r_.catalog), "");
  // A second run with a new name must rewrite both files and still leave a single catalogue entry.
  r_.p.adminUser = "boss";
  ASSERT_EQ(writeAdminAcl(r_.env, r_.p, *r_.catalog), "");
  EXPECT_EQ(readFile(r_.acl()), expectedAcl(r_.dir.path(), "boss"));
  EXPECT_EQ(readFile(r_.dir / "httpacl/genwork.https-admserv.acl"),
            expectedAcl(r_.dir.path(), "boss"));
  EXPECT_EQ(r_.catalog->files.size(), 1u);
}

TEST_F(AdminFilesTest, AdminAclWithoutRootKeepsTheInstallingOwner) {
  r_.handToNobody();
  // serverUser is daemon, yet the ACL stays nobody's, because without root the owner is not
  // changed.
  r_.p.serverUser = "daemon";
  int status = runAsUser("nobody", [&] {
    return writeAdminAcl(r_.env, r_.p, *r_.catalog).empty() ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(r_.acl()), expectedAcl(r_.dir.path(), "admin"));
  EXPECT_EQ(ownerOf(r_.acl()), uidOf("nobody"));
}

TEST(AdminAcl, FailuresStopWithTheirMessage) {
  struct Row {
    const char* what;
    std::function<void(AdminRoot&)> arrange;
    const char* expected;  // "@" stands for the server root
    // Whether the ACL exists after the failure, which shows whether the failure came before or
    // after the ACL was written.
    bool isAclWritten;
  };
  const std::vector<Row> rows = {
      {"no instances root", [](AdminRoot& r) { r.p.instancesRoot += "/missing"; },
       "Could not create directory @/missing/httpacl (No such file or directory)", false},
      {"ACL cannot be opened", [](AdminRoot& r) { r.env.failOpen = r.acl(); },
       "Cannot write to @/httpacl/generated.https-admserv.acl (Permission denied)", false},
      {"working copy cannot be opened",
       [](AdminRoot& r) { r.env.failOpen = r.dir / "httpacl/genwork.https-admserv.acl"; },
       "Cannot open file @/httpacl/genwork.https-admserv.acl for writing (Permission denied)",
       true},
      {"read-only catalogue",
       [](AdminRoot& r) {
         // Reopened read-only, so registering the backup fails after both ACL files have been
         // written.
         r.catalog = openBackupCatalog(r.dir.path(), r.inst() + "/conf_bk/backups.conf", true);
       },
       "Could not create backup for acl file", true},
      {"no deny page",
       [](AdminRoot& r) { std::filesystem::remove(r.misc() + "/admin-denymsg.html"); },
       "Cannot open @/bin/https/install/misc/admin-denymsg.html for reading (No such file or "
       "directory)",
       true},
      {"absent admin name", [](AdminRoot& r) { r.p.adminUser.reset(); },
       "Cannot write to @/httpacl/generated.https-admserv.acl (the administrator name is empty)",
       false},
      {"quote in admin name", [](AdminRoot& r) { r.p.adminUser = "a\"; allow (all"; },
       "Cannot write to @/httpacl/generated.https-admserv.acl (the administrator name holds a "
       "double quote or a colon)",
       false},
      {"line break in admin name", [](AdminRoot& r) { r.p.adminUser = "a\nallow"; },
       "Cannot write to @/httpacl/generated.https-admserv.acl (the administrator name holds a "
       "line break)",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh root per row keeps one row's files and injected faults away from the next.
    AdminRoot r;
    r.prepare();
    row.arrange(r);
    EXPECT_EQ(writeAdminAcl(r.env, r.p, *r.catalog), r.withRoot(row.expected));
    EXPECT_EQ(fileExists(r.acl()), row.isAclWritten);
  }
}

TEST_F(AdminFilesTest, AdminAclOwnerChangeFailureIsReportedAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  r_.p.serverUser = "no-such-user";
  EXPECT_EQ(writeAdminAcl(r_.env, r_.p, *r_.catalog),
            "Could not get system info about user no-such-user");
  EXPECT_TRUE(r_.catalog->files.empty());
}

TEST_F(AdminFilesTest, PasswordFileHoldsNameAndDigestWithoutLineFeed) {
  struct Row {
    std::string user, password, expected;
  };
  const std::vector<Row> rows = {
      {"admin", "secret", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
      {"Web Master", "pa:ss w\xc3\xb6rd", "Web Master:{SHA}cRQ3iPZN/cUFUyAxdC91S5hcXvA="},
  };
  std::string admpw = r_.inst() + "/config/admpw";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    r_.p.adminUser = row.user;
    r_.p.adminPassword = row.password;
    ASSERT_EQ(writeAdminPasswordFile(r_.env, r_.p), "");
    EXPECT_EQ(readFile(admpw), row.expected);
    // The file is created with 0666, reduced by the fixture's umask of 022 to 0644.
    EXPECT_EQ(fileMode(admpw), 0644);
  }
}

TEST_F(AdminFilesTest, PasswordFileRefusesWhatWouldMakeItMalformed) {
  struct Row {
    std::optional<std::string> user, password;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"admin", "", "Problem creating admpw file: the administrator password is empty"},
      {"admin", std::nullopt, "Problem creating admpw file: the administrator password is empty"},
      {"", "secret", "Problem creating admpw file: the administrator name is empty"},
      {std::nullopt, "secret", "Problem creating admpw file: the administrator name is empty"},
      {"ad:min", "secret",
       "Problem creating admpw file: the administrator name holds a double quote or a colon"},
      {"admin\nroot", "secret",
       "Problem creating admpw file: the administrator name holds a line break"},
  };
  std::string admpw = r_.inst() + "/config/admpw";
  // An existing admpw that every refused row must leave as it was.
  writeFile(admpw, "old:{SHA}x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    r_.p.adminUser = row.user;
    r_.p.adminPassword = row.password;
    EXPECT_EQ(writeAdminPasswordFile(r_.env, r_.p), row.expected);
    EXPECT_EQ(readFile(admpw), "old:{SHA}x");
  }
}

TEST_F(AdminFilesTest, PasswordFileThatCannotBeOpenedGivesTheBareMessage) {
  // Both an injected open failure and a missing config directory give the bare message with no
  // reason.
  r_.env.failOpen = r_.inst() + "/config/admpw";
  EXPECT_EQ(writeAdminPasswordFile(r_.env, r_.p), "Problem creating admpw file");
  r_.env.failOpen.clear();
  std::filesystem::remove_all(r_.inst() + "/config");
  EXPECT_EQ(writeAdminPasswordFile(r_.env, r_.p), "Problem creating admpw file");
}

TEST(AdminPasswordLine, NameComesBackFromTheLineItWasMadeInto) {
  using Opt = std::optional<std::string>;
  struct Row {
    Opt user, password;
    std::string lineOrProblem;
  };
  const std::vector<Row> rows = {
      {"admin", "secret", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
      {"Web Master", "pa:ss w\xc3\xb6rd", "Web Master:{SHA}cRQ3iPZN/cUFUyAxdC91S5hcXvA="},
      {"admin", "", "the administrator password is empty"},
      {"admin", Opt(), "the administrator password is empty"},
      {"", "secret", "the administrator name is empty"},
      {"a\"b", "secret", "the administrator name holds a double quote or a colon"},
      {"a\rb", "secret", "the administrator name holds a line break"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lineOrProblem);
    std::string line;
    std::string problem = makeAdminPasswordLine(row.user, row.password, &line);
    EXPECT_EQ(problem.empty() ? line : problem, row.lineOrProblem);
    if (problem.empty()) {
      // Each line that can be made must give back the name it was made from.
      EXPECT_EQ(adminNameOfPasswordLine(line), row.user);
    }
  }
  // No colon, an empty name, a quote, a line break and empty text must each give nullopt.
  for (const char* text : {"admin", ":{SHA}x", "a\"b:{SHA}x", "a\nb:{SHA}x", ""}) {
    EXPECT_EQ(adminNameOfPasswordLine(text), std::nullopt) << text;
  }
}

// The console host's copy of the password, in the fixture's server root.
class ConsolePasswordTest : public AdminFilesTest {
 protected:
  void SetUp() override {
    AdminFilesTest::SetUp();
    // A setup directory owned by the running account and not writable by group or others, so the
    // checks pass.
    ASSERT_EQ(::mkdir(setup().c_str(), 0755), 0);
  }
  std::string setup() const { return r_.dir / "setup"; }
  std::string consoleDir() const { return r_.dir / "setup/console"; }
  std::string copy() const { return r_.dir / "setup/console/admpw"; }
};

TEST_F(ConsolePasswordTest, CopyHoldsTheBytesOfAdmpwPrivateToTheRunningAccount) {
  ASSERT_EQ(writeAdminPasswordFile(r_.env, r_.p), "");
  ASSERT_EQ(writeConsolePasswordFile(r_.env, r_.p), "");
  EXPECT_EQ(readFile(copy()), readFile(r_.inst() + "/config/admpw"));
  EXPECT_EQ(fileMode(consoleDir()), 0700);
  EXPECT_EQ(fileMode(copy()), 0600);
  EXPECT_EQ(ownerOf(copy()), geteuid());

  // An old copy's mode and owner are not passed on.
  ASSERT_EQ(::chmod(consoleDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(copy().c_str(), 0644), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(copy().c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
  }
  ASSERT_EQ(writeConsolePasswordLine(r_.env, r_.dir.path(), "boss:{SHA}x"), "");
  EXPECT_EQ(readFile(copy()), "boss:{SHA}x");
  EXPECT_EQ(fileMode(consoleDir()), 0700);
  EXPECT_EQ(fileMode(copy()), 0600);
  EXPECT_EQ(ownerOf(copy()), geteuid());
  // Nothing but the copy: no temporary file is left beside it.
  EXPECT_EQ(treeSnapshot(consoleDir()), "/admpw 384 boss:{SHA}x\n");
}

TEST(ConsolePassword, RefusesDirectoriesAnotherAccountCouldChange) {
  struct Row {
    const char* what;
    std::function<void(AdminRoot&)> arrange;
    const char* problem;  // "@" stands for the server root
  };
  const std::vector<Row> rows = {
      {"no setup directory", [](AdminRoot&) {}, "@/setup: No such file or directory"},
      {"group-writable setup",
       [](AdminRoot& r) {
         ::mkdir((r.dir / "setup").c_str(), 0755);
         ::chmod((r.dir / "setup").c_str(), 0775);
       },
       "@/setup is writable by group or others"},
      {"console directory writable by others",
       [](AdminRoot& r) {
         ::mkdir((r.dir / "setup").c_str(), 0755);
         ::mkdir((r.dir / "setup/console").c_str(), 0700);
         ::chmod((r.dir / "setup/console").c_str(), 01777);
       },
       "@/setup/console is writable by group or others"},
      {"console directory a link",
       [](AdminRoot& r) {
         ::mkdir((r.dir / "setup").c_str(), 0755);
         ::mkdir((r.dir / "elsewhere").c_str(), 0700);
         ::symlink((r.dir / "elsewhere").c_str(), (r.dir / "setup/console").c_str());
       },
       "@/setup/console is a symbolic link"},
      {"console path a file",
       [](AdminRoot& r) {
         ::mkdir((r.dir / "setup").c_str(), 0755);
         writeFile(r.dir / "setup/console", "");
       },
       "@/setup/console is not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AdminRoot r;
    r.prepare();
    row.arrange(r);
    // The tree is compared before and after to show that a refused directory leads to nothing
    // being created or changed anywhere.
    const std::string before = treeSnapshot(r.dir.path());
    EXPECT_EQ(writeConsolePasswordFile(r.env, r.p),
              r.withRoot(std::string("Cannot write to @/setup/console/admpw (") + row.problem + ")"));
    EXPECT_EQ(treeSnapshot(r.dir.path()), before);
  }
}

TEST_F(ConsolePasswordTest, RefusesAConsoleDirectoryOfAnotherAccount) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  ASSERT_EQ(::mkdir(consoleDir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(consoleDir().c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
  // The console directory must be the running account's own, so one owned by nobody is refused
  // even for root.
  EXPECT_EQ(writeConsolePasswordFile(r_.env, r_.p),
            "Cannot write to " + copy() + " (" + consoleDir() + " belongs to uid " +
                std::to_string(uidOf("nobody")) + ")");
  EXPECT_FALSE(fileExists(copy()));

  // A setup directory of root is as good as the running account's own.
  ASSERT_EQ(::chown(consoleDir().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(setup().c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(writeConsolePasswordFile(r_.env, r_.p),
            "Cannot write to " + copy() + " (" + setup() + " belongs to uid " +
                std::to_string(uidOf("nobody")) + ")");
  EXPECT_FALSE(fileExists(copy()));
}

TEST_F(ConsolePasswordTest, CopyIsRefusedWithoutALine) {
  r_.p.adminPassword = "";
  EXPECT_EQ(writeConsolePasswordFile(r_.env, r_.p),
            "Cannot write to " + copy() + " (the administrator password is empty)");
  // A refused line creates nothing, not even the console directory.
  EXPECT_FALSE(fileExists(consoleDir()));
}

TEST_F(AdminFilesTest, DbSwitchNamesTheLdapDirectoryOrTheNullOne) {
  using Opt = std::optional<std::string>;
  struct Row {
    Opt url, baseDn, bindDn, bindPassword;
    std::string expected;
  };
  const Opt none;
  const std::string dir = "directory default ldap://ldap.example.com:389/o%3DTest%2C%20c%3DUS\n";
  const std::string bind = "default:binddn cn=Directory Manager\n";
  const std::vector<Row> rows = {
      {none, none, none, none, "directory default null:///none\n"},
      {"", "o=Test, c=US", "cn=x", "pw", "directory default null:///none\n"},
      {"ldap://ldap.example.com:389", none, "cn=x", "pw", "directory default null:///none\n"},
      {none, "o=Test, c=US", none, none, "directory default null:///none\n"},
      {"ldap://ldap.example.com:389", "o=Test, c=US", none, "secret", dir},
      {"ldap://ldap.example.com:389", "o=Test, c=US", "", "secret", dir},
      {"ldap://ldap.example.com:389", "o=Test, c=US", "cn=Directory Manager", none,
       dir + bind},
      {"ldap://ldap.example.com:389", "o=Test, c=US", "cn=Directory Manager", "",
       dir + bind},
      {"ldap://ldap.example.com:389", "o=Test, c=US", "cn=Directory Manager", "secret",
       dir + bind + "default:encoded bindpw c2VjcmV0\n"},
      {"ldap://ldap.example.com:389", "o=Test, c=US", "cn=Directory Manager", "p\xe4ss:w rd",
       dir + bind + "default:encoded bindpw cORzczp3IHJk\n"},
      {"ldap://h:1", "", none, none, "directory default ldap://h:1/\n"},
  };
  std::filesystem::create_directory(r_.dir / "userdb");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    r_.p.ldapUrl = row.url;
    r_.p.ldapBaseDn = row.baseDn;
    r_.p.ldapBindDn = row.bindDn;
    r_.p.ldapBindPassword = row.bindPassword;
    ASSERT_EQ(writeDbSwitchConf(r_.env, r_.p), "");
    EXPECT_EQ(readFile(r_.dbSwitch()), row.expected);
  }
}

TEST_F(AdminFilesTest, DbSwitchIsReadableOnlyByTheServerUserAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  ::chmod(r_.dir.path().c_str(), 0755);
  std::filesystem::create_directory(r_.dir / "userdb");
  writeFile(r_.dbSwitch(), "old text that everyone could read\n");
  ::chmod(r_.dbSwitch().c_str(), 0644);
  r_.p.ldapUrl = "ldap://h:389";
  r_.p.ldapBaseDn = "o=x";
  r_.p.ldapBindDn = "cn=admin";
  r_.p.ldapBindPassword = "secret";

  ASSERT_EQ(writeDbSwitchConf(r_.env, r_.p), "");

  EXPECT_EQ(fileMode(r_.dbSwitch()), 0600);
  EXPECT_EQ(ownerOf(r_.dbSwitch()), uidOf("nobody"));
  // Gives 0 when `user` can open the file for reading, 1 when it cannot.
  auto canRead = [&](const char* user) {
    return runAsUser(user, [&] {
      int fd = ::open(r_.dbSwitch().c_str(), O_RDONLY);
      if (fd < 0) return 1;
      ::close(fd);
      return 0;
    });
  };
  EXPECT_EQ(canRead("nobody"), 0);
  EXPECT_EQ(canRead("daemon"), 1);
}

TEST_F(AdminFilesTest, DbSwitchWithoutRootIsPrivateToTheInstallingUser) {
  std::filesystem::create_directory(r_.dir / "userdb");
  r_.handToNobody();
  // Without root, serverUser is not applied: the file stays nobody's and mode 0600.
  r_.p.serverUser = "daemon";
  int status = runAsUser("nobody", [&] { return writeDbSwitchConf(r_.env, r_.p).empty() ? 0 : 1; });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(r_.dbSwitch()), "directory default null:///none\n");
  EXPECT_EQ(fileMode(r_.dbSwitch()), 0600);
  EXPECT_EQ(ownerOf(r_.dbSwitch()), uidOf("nobody"));
}

TEST(DbSwitch, FailuresStopWithTheirMessage) {
  struct Row {
    const char* what;
    std::function<void(AdminRoot&)> arrange;
    const char* expected;  // "@" stands for the server root
  };
  const std::vector<Row> rows = {
      {"no userdb directory", [](AdminRoot&) {},
       "Cannot write to @/userdb/dbswitch.conf (No such file or directory)"},
      {"file cannot be opened",
       [](AdminRoot& r) {
         std::filesystem::create_directory(r.dir / "userdb");
         r.env.failOpen = r.dbSwitch();
       },
       "Cannot write to @/userdb/dbswitch.conf (Permission denied)"},
      {"mode cannot be set",
       [](AdminRoot& r) {
         std::filesystem::create_directory(r.dir / "userdb");
         r.env.failChmod = r.dbSwitch();
       },
       "Cannot write to @/userdb/dbswitch.conf (Operation not permitted)"},
      {"line break in bind DN",
       [](AdminRoot& r) {
         std::filesystem::create_directory(r.dir / "userdb");
         r.p.ldapUrl = "ldap://h:389";
         r.p.ldapBaseDn = "o=x";
         // A line break here would start a second directive line in the file, so the whole write
         // is refused.
         r.p.ldapBindDn = "cn=x\ndirectory evil ldap://evil:389/";
       },
       "Cannot write to @/userdb/dbswitch.conf (the directory URL or bind DN holds a line "
       "break)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AdminRoot r;
    r.prepare();
    row.arrange(r);
    EXPECT_EQ(writeDbSwitchConf(r.env, r.p), r.withRoot(row.expected));
  }
}

TEST_F(AdminFilesTest, DbSwitchOwnerChangeFailureIsReportedAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::filesystem::create_directory(r_.dir / "userdb");
  r_.p.serverUser = "no-such-user";
  EXPECT_EQ(writeDbSwitchConf(r_.env, r_.p), "Could not get system info about user no-such-user");
}

TEST_F(AdminFilesTest, UserDbFilesAreTheSwitchAndTheFiveGatewayFiles) {
  std::filesystem::create_directory(r_.dir / "userdb");
  ::chmod((r_.dir / "userdb").c_str(), 0700);
  ASSERT_EQ(createUserDbFiles(r_.env, r_.p), "");
  EXPECT_EQ(fileMode(r_.dir / "userdb"), 0755);
  EXPECT_EQ(readFile(r_.dbSwitch()), "directory default null:///none\n");
  for (const char* name : {"pbook.conf", "pbook-language.conf", "pbook-orgperson.conf",
                           "pbookfilter.conf", "pbooksearchprefs.conf"}) {
    SCOPED_TRACE(name);
    std::string copy = r_.inst() + "/config/" + name;
    EXPECT_EQ(readFile(copy), std::string("template ") + name + "\n");
    EXPECT_EQ(fileMode(copy), 0600);
  }
}

TEST_F(AdminFilesTest, UserDbFilesStopAtTheFirstMissingGatewayFile) {
  // The third of five templates is removed, so dbswitch and the first two copies remain and the
  // last two are never made.
  std::filesystem::remove(r_.misc() + "/pbook-orgperson.conf");
  EXPECT_EQ(createUserDbFiles(r_.env, r_.p),
            r_.withRoot("Cannot open @/bin/https/install/misc/pbook-orgperson.conf for reading "
                        "(No such file or directory)"));
  EXPECT_TRUE(fileExists(r_.dbSwitch()));
  EXPECT_TRUE(fileExists(r_.inst() + "/config/pbook-language.conf"));
  EXPECT_FALSE(fileExists(r_.inst() + "/config/pbookfilter.conf"));
}

TEST_F(AdminFilesTest, UserDbFilesFailWhenUserDbCannotBeMade) {
  r_.p.instancesRoot += "/missing";
  EXPECT_EQ(createUserDbFiles(r_.env, r_.p),
            r_.withRoot("Could not create directory @/missing/userdb (No such file or directory)"));
}

TEST_F(AdminFilesTest, AliasDirectoryAndCertificateMapping) {
  std::filesystem::create_directory(r_.dir / "userdb");
  ASSERT_EQ(createAliasAndCertmap(r_.env, r_.p), "");
  EXPECT_EQ(fileMode(r_.dir / "alias"), 0755);
  EXPECT_EQ(readFile(r_.dir / "userdb/certmap.conf"), "template certmap.conf\n");
  EXPECT_EQ(fileMode(r_.dir / "userdb/certmap.conf"), 0644);
}

TEST_F(AdminFilesTest, MissingCertificateMappingFailsAfterTheAliasDirectory) {
  std::filesystem::create_directory(r_.dir / "userdb");
  std::filesystem::remove(r_.misc() + "/certmap.conf");
  EXPECT_EQ(createAliasAndCertmap(r_.env, r_.p),
            r_.withRoot("Cannot open @/bin/https/install/misc/certmap.conf for reading (No such "
                        "file or directory)"));
  EXPECT_TRUE(std::filesystem::is_directory(r_.dir / "alias"));

  // Without its parent, the alias directory cannot be made, and the failure comes before the copy.
  r_.p.instancesRoot += "/missing";
  EXPECT_EQ(createAliasAndCertmap(r_.env, r_.p),
            r_.withRoot("Could not create directory @/missing/alias (No such file or directory)"));
}

TEST_F(AdminFilesTest, SchedulerFilesPointAtEachOther) {
  // The old schedule must be replaced by one empty line.
  writeFile(r_.inst() + "/config/scheduler.conf", "old schedule\n");
  ASSERT_EQ(writeSchedulerConf(r_.env, r_.p), "");
  EXPECT_EQ(readFile(r_.inst() + "/config/schedulerd.conf"),
            r_.withRoot("ConfFile @/https-admserv/config/scheduler.conf\n"
                        "Dir /tmp\n"
                        "Status on\n"));
  EXPECT_EQ(readFile(r_.inst() + "/config/scheduler.conf"), "\n");
}

TEST_F(AdminFilesTest, SchedulerFailuresEndWithAFullStop) {
  // The second file fails, so the first must already be written.
  r_.env.failOpen = r_.inst() + "/config/scheduler.conf";
  EXPECT_EQ(writeSchedulerConf(r_.env, r_.p),
            r_.withRoot("Cannot write to @/https-admserv/config/scheduler.conf (Permission "
                        "denied)."));
  EXPECT_TRUE(fileExists(r_.inst() + "/config/schedulerd.conf"));

  // Without the config directory, the first file fails with ENOENT and the full stop.
  std::filesystem::remove_all(r_.inst() + "/config");
  EXPECT_EQ(writeSchedulerConf(r_.env, r_.p),
            r_.withRoot("Cannot write to @/https-admserv/config/schedulerd.conf (No such file or "
                        "directory)."));
}

}  // namespace
