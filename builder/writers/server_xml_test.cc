/*
 * Tests the instance configuration writers (server.xml, common.properties, the instance ACL,
 * mime.types, the web-application files and ovfc.conf) against a temporary server root. Each
 * fixture builds the root through ServerRootLayout and exposes its params by reference as p_, so a
 * test can change an instance's id or kind before calling a writer. FaultyEnv makes chosen paths
 * fail, and each writer's returned text, empty on success, is compared with the exact message. The
 * open catalogue's entries show which files were registered. The Writer wrappers give every writer
 * one call shape, so table-driven tests can run several writers against one setup.
 */
#include "builder/writers/server_xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "builder/backup/backup_catalog.h"
#include "builder/instance_params.h"
#include "builder/writers/writer_test_fixture.h"
#include "tests/testutil.h"

namespace {

const std::string kFixtures = std::string(FIXTURES_DIR) + "/server_xml";

// Replaces every "@ROOT@" of a fixture by the test's server root.
std::string withRoot(std::string text, const std::string& root) {
  for (size_t at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at)) {
    text.replace(at, 6, root);
    // The search resumes after the inserted root, so a root that itself holds "@ROOT@" is not
    // expanded again. For example, "a@ROOT@b" with root "/tmp/x" becomes "a/tmp/xb", and the next
    // search starts at index 7 and finds nothing.
    at += root.size();
  }
  return text;
}

// Lays out a server root with one instance (config and conf_bk directories,
// an open writable catalogue, the misc template directory and httpacl) and
// describes the instance in `params`. Runs in whatever process calls it, so
// the non-root test can build its own tree.
struct ServerRootLayout {
  // Params are filled before inst is derived from them, and the catalogue is opened only after
  // every directory exists.
  explicit ServerRootLayout(const std::string& root) {
    params.serverRoot = root;
    params.instancesRoot = root;
    params.serverName = "www.example.com";
    params.serverId = "https-foo";
    params.port = "8080";
    params.serverUser = "nobody";
    params.jdkDir = "/opt/jdk";
    params.jdkLibPath = "/opt/jdk/jre/lib/i386";
    params.docRoot = "/srv/docs";
    // inst is computed once, so it keeps naming https-foo after a test changes serverId; the
    // fixture's inst() recomputes the path instead.
    inst = instanceDir(params);
    misc = root + "/bin/https/install/misc";
    std::filesystem::create_directories(inst + "/config");
    std::filesystem::create_directories(inst + "/conf_bk");
    std::filesystem::create_directories(misc);
    std::filesystem::create_directories(root + "/httpacl");
    // A failed open leaves catalog null; the non-root test checks for that before using it.
    catalog = openCatalog(false);
  }

  // The catalogue file is rewritten as empty text before each open, so reopening drops every
  // earlier entry. The registration test uses this to swap in a read-only catalogue.
  std::unique_ptr<BackupCatalog> openCatalog(bool readOnly) {
    writeFile(backupCatalogPath(params), "");
    return openBackupCatalog(params.serverRoot, backupCatalogPath(params), readOnly);
  }

  // Every template and data file the writers read, each holding its own name.
  void writeAllMiscFiles() {
    // Each file's text names its source, so a target's content shows which file it was copied from
    // (for example server.policy or server.policy.admin).
    for (const char* name : {"server.xml.template", "server.xml.template.admin",
                             "common.properties.template", "httpacl.template", "mime.types",
                             "default-web.xml", "login.conf", "server.policy",
                             "server.policy.admin", "keyfile"}) {
      writeFile(misc + "/" + name, std::string("content of ") + name + "\n");
    }
  }

  // The catalogue's entries, one "name file restoreTo" per entry (restoreTo
  // brings its own line feed).
  std::string entries() const { return catalogEntries(*catalog); }

  InstanceParams params;
  std::string inst;
  std::string misc;
  std::unique_ptr<BackupCatalog> catalog;
};

class ServerXmlTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: root_ first, so the layout gets an existing directory,
  // then layout_, then p_, which binds to the finished params.
  ServerXmlTest() : layout_(root_.path()), p_(layout_.params) {}

  // Derived from p_ on every call, so after a test switches serverId to https-admserv the paths
  // follow the new instance.
  std::string inst(const std::string& relative) const {
    return instanceDir(p_) + "/" + relative;
  }
  std::string misc(const std::string& name) const { return layout_.misc + "/" + name; }
  void writeMisc(const std::string& name, const std::string& text) { writeFile(misc(name), text); }

  TempDir root_;
  ServerRootLayout layout_;
  // Refers into layout_.params, so any change made through p_ is seen by the layout and by every
  // later writer call.
  InstanceParams& p_;
  // Starts with no faults; tests set its fail fields and call heal() between rows.
  FaultyEnv env_;
};

