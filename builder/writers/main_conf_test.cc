/*
 * Tests writeMainConf, which writes tessel.conf and its cluster filter file into an instance's
 * config directory, copies tessel.conf into conf_bk and registers that copy. It also tests
 * mainConfText and tempDirHash, which build the file's text. The fixture fills an InstanceParams
 * record, makeInstance creates the directories and opens a catalogue, and each test compares the
 * written files with fixture texts whose @INSTANCES@ marker becomes the temporary instances root.
 * The failure tests break one step at a time, which shows the order: filter file, tessel.conf,
 * backup copy, registration. Each failure stops the steps after it.
 */
#include "builder/writers/main_conf.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/backup/backup_catalog.h"
#include "builder/instance_params.h"
#include "builder/writers/config_file.h"
#include "builder/writers/writer_test_fixture.h"
#include "tests/testutil.h"

namespace {

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline drops the newline, so callers compare bare lines such as "DNS on".
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// An HTTP instance under a temporary instances root. The server root is a
// fixed text that is never touched, so the expected files hold a fixed hash;
// the catalogue is rooted at the instances root, as the creation sequence
// roots it at the server root that shares its text.
class MainConfTest : public ::testing::Test {
 protected:
  // These HTTP defaults make mainConfText yield the "DNS on" line and a DefaultLanguage fr line.
  MainConfTest() {
    p_.serverRoot = "/opt/larkin";
    p_.instancesRoot = root_.path();
    p_.serverName = "www.example.com";
    p_.serverId = "https-www";
    p_.serverUser = "webuser";
    p_.dnsMode = "nolog";
    p_.security = "off";
    p_.defaultLanguage = "fr";
  }

  // Call this before makeInstance, since instanceDir(p_) depends on serverId and the directories
  // are made from it.
  void useAdminServer() {
    p_.serverId = "https-admserv";
    p_.isAdminServer = true;
    p_.serverUser = "nobody";
    p_.dnsMode = "off";
  }

