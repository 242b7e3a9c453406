/*
 * Tests the three object-file writers through one table, kWriters. Each case names its writer,
 * instance kind, file name and fixture, and whether a filter file comes with it. Most runs use a
 * fresh temporary instances root, where makeInstance resets the parameters, creates the instance
 * directories and opens a catalogue. Results are compared with fixtures after @INSTANCES@ is
 * replaced by that root. The tests cover the written file, copy and entry, the access-log option,
 * trailing blanks, the root each path comes from, overwriting, and failures at each step.
 */
#include "builder/writers/obj_conf.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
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

using Writer = std::function<std::string(Env&, const InstanceParams&, BackupCatalog&)>;

// One writer with the instance it writes for and what it produces.
struct WriterCase {
  // Used only in SCOPED_TRACE, to name the failing case.
  const char* label;
  Writer write;
  bool isAdminServer;
  const char* fileName;
  // Name of the file under FIXTURES_DIR/obj_conf that holds the expected text.
  const char* fixture;
  // Whether a .clfilter file is written beside the file in config.
  bool hasFilter;
};

// Row tests refer to cases by index: 0 is the HTTP obj.conf, 1 the administration obj.conf, 2
// userclass.obj.conf.
const WriterCase kWriters[] = {
    {"obj.conf", writeObjConf, false, "obj.conf", "obj.conf", true},
    {"admin obj.conf", writeAdminObjConf, true, "obj.conf", "admin_obj.conf", true},
    {"userclass.obj.conf", writeUserclassObjConf, true, "userclass.obj.conf",
     "userclass.obj.conf", false},
};