using Writer = std::function<std::string(Env&, const InstanceParams&, BackupCatalog&)>;

// The writers that take no catalogue (common.properties and ovfc.conf) ignore the third argument
// here, so all six fit one table type.
const Writer kWriteServerXml = [](Env& env, const InstanceParams& p, BackupCatalog& c) {
  return writeServerXml(env, p, c);
};
const Writer kWriteCommonProperties = [](Env& env, const InstanceParams& p, BackupCatalog&) {
  return writeCommonProperties(env, p);
};
const Writer kWriteInstanceAcl = [](Env& env, const InstanceParams& p, BackupCatalog& c) {
  return writeInstanceAcl(env, p, c);
};
const Writer kCopyMimeTypes = [](Env& env, const InstanceParams& p, BackupCatalog& c) {
  return copyMimeTypes(env, p, c);
};
const Writer kCreateWebAppFiles = [](Env& env, const InstanceParams& p, BackupCatalog& c) {
  return createWebAppFiles(env, p, c);
};
const Writer kWriteFileCacheConf = [](Env& env, const InstanceParams& p, BackupCatalog&) {
  return writeFileCacheConf(env, p);
};

// --- server.xml -----------------------------------------------------------

TEST_F(ServerXmlTest, ServerXmlExpandsEveryTokenAndKeepsUnknownOnes) {
  // The fixture template is expanded into the instance; the expected file's @ROOT@ markers are
  // replaced with this test's root before comparing.
  writeMisc("server.xml.template", readFile(kFixtures + "/server.xml.template"));

  ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog), "");

  std::string expected = withRoot(readFile(kFixtures + "/server.xml.expected"), root_.path());
  EXPECT_EQ(readFile(inst("config/server.xml")), expected);
  EXPECT_EQ(readFile(inst("config/server.xml.clfilter")),
            "#\n# Filter specification for receiving cluster file transfer\n#\n"
            "FILTER=filterobj %OLDFILE% %NEWFILE%\n");
  // The conf_bk copy equals the expanded file with mode 0600. It is registered once, with paths
  // relative to the server root and restoreTo pointing at the config copy.
  EXPECT_EQ(readFile(inst("conf_bk/server.xml")), expected);
  EXPECT_EQ(fileMode(inst("conf_bk/server.xml")), 0600);
  EXPECT_EQ(layout_.entries(),
            "server.xml https-foo/conf_bk/server.xml https-foo/config/server.xml\n");
}

TEST_F(ServerXmlTest, AdministrationServerUsesTheAdminTemplate) {
  // A new serverId moves instanceDir, so this instance's config and conf_bk must be made here; the
  // layout made them only for https-foo.
  p_.isAdminServer = true;
  p_.serverId = "https-admserv";
  std::filesystem::create_directories(inst("config"));
  std::filesystem::create_directories(inst("conf_bk"));
  // The plain template is present too, so the output shows that the admin template was chosen
  // rather than the only one available.
  writeMisc("server.xml.template", "http %%%SERVER_ID%%%\n");
  // No final line feed: the target must not gain one.
  writeMisc("server.xml.template.admin", "<SERVER admin=\"%%%SERVER_ID%%%\" port=\"%%%HTTP_PORT%%%\"/>");

  ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog), "");

  EXPECT_EQ(readFile(inst("config/server.xml")), "<SERVER admin=\"https-admserv\" port=\"8080\"/>");
  EXPECT_EQ(layout_.entries(),
            "server.xml https-admserv/conf_bk/server.xml https-admserv/config/server.xml\n");
}