  // Creates the instance's config and conf_bk directories and opens its
  // catalogue.
  void makeInstance(bool readOnlyCatalog = false) {
    inst_ = instanceDir(p_);
    // mkdir fails on an existing directory, so makeInstance can run only once per instances root.
    ASSERT_EQ(::mkdir(inst_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((inst_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((inst_ + "/conf_bk").c_str(), 0700), 0);
    // The catalogue's root is the instances root, so its entries are relative paths such as
    // https-www/conf_bk/tessel.conf. A read-only catalogue makes registration fail.
    catalog_ = openEmptyCatalog(p_.instancesRoot, inst_ + "/conf_bk", readOnlyCatalog);
    ASSERT_NE(catalog_, nullptr);
  }

  // Reads a fixture and puts p_.instancesRoot in place of each @INSTANCES@ marker; 11 is the
  // marker's length. The server root stays literal in the fixtures because it is fixed text.
  std::string expected(const std::string& fixture) const {
    std::string text = readFile(std::string(FIXTURES_DIR) + "/main_conf/" + fixture);
    for (size_t at; (at = text.find("@INSTANCES@")) != std::string::npos;) {
      text.replace(at, 11, p_.instancesRoot);
    }
    return text;
  }

  std::string config(const std::string& name) const { return inst_ + "/config/" + name; }
  std::string copy(const std::string& name) const { return inst_ + "/conf_bk/" + name; }

  TempDir root_;
  InstanceParams p_;
  std::string inst_;
  // Null until makeInstance; tests that only call mainConfText never open it.
  std::unique_ptr<BackupCatalog> catalog_;
  PosixEnv env_;
};

// Each row pairs one text with its hash. The empty text gives zero. A lone byte gives the byte
// itself: "a" gives 0x61, and "\x80" gives 0xffffff80, which is that byte read as a signed char
// and widened to 32 bits.
TEST(TempDirHash, TakesBytesAsSignedChars) {
  struct Row {
    std::string text;
    uint32_t expected;
  } rows[] = {
      {"", 0x00000000u},
      {"a", 0x00000061u},
      {"abc", 0x00018820u},
      {"/opt/larkin", 0xf562b9f8u},
      {"a\xff", 0xfffff3beu},
      {"\x80", 0xffffff80u},
      {"/srv/caf\xc3\xa9", 0x41767679u},
  };
  for (const Row& row : rows) {
    // The streamed text names the failing row, since all rows share one loop.
    EXPECT_EQ(tempDirHash(row.text), row.expected) << '"' << row.text << '"';
  }
}

// A full run on the HTTP instance: the written file and its backup copy both match the fixture,
// the filter text is the tessel kind, and tessel.conf is the one registered file.
TEST_F(MainConfTest, WritesTheHttpInstanceFileWithFilterAndBackup) {
  makeInstance();
  ASSERT_EQ(writeMainConf(env_, p_, *catalog_), "");

  EXPECT_EQ(readFile(config("tessel.conf")), expected("http_tessel.conf"));
  EXPECT_EQ(readFile(config("tessel.conf.clfilter")), clusterFilterText(kFilterTessel));
  EXPECT_EQ(readFile(copy("tessel.conf")), expected("http_tessel.conf"));
  // The backup copy has mode 0600. The filter file stays in config and gets no copy.
  EXPECT_EQ(fileMode(copy("tessel.conf")), 0600);
  EXPECT_FALSE(fileExists(copy("tessel.conf.clfilter")));
  ASSERT_EQ(catalog_->files.size(), 1u);
  EXPECT_EQ(catalog_->files[0].name, "tessel.conf");
  EXPECT_EQ(catalog_->files[0].file, "https-www/conf_bk/tessel.conf");
  // restoreTo is the target path followed by a newline, relative to the catalogue root like file.
  EXPECT_EQ(catalog_->files[0].restoreTo, "https-www/config/tessel.conf\n");
}

// defaultLanguage stays "fr" here, yet the administration file has no DefaultLanguage line, and
// the catalogue paths follow serverId https-admserv.
TEST_F(MainConfTest, WritesTheAdministrationServerFileWithoutDefaultLanguage) {
  useAdminServer();
  makeInstance();
  ASSERT_EQ(writeMainConf(env_, p_, *catalog_), "");

  EXPECT_EQ(readFile(config("tessel.conf")), expected("admin_tessel.conf"));
  EXPECT_EQ(readFile(copy("tessel.conf")), expected("admin_tessel.conf"));
  ASSERT_EQ(catalog_->files.size(), 1u);
  EXPECT_EQ(catalog_->files[0].file, "https-admserv/conf_bk/tessel.conf");
  EXPECT_EQ(catalog_->files[0].restoreTo, "https-admserv/config/tessel.conf\n");
}

// Only the exact lowercase "nolog" is rewritten, to "DNS on". Every other mode, even "NOLOG" or
// one with a space, is written after "DNS " as it stands.
TEST_F(MainConfTest, DnsLineFollowsTheMode) {
  struct Row {
    const char* mode;
    const char* line;
  } rows[] = {
      {"nolog", "DNS on"},
      {"off", "DNS off"},
      {"on", "DNS on"},
      {"NOLOG", "DNS NOLOG"},
      {"on-demand lookups", "DNS on-demand lookups"},
  };
  for (const Row& row : rows) {
    p_.dnsMode = row.mode;
    // Comparing with a one-element vector also proves there is exactly one DNS line.
    EXPECT_EQ(linesStartingWith(mainConfText(p_), "DNS"), std::vector<std::string>{row.line})
        << row.mode;
  }
}

TEST_F(MainConfTest, DefaultLanguageOnlyForHttpInstancesThatHaveOne) {
  struct Row {
    bool isAdminServer;
    std::optional<std::string> language;
    const char* block;  // from the line after the second "#" to the DNS line
  } rows[] = {
      {false, std::nullopt, "#\nRqThrottle 128\nDNS "},
      {false, "", "#\nRqThrottle 128\nDNS "},
      {false, "fr", "#\nRqThrottle 128\nDefaultLanguage fr\nDNS "},
      {true, "fr", "RqThrottleMin 8\nRqThrottle 32\nThreadIncrement 4\nDNS "},
      {true, std::nullopt, "RqThrottleMin 8\nRqThrottle 32\nThreadIncrement 4\nDNS "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.isAdminServer << " '" << row.language.value_or("(none)")
                                    << "'");
    p_.isAdminServer = row.isAdminServer;
    p_.defaultLanguage = row.language;
    std::string text = mainConfText(p_);
    // The block pins where the language line sits: on HTTP instances it comes after RqThrottle 128
    // and before DNS. The administration server has its own throttle lines and no language line.
    EXPECT_NE(text.find(row.block), std::string::npos) << text;
    // The expected count is zero when the language is absent or empty or the instance is the
    // administration server, and one otherwise; for example, {false, "fr"} gives 1.
    EXPECT_EQ(linesStartingWith(text, "DefaultLanguage").size(),
              row.language.value_or("").empty() || row.isAdminServer ? 0u : 1u);
  }
}

// The line is "TempDir /tmp/", then serverId, a dash, and tempDirHash(serverRoot) as eight
// zero-padded lowercase hex digits. For example, "" gives 00000000 and /opt/larkin gives f562b9f8,
// matching the hash rows above.
TEST_F(MainConfTest, TempDirLineHashesTheServerRoot) {
  struct Row {
    const char* serverRoot;
    const char* line;
  } rows[] = {
      {"", "TempDir /tmp/https-www-00000000"},
      {"/opt/larkin", "TempDir /tmp/https-www-f562b9f8"},
      {"/srv/caf\xc3\xa9", "TempDir /tmp/https-www-41767679"},
  };
  for (const Row& row : rows) {
    p_.serverRoot = row.serverRoot;
    EXPECT_EQ(linesStartingWith(mainConfText(p_), "TempDir"), std::vector<std::string>{row.line})
        << row.serverRoot;
  }
}

// Both files are prefilled with 4096 x bytes. If writing overlaid instead of truncating, x bytes
// would remain after the new text and the equality checks would fail. The second run must also
// leave one catalogue file and one tag.
TEST_F(MainConfTest, RunningTwiceOverwritesEverythingAndKeepsOneEntry) {
  makeInstance();
  std::string longer(4096, 'x');
  writeFile(config("tessel.conf"), longer);
  writeFile(config("tessel.conf.clfilter"), longer);
  ASSERT_EQ(writeMainConf(env_, p_, *catalog_), "");
  p_.serverName = "other.example.com";

  ASSERT_EQ(writeMainConf(env_, p_, *catalog_), "");

  // This compares with mainConfText(p_) rather than the fixture, because serverName no longer
  // matches the fixture.
  EXPECT_EQ(readFile(config("tessel.conf")), mainConfText(p_));
  EXPECT_NE(readFile(config("tessel.conf")).find("ServerName other.example.com\n"),
            std::string::npos);
  EXPECT_EQ(readFile(config("tessel.conf.clfilter")), clusterFilterText(kFilterTessel));
  EXPECT_EQ(readFile(copy("tessel.conf")), mainConfText(p_));
  EXPECT_EQ(catalog_->files.size(), 1u);
  EXPECT_EQ(catalog_->tags.size(), 1u);
}

// With config gone, the first write fails with ENOENT's text and nothing is registered. The path
// in the message shows that the filter file is written before tessel.conf.
TEST_F(MainConfTest, MissingConfigDirectoryFailsAtTheFilterFile) {
  makeInstance();
  ASSERT_EQ(::rmdir(config("").c_str()), 0);
  EXPECT_EQ(writeMainConf(env_, p_, *catalog_),
            "Cannot write to " + config("tessel.conf.clfilter") +
                " (No such file or directory)");
  EXPECT_TRUE(catalog_->files.empty());
}

TEST_F(MainConfTest, UnwritableConfigFileKeepsTheFilterAndRegistersNothing) {
  makeInstance();
  // A directory at tessel.conf's path makes its write fail with EISDIR, while the filter file
  // written before it remains.
  ASSERT_EQ(::mkdir(config("tessel.conf").c_str(), 0700), 0);
  EXPECT_EQ(writeMainConf(env_, p_, *catalog_),
            "Cannot write to " + config("tessel.conf") + " (Is a directory)");
  EXPECT_EQ(readFile(config("tessel.conf.clfilter")), clusterFilterText(kFilterTessel));
  EXPECT_TRUE(catalog_->files.empty());
}

TEST_F(MainConfTest, FailedCopyReturnsTheCopyMessage) {
  makeInstance();
  // A directory at the conf_bk path blocks the copy. tessel.conf is already written, the copy's
  // own message is returned, and registration is skipped.
  ASSERT_EQ(::mkdir(copy("tessel.conf").c_str(), 0700), 0);
  EXPECT_EQ(writeMainConf(env_, p_, *catalog_),
            "Cannot open file " + copy("tessel.conf") + " for writing (Is a directory)");
  EXPECT_EQ(readFile(config("tessel.conf")), expected("http_tessel.conf"));
  EXPECT_TRUE(catalog_->files.empty());
}

TEST_F(MainConfTest, FailedRegistrationIsReported) {
  // A read-only catalogue lets the file and its copy be written but refuses the entry; the copy
  // stays in conf_bk.
  makeInstance(/*readOnlyCatalog=*/true);
  EXPECT_EQ(writeMainConf(env_, p_, *catalog_), "Could not add tessel.conf to backups");
  EXPECT_EQ(readFile(copy("tessel.conf")), expected("http_tessel.conf"));
}

}  // namespace