// An instance under a temporary instances root; the server root is a fixed
// text that is never touched. The catalogue is rooted at the instances root,
// as the creation sequence roots it at the server root that shares its text.
class ObjConfTest : public ::testing::Test {
 protected:
  // Fills the record for the instance `writer` writes for under
  // `instancesRoot`, creates its config and conf_bk directories and opens its
  // catalogue.
  void makeInstance(const WriterCase& writer, const std::string& instancesRoot,
                    bool readOnlyCatalog = false) {
    // Reset so that a field set by an earlier case or row, such as serverRoot or dnsMode, cannot
    // carry over.
    p_ = InstanceParams{};
    p_.serverRoot = "/opt/larkin";
    p_.instancesRoot = instancesRoot;
    p_.serverId = writer.isAdminServer ? "https-admserv" : "https-www";
    p_.isAdminServer = writer.isAdminServer;
    // With "off", the HTTP fixture's AddLog line has no iponly option. Rows that test other modes
    // set dnsMode after this call.
    p_.dnsMode = "off";
    inst_ = instanceDir(p_);
    // mkdir fails on an existing directory, and the two administration cases share serverId
    // https-admserv, so each call needs a new instances root.
    ASSERT_EQ(::mkdir(inst_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((inst_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((inst_ + "/conf_bk").c_str(), 0700), 0);
    catalog_ = openEmptyCatalog(p_.instancesRoot, inst_ + "/conf_bk", readOnlyCatalog);
    ASSERT_NE(catalog_, nullptr);
  }

  std::string expected(const std::string& fixture) const {
    std::string text = readFile(std::string(FIXTURES_DIR) + "/obj_conf/" + fixture);
    // 11 is the length of @INSTANCES@; each occurrence becomes the instances root.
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
  std::unique_ptr<BackupCatalog> catalog_;
  PosixEnv env_;
};

// Each case gets its own TempDir, so files and catalogue entries left by earlier cases cannot
// affect it.
TEST_F(ObjConfTest, EachWriterWritesItsFileFilterAndBackup) {
  for (const WriterCase& writer : kWriters) {
    SCOPED_TRACE(writer.label);
    TempDir fresh;
    makeInstance(writer, fresh.path());

    ASSERT_EQ(writer.write(env_, p_, *catalog_), "");

    EXPECT_EQ(readFile(config(writer.fileName)), expected(writer.fixture));
    EXPECT_EQ(readFile(copy(writer.fileName)), expected(writer.fixture));
    // The copy has mode 0600 and never a .clfilter beside it, even when config has one.
    EXPECT_EQ(fileMode(copy(writer.fileName)), 0600);
    if (writer.hasFilter) {
      EXPECT_EQ(readFile(config(writer.fileName) + ".clfilter"), clusterFilterText(kFilterObj));
    } else {
      EXPECT_FALSE(fileExists(config(writer.fileName) + ".clfilter"));
    }
    EXPECT_FALSE(fileExists(copy(writer.fileName) + ".clfilter"));
    ASSERT_EQ(catalog_->files.size(), 1u);
    EXPECT_EQ(catalog_->files[0].name, writer.fileName);
    EXPECT_EQ(catalog_->files[0].file, p_.serverId + "/conf_bk/" + writer.fileName);
    // Catalogue paths are relative to the instances root, for example
    // https-admserv/config/userclass.obj.conf followed by a newline.
    EXPECT_EQ(catalog_->files[0].restoreTo, p_.serverId + "/config/" + writer.fileName + "\n");
  }
}

// Only the HTTP obj.conf reacts to "nolog"; the administration files keep a plain quoted AddLog
// line.
TEST_F(ObjConfTest, OnlyTheHttpAccessLogFollowsNolog) {
  struct Row {
    const WriterCase& writer;
    const char* dnsMode;
    const char* accessLogLine;
  } rows[] = {
      {kWriters[0], "nolog", "AddLog fn=flex-log name=\"access\" iponly=1\n"},
      {kWriters[0], "off", "AddLog fn=flex-log name=\"access\"\n"},
      {kWriters[0], "on", "AddLog fn=flex-log name=\"access\"\n"},
      {kWriters[1], "nolog", "AddLog fn=\"flex-log\" name=\"access\"\n"},
      {kWriters[2], "nolog", "AddLog fn=\"flex-log\" name=\"access\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.writer.label << " " << row.dnsMode);
    TempDir fresh;
    makeInstance(row.writer, fresh.path());
    p_.dnsMode = row.dnsMode;

    ASSERT_EQ(row.writer.write(env_, p_, *catalog_), "");

    std::string want = expected(row.writer.fixture);
    size_t at = want.find("AddLog");
    ASSERT_NE(at, std::string::npos);
    // Replaces the fixture's first AddLog line, newline included: the length runs from the line's
    // start to one past its newline, so the rest of the file must still match exactly.
    want.replace(at, want.find('\n', at) + 1 - at, row.accessLogLine);
    EXPECT_EQ(readFile(config(row.writer.fileName)), want);
  }
}

TEST_F(ObjConfTest, LinesEndingInBlanksKeepThem) {
  struct Row {
    const WriterCase& writer;
    std::vector<std::string> lines;
  } rows[] = {
      {kWriters[0],
       {"Service fn=\"service-j2ee\" method=\"*\" ", "PathCheck fn=\"find-compressed\" "}},
      {kWriters[1],
       {"Service fn=\"service-j2ee\" method=\"*\" ",
        "ObjectType fn=\"force-type\"  type=\"tessel-internal/cgi\""}},
      {kWriters[2],
       {"Service fn=\"service-j2ee\" method=\"*\" ",
        "ObjectType fn=\"force-type\"  type=\"text/plain\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer.label);
    TempDir fresh;
    makeInstance(row.writer, fresh.path());
    ASSERT_EQ(row.writer.write(env_, p_, *catalog_), "");
    std::string text = readFile(config(row.writer.fileName));
    for (const std::string& line : row.lines) {
      // Searching with a newline on each side makes the trailing blank part of the match, so a
      // trimmed line would fail.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << '"' << line << '"';
    }
  }
}

TEST_F(ObjConfTest, HttpIconsComeFromTheServerRootAndTheAdminPathsFromTheInstancesRoot) {
  struct Row {
    const WriterCase& writer;
    std::string line;
  } rows[] = {
      {kWriters[0],
       "NameTrans fn=pfx2dir from=/rx-icons dir=\"/srv/other root/ov-icons\" "
       "name=\"qs-internal\""},
      {kWriters[1], "NameTrans fn=\"pfx2dir\" from=\"/manual\" dir=\"@I@/manual/https\""},
      {kWriters[1], "AuthTrans fn=\"admin-check-admpw\" admpwfile=\"@I@/https-admserv/config/admpw\" "
                    "admdns=\"*\" admip=\"*\" final=true"},
      {kWriters[2], "NameTrans fn=\"pfx2dir\" from=\"/icons\" dir=\"@I@/bin/https/admin/icons\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer.label);
    TempDir fresh;
    makeInstance(row.writer, fresh.path());
    // This server root, with a space in it, differs from the fixture's. Only the HTTP icon line
    // should change with it; the administration lines use the instances root.
    p_.serverRoot = "/srv/other root";
    ASSERT_EQ(row.writer.write(env_, p_, *catalog_), "");
    std::string line = row.line;
    // 3 is the length of @I@.
    if (size_t at = line.find("@I@"); at != std::string::npos) line.replace(at, 3, fresh.path());
    EXPECT_NE(readFile(config(row.writer.fileName)).find("\n" + line + "\n"), std::string::npos)
        << line;
  }
}

// Uses root_ as the instances root. The 8192-byte prefill must be fully replaced, and the second
// run, now with "nolog", must rewrite the file and its copy without adding a catalogue entry.
TEST_F(ObjConfTest, RunningTwiceOverwritesAndKeepsOneEntry) {
  makeInstance(kWriters[0], root_.path());
  writeFile(config("obj.conf"), std::string(8192, 'x'));
  ASSERT_EQ(writeObjConf(env_, p_, *catalog_), "");
  p_.dnsMode = "nolog";

  ASSERT_EQ(writeObjConf(env_, p_, *catalog_), "");

  std::string text = readFile(config("obj.conf"));
  EXPECT_NE(text.find("name=\"access\" iponly=1\n"), std::string::npos);
  // Ending in the last object's blank line shows that no x bytes remain after the new text.
  EXPECT_TRUE(text.ends_with("</Object>\n\n"));
  EXPECT_EQ(readFile(copy("obj.conf")), text);
  EXPECT_EQ(catalog_->files.size(), 1u);
}

TEST_F(ObjConfTest, MissingConfigDirectoryFailsAtTheFirstFile) {
  for (const WriterCase& writer : kWriters) {
    SCOPED_TRACE(writer.label);
    TempDir fresh;
    makeInstance(writer, fresh.path());
    ASSERT_EQ(::rmdir(config("").c_str()), 0);
    // The first write is the filter file when the writer has one, and otherwise the file itself.
    std::string first = config(writer.fileName) + (writer.hasFilter ? ".clfilter" : "");
    EXPECT_EQ(writer.write(env_, p_, *catalog_),
              "Cannot write to " + first + " (No such file or directory)");
    EXPECT_TRUE(catalog_->files.empty());
  }
}

TEST_F(ObjConfTest, UnwritableObjectFileKeepsItsFilterAndRegistersNothing) {
  for (const WriterCase& writer : kWriters) {
    SCOPED_TRACE(writer.label);
    TempDir fresh;
    makeInstance(writer, fresh.path());
    ASSERT_EQ(::mkdir(config(writer.fileName).c_str(), 0700), 0);
    EXPECT_EQ(writer.write(env_, p_, *catalog_),
              "Cannot write to " + config(writer.fileName) + " (Is a directory)");
    // The filter file, written before the object file, exists exactly when the writer has one.
    EXPECT_EQ(fileExists(config(writer.fileName) + ".clfilter"), writer.hasFilter);
    EXPECT_TRUE(catalog_->files.empty());
  }
}

TEST_F(ObjConfTest, BackupFailuresAreReported) {
  for (const WriterCase& writer : kWriters) {
    SCOPED_TRACE(writer.label);
    TempDir fresh;
    makeInstance(writer, fresh.path(), /*readOnlyCatalog=*/true);
    EXPECT_EQ(writer.write(env_, p_, *catalog_),
              std::string("Could not add ") + writer.fileName + " to backups");

    // Registration failed but the copy was written, so the copy is removed and replaced by a
    // directory. The second run then fails at the copy, whose message is returned before
    // registration is tried.
    ASSERT_EQ(::remove(copy(writer.fileName).c_str()), 0);
    ASSERT_EQ(::mkdir(copy(writer.fileName).c_str(), 0700), 0);
    EXPECT_EQ(writer.write(env_, p_, *catalog_),
              "Cannot open file " + copy(writer.fileName) + " for writing (Is a directory)");
  }
}

}  // namespace