TEST_F(ServerXmlTest, SearchLibraryIsTheBundledJarWhenPresent) {
  writeMisc("server.xml.template", "cp=%%%EXTRA_CLASSPATH%%%\n");
  std::string bundled = root_ / "bin/https/jar/dizudere.jar";
  struct Row {
    bool hasJar;
    std::string expected;
  } rows[] = {
      {false, "cp=:/opt/calder/private/share/lib/dizudere.jar\n"},
      {true, "cp=:" + bundled + "\n"},
  };
  // The rows share one root and run in order: the jar is created only for the second row, so the
  // first row sees none. The expected value starts with a colon.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hasJar ? "bundled jar" : "no bundled jar");
    if (row.hasJar) {
      std::filesystem::create_directories(root_ / "bin/https/jar");
      writeFile(bundled, "");
    }
    // The same catalogue is reused across rows; only the expanded text is checked here.
    ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog), "");
    EXPECT_EQ(readFile(inst("config/server.xml")), row.expected);
  }
}

// Values are XML-escaped before substitution, so the quote in docRoot cannot close the attribute
// and the angle brackets cannot open elements.
TEST_F(ServerXmlTest, ValuesCannotAddMarkupToServerXml) {
  writeMisc("server.xml.template",
            "<LS servername=\"%%%SERVER_NAME%%%\" docroot=\"%%%DEFAULT_DOC_ROOT%%%\"/>\n");
  p_.serverName = "a&b";
  p_.docRoot = "/srv/x\"/><VS id='evil'><x>";

  ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog), "");

  EXPECT_EQ(readFile(inst("config/server.xml")),
            "<LS servername=\"a&amp;b\" "
            "docroot=\"/srv/x&quot;/&gt;&lt;VS id=&apos;evil&apos;&gt;&lt;x&gt;\"/>\n");
}

// Escaping is applied again to existing entities ("&amp;" becomes "&amp;amp;"), and UTF-8 bytes
// outside the five characters pass through unchanged.
TEST(XmlEscaped, ReplacesOnlyTheFiveMarkupCharacters) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"", ""},
      {"/srv/docs www.example.com:80", "/srv/docs www.example.com:80"},
      {"&", "&amp;"},
      {"<a href=\"x\">'y'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;y&apos;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(xmlEscaped(row.text), row.expected) << "text: " << row.text;
  }
}

// No template is written. The clfilter file still appears, server.xml is left empty, and neither a
// backup nor a catalogue entry is made.
TEST_F(ServerXmlTest, MissingTemplateLeavesFilterAndEmptyServerXmlWithoutBackup) {
  ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog),
            "Problem creating " + inst("config/server.xml") +
                " -- Couldn't open template file for reading: " + misc("server.xml.template"));

  EXPECT_TRUE(fileExists(inst("config/server.xml.clfilter")));
  EXPECT_EQ(readFile(inst("config/server.xml")), "");
  EXPECT_FALSE(fileExists(inst("conf_bk/server.xml")));
  EXPECT_EQ(layout_.entries(), "");
}

TEST_F(ServerXmlTest, UnwritableServerXmlIsReportedByTheReplacer) {
  writeMisc("server.xml.template", "x\n");
  // A directory at the target path makes opening it for writing fail.
  std::filesystem::create_directory(inst("config/server.xml"));

  EXPECT_EQ(writeServerXml(env_, p_, *layout_.catalog),
            "Problem creating " + inst("config/server.xml") +
                " -- Couldn't open target file for writing: " + inst("config/server.xml"));
}

TEST_F(ServerXmlTest, FailedBackupCopyOfServerXmlIsReported) {
  writeMisc("server.xml.template", "x\n");
  // failOpen uses the default EACCES, hence "Permission denied". Registration would follow the
  // copy, so the catalogue stays empty.
  env_.failOpen = inst("conf_bk/server.xml");

  EXPECT_EQ(writeServerXml(env_, p_, *layout_.catalog),
            "Cannot open file " + inst("conf_bk/server.xml") + " for writing (Permission denied)");
  EXPECT_EQ(layout_.entries(), "");
}

// --- common.properties ----------------------------------------------------

class CommonPropertiesTest : public ServerXmlTest {
 protected:
  // Runs after the fixture constructor, so root_ exists. FailuresNameTheTarget calls it again for
  // each row to restore what the previous row removed.
  void SetUp() override {
    std::filesystem::create_directories(webapps_);
    writeMisc("common.properties.template",
              "server.root=%%%SERVER_ROOT%%%\nserver.id=%%%SERVER_ID%%%\nkeep=%%%HTTP_PORT%%%\n");
  }
  // Initialised from root_, a base-class member that is already constructed.
  std::string webapps_ = root_ / "plugins/java/samples/webapps";
  std::string target_ = webapps_ + "/common.properties";
};

// Tokens other than SERVER_ROOT and SERVER_ID stay verbatim, as keep= shows.
TEST_F(CommonPropertiesTest, FirstInstanceWritesItsOwnIdAndLaterOnesLeaveItAlone) {
  ASSERT_EQ(writeCommonProperties(env_, p_), "");
  std::string expected =
      "server.root=" + root_.path() + "\nserver.id=https-foo\nkeep=%%%HTTP_PORT%%%\n";
  EXPECT_EQ(readFile(target_), expected);

  // A different id and template have no effect once the target exists; the file keeps the first
  // instance's id.
  p_.serverId = "https-bar";
  writeMisc("common.properties.template", "changed\n");
  ASSERT_EQ(writeCommonProperties(env_, p_), "");
  EXPECT_EQ(readFile(target_), expected);
}

TEST_F(CommonPropertiesTest, FailuresNameTheTarget) {
  struct Row {
    const char* what;
    std::function<void()> breakIt;
    std::string reason;
  } rows[] = {
      {"missing template", [&] { std::filesystem::remove(misc("common.properties.template")); },
       "Couldn't open template file for reading: " + misc("common.properties.template")},
      {"missing webapps directory", [&] { std::filesystem::remove_all(webapps_); },
       "Couldn't open target file for writing: " + target_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Restores the webapps directory and template before this row breaks one of them.
    SetUp();
    row.breakIt();
    EXPECT_EQ(writeCommonProperties(env_, p_), "Problem creating " + target_ + " -- " + row.reason);
  }
}

// --- instance ACL -----------------------------------------------------------

TEST_F(ServerXmlTest, AclIsCopiedTwiceAndTheWorkingCopyRegistered) {
  writeMisc("httpacl.template", "acl \"default\";\nallow (all) user = \"anyone\";\n");

  ASSERT_EQ(writeInstanceAcl(env_, p_, *layout_.catalog), "");

  // Both copies match the template with mode 0600. Only the working copy is registered, with the
  // generated file as its restoreTo.
  for (const char* file : {"httpacl/generated.https-foo.acl", "httpacl/genwork.https-foo.acl"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFile(root_ / file), readFile(misc("httpacl.template")));
    EXPECT_EQ(fileMode(root_ / file), 0600);
  }
  EXPECT_EQ(layout_.entries(),
            "https-foo.acl httpacl/genwork.https-foo.acl httpacl/generated.https-foo.acl\n");
}

TEST_F(ServerXmlTest, AsRootOnlyTheGeneratedAclGoesToTheServerUser) {
  // Changing a file's owner needs root, so without it there is nothing to observe.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  writeMisc("httpacl.template", "acl\n");

  ASSERT_EQ(writeInstanceAcl(env_, p_, *layout_.catalog), "");

  std::optional<Account> nobody = env_.findAccount("nobody");
  ASSERT_TRUE(nobody.has_value());
  struct stat generated, working;
  ASSERT_EQ(::stat((root_ / "httpacl/generated.https-foo.acl").c_str(), &generated), 0);
  ASSERT_EQ(::stat((root_ / "httpacl/genwork.https-foo.acl").c_str(), &working), 0);
  EXPECT_EQ(generated.st_uid, nobody->uid);
  // The working copy stays with the running user, here root.
  EXPECT_EQ(working.st_uid, 0u);
}

TEST_F(ServerXmlTest, AclFailures) {
  writeMisc("httpacl.template", "acl\n");
  struct Row {
    const char* what;
    std::function<void()> breakIt;
    std::string expected;
  } rows[] = {
      {"missing httpacl directory", [&] { std::filesystem::remove_all(root_ / "httpacl"); },
       "Cannot open file " + (root_ / "httpacl/generated.https-foo.acl") +
           " for writing (No such file or directory)"},
      {"unknown server user", [&] { env_.rootWithoutAccounts = true; },
       "Could not get system info about user nobody"},
      {"unwritable working copy", [&] { env_.failOpen = root_ / "httpacl/genwork.https-foo.acl"; },
       "Cannot open file " + (root_ / "httpacl/genwork.https-foo.acl") +
           " for writing (Permission denied)"},
      {"missing template", [&] { std::filesystem::remove(misc("httpacl.template")); },
       "Cannot open " + misc("httpacl.template") + " for reading (No such file or directory)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a plain platform, a present httpacl directory and the template, so only
    // this row's fault applies.
    env_.heal();
    std::filesystem::create_directories(root_ / "httpacl");
    writeMisc("httpacl.template", "acl\n");
    row.breakIt();
    EXPECT_EQ(writeInstanceAcl(env_, p_, *layout_.catalog), row.expected);
    // No row leaves a catalogue entry, whichever step failed.
    EXPECT_EQ(layout_.entries(), "");
  }
}

// --- mime.types -------------------------------------------------------------

TEST_F(ServerXmlTest, MimeTypesGoesToConfigAndConfBk) {
  writeMisc("mime.types", "#--Larkin MIME Information\ntype=text/html exts=htm,html\n");

  ASSERT_EQ(copyMimeTypes(env_, p_, *layout_.catalog), "");

  for (const char* file : {"config/mime.types", "conf_bk/mime.types"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFile(inst(file)), readFile(misc("mime.types")));
    EXPECT_EQ(fileMode(inst(file)), 0600);
  }
  EXPECT_EQ(layout_.entries(),
            "mime.types https-foo/conf_bk/mime.types https-foo/config/mime.types\n");
}

TEST_F(ServerXmlTest, MimeTypesCopyFailureStopsBeforeRegistering) {
  writeMisc("mime.types", "x\n");
  // The config copy is made first and survives; the conf_bk copy fails, and registration is never
  // reached.
  env_.failOpen = inst("conf_bk/mime.types");

  EXPECT_EQ(copyMimeTypes(env_, p_, *layout_.catalog),
            "Cannot open file " + inst("conf_bk/mime.types") + " for writing (Permission denied)");
  EXPECT_TRUE(fileExists(inst("config/mime.types")));
  EXPECT_EQ(layout_.entries(), "");
}

// --- web-application files --------------------------------------------------

TEST_F(ServerXmlTest, WebAppFilesForBothKindsOfInstance) {
  // The two rows share the catalogue, so the second registration must take a different name.
  layout_.writeAllMiscFiles();
  struct Row {
    bool isAdmin;
    std::string serverId;
    const char* policy;
  } rows[] = {
      {false, "https-foo", "content of server.policy\n"},
      {true, "https-admserv", "content of server.policy.admin\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverId);
    p_.isAdminServer = row.isAdmin;
    p_.serverId = row.serverId;
    // The instance directory follows serverId, so the admin row needs its own config and conf_bk.
    std::filesystem::create_directories(inst("config"));
    std::filesystem::create_directories(inst("conf_bk"));

    ASSERT_EQ(createWebAppFiles(env_, p_, *layout_.catalog), "");

    for (const char* dir : {"ClassCache", "SessionData", "webapps"}) {
      EXPECT_EQ(fileMode(inst(dir)), 0700) << dir;
    }
    EXPECT_EQ(readFile(inst("config/default-web.xml")), "content of default-web.xml\n");
    EXPECT_EQ(readFile(inst("config/login.conf")), "content of login.conf\n");
    EXPECT_EQ(readFile(inst("config/server.policy")), row.policy);
    EXPECT_EQ(readFile(inst("config/keyfile")), "content of keyfile\n");
    EXPECT_EQ(readFile(inst("conf_bk/keyfile")), "content of keyfile\n");
    EXPECT_EQ(fileMode(inst("config/server.policy")), 0600);
    EXPECT_EQ(fileMode(inst("conf_bk/keyfile")), 0600);
    // The admin policy is always written under the name server.policy, never under its own name.
    EXPECT_FALSE(fileExists(inst("config/server.policy.admin")));
  }
  // The second keyfile entry is named keyfile.1 because the name keyfile is already taken by the
  // first row.
  EXPECT_EQ(layout_.entries(),
            "keyfile https-foo/conf_bk/keyfile https-foo/config/keyfile\n"
            "keyfile.1 https-admserv/conf_bk/keyfile https-admserv/config/keyfile\n");
}

TEST_F(ServerXmlTest, ExistingClassCacheGetsModeSevenHundred) {
  layout_.writeAllMiscFiles();
  // mkdir's mode is reduced by the umask, so chmod sets exactly 0755; the writer must then narrow
  // an existing directory to 0700.
  ASSERT_EQ(::mkdir(inst("ClassCache").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(inst("ClassCache").c_str(), 0755), 0);

  ASSERT_EQ(createWebAppFiles(env_, p_, *layout_.catalog), "");
  EXPECT_EQ(fileMode(inst("ClassCache")), 0700);
}

// Rows follow the writer's steps in order. Each failure must stop the writer before it creates the
// next item, which is firstMissing.
TEST_F(ServerXmlTest, WebAppFilesStopAtTheFirstFailure) {
  struct Row {
    const char* what;
    std::function<void()> breakIt;
    std::string expected;
    const char* firstMissing;  // relative to the instance; what the failure prevented
  } rows[] = {
      {"ClassCache", [&] { env_.failMkdir = inst("ClassCache"); },
       "Could not create directory " + inst("ClassCache") + " (Permission denied)", "SessionData"},
      {"SessionData", [&] { env_.failMkdir = inst("SessionData"); },
       "Could not create directory " + inst("SessionData") + " (Permission denied)", "webapps"},
      {"webapps", [&] { env_.failMkdir = inst("webapps"); },
       "Could not create directory " + inst("webapps") + " (Permission denied).",
       "config/default-web.xml"},
      {"login.conf", [&] { std::filesystem::remove(misc("login.conf")); },
       "Cannot open " + misc("login.conf") + " for reading (No such file or directory)",
       "config/server.policy"},
      {"policy", [&] { std::filesystem::remove(misc("server.policy")); },
       "Cannot open " + misc("server.policy") + " for reading (No such file or directory)",
       "config/keyfile"},
      {"conf_bk keyfile", [&] { env_.failOpen = inst("conf_bk/keyfile"); },
       "Cannot open file " + inst("conf_bk/keyfile") + " for writing (Permission denied)",
       "conf_bk/keyfile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    env_.heal();
    // Removes every output of the previous row, so a leftover file cannot make firstMissing seem
    // present.
    for (const char* dir : {"ClassCache", "SessionData", "webapps"}) {
      std::filesystem::remove_all(inst(dir));
    }
    std::filesystem::remove_all(inst("config"));
    std::filesystem::remove_all(inst("conf_bk"));
    std::filesystem::create_directories(inst("config"));
    std::filesystem::create_directories(inst("conf_bk"));
    layout_.writeAllMiscFiles();
    row.breakIt();

    EXPECT_EQ(createWebAppFiles(env_, p_, *layout_.catalog), row.expected);
    EXPECT_FALSE(fileExists(inst(row.firstMissing)));
    EXPECT_EQ(layout_.entries(), "");
  }
}

// --- shared failure paths -----------------------------------------------------

TEST_F(ServerXmlTest, RegistrationFailuresAndTheirMessages) {
  layout_.writeAllMiscFiles();
  // Registering in a read-only catalogue fails for every file.
  layout_.catalog = layout_.openCatalog(true);
  ASSERT_NE(layout_.catalog, nullptr);
  // For server.xml a failed registration is not reported, so the expected text is empty; the other
  // writers return their backup message.
  struct Row {
    const char* what;
    Writer writer;
    std::string expected;
  } rows[] = {
      {"server.xml", kWriteServerXml, ""},
      {"acl", kWriteInstanceAcl, "Could not create backup for acl file"},
      {"mime.types", kCopyMimeTypes, "Could not create backup for mime.types"},
      {"keyfile", kCreateWebAppFiles, "Could not create backup for keyfile"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.writer(env_, p_, *layout_.catalog), row.expected) << row.what;
  }
  // The server.xml backup copy is still made even though it is not registered.
  EXPECT_TRUE(fileExists(inst("conf_bk/server.xml")));
}

TEST_F(ServerXmlTest, MissingConfigDirectory) {
  layout_.writeAllMiscFiles();
  // Each writer fails at its first write into config; server.xml fails on clfilter, which it
  // writes before server.xml itself.
  std::filesystem::remove_all(inst("config"));
  struct Row {
    const char* what;
    Writer writer;
    std::string expected;
  } rows[] = {
      {"server.xml", kWriteServerXml,
       "Cannot write to " + inst("config/server.xml.clfilter") + " (No such file or directory)"},
      {"mime.types", kCopyMimeTypes,
       "Cannot open file " + inst("config/mime.types") + " for writing (No such file or directory)"},
      {"web-app files", kCreateWebAppFiles,
       "Cannot open file " + inst("config/default-web.xml") +
           " for writing (No such file or directory)"},
      {"ovfc.conf", kWriteFileCacheConf,
       "Cannot write to " + inst("config/ovfc.conf") + " (No such file or directory)"},
  };
  for (const Row& row : rows) {
    // Every row runs against the same missing directory, so each writer's first write into config
    // is the one that fails.
    EXPECT_EQ(row.writer(env_, p_, *layout_.catalog), row.expected) << row.what;
  }
  EXPECT_EQ(layout_.entries(), "");
}

// --- ovfc.conf ----------------------------------------------------------------

TEST_F(ServerXmlTest, FileCacheConfHoldsTheThirteenLinesAndNothingBeside) {
  // Pre-filled with more bytes than the new content, so leftover text would show if the file were
  // not truncated.
  writeFile(inst("config/ovfc.conf"), std::string(2000, 'x'));

  ASSERT_EQ(writeFileCacheConf(env_, p_), "");

  EXPECT_EQ(readFile(inst("config/ovfc.conf")),
            "#\n"
            "# Cache configuration\n"
            "#\n"
            "FileCacheEnable=on\n"
            "CacheFileContent=on\n"
            "MaxAge=30\n"
            "MediumFileSizeLimit=537600\n"
            "MediumFileSpace=10485760\n"
            "SmallFileSizeLimit=2048\n"
            "SmallFileSpace=1048576\n"
            "TransmitFile=off\n"
            "MaxFiles=1024\n"
            "HashInitSize=0\n");
  // ovfc.conf gets no filter file, no backup copy and no catalogue entry.
  EXPECT_FALSE(fileExists(inst("config/ovfc.conf.clfilter")));
  EXPECT_FALSE(fileExists(inst("conf_bk/ovfc.conf")));
  EXPECT_EQ(layout_.entries(), "");
}

// --- the writers together -----------------------------------------------------

// The product's own templates must use only the tokens these writers supply.
TEST_F(ServerXmlTest, ProductTemplatesLeaveNoTokenBehind) {
  for (const char* name :
       {"server.xml.template", "server.xml.template.admin", "common.properties.template"}) {
    // copy_file throws if the source is missing or the target exists; this test writes no misc
    // files of its own.
    std::filesystem::copy_file(std::string(PRODUCT_DIR) + "/misc/" + name, misc(name));
  }
  std::filesystem::create_directories(root_ / "plugins/java/samples/webapps");
  ASSERT_EQ(writeCommonProperties(env_, p_), "");
  EXPECT_EQ(readFile(root_ / "plugins/java/samples/webapps/common.properties").find("%%%"),
            std::string::npos);
  // Both kinds of server must expand to text without any "%%%" marker.
  for (bool isAdmin : {false, true}) {
    p_.isAdminServer = isAdmin;
    ASSERT_EQ(writeServerXml(env_, p_, *layout_.catalog), "");
    EXPECT_EQ(readFile(inst("config/server.xml")).find("%%%"), std::string::npos)
        << (isAdmin ? "admin" : "http");
  }
}

// Without root rights every writer succeeds and leaves its files with the
// running user, whoever the server user is.
TEST(ServerXmlWithoutRoot, WritersSucceedAndKeepTheRunningUser) {
  // Returns 0 on success, 1 if the catalogue failed to open, 2 to 4 for the ownership and entry
  // checks, and 10 to 15 for the failing writer's position in the list (13 is mime.types).
  auto body = []() -> int {
    TempDir root;
    ServerRootLayout layout(root.path());
    if (!layout.catalog) return 1;
    // Naming root as the server user shows that an unprivileged run leaves files with the running
    // user instead of changing their owner.
    layout.params.serverUser = "root";
    layout.writeAllMiscFiles();
    std::filesystem::create_directories(root / "plugins/java/samples/webapps");
    PosixEnv env;
    int step = 10;
    for (const Writer& writer : {kWriteServerXml, kWriteInstanceAcl, kWriteCommonProperties,
                                 kCopyMimeTypes, kCreateWebAppFiles, kWriteFileCacheConf}) {
      if (!writer(env, layout.params, *layout.catalog).empty()) return step;
      ++step;
    }
    struct stat st;
    if (::stat((root / "httpacl/generated.https-foo.acl").c_str(), &st) != 0) return 2;
    if (st.st_uid != geteuid()) return 3;
    // Four entries are expected: server.xml, the ACL, mime.types and keyfile; common.properties
    // and ovfc.conf register nothing.
    return layout.catalog->files.size() == 4 ? 0 : 4;
  };
  // As root the body runs as nobody, so it always runs without root rights.
  int status = geteuid() == 0 ? runAsUser("nobody", body) : body();
  EXPECT_EQ(status, 0);
}

}  // namespace
