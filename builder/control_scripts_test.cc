/*
 * Exercises script generation and boot integration against a temporary tree. root_ serves as both
 * server root and instances root, and a separate sys directory is the system root that env_ maps
 * system paths onto. Tests check the commands env_ records, file contents and modes, symlink
 * targets, the .bootscripts list and the note. Boot-script tests call makeSystem first to supply
 * init.d, the rc directories, an optional release file and both startOnBoot templates. One test
 * swaps in PosixEnv so quoting is checked through a real shell.
 */
#include "builder/control_scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

class ControlScriptsBuilderTest : public ::testing::Test {
 protected:
  // env_ is built on the sys subdirectory, which is why system files are expected under dir_/sys.
  ControlScriptsBuilderTest() : env_(dir_ / "sys") {
    root_ = dir_ / "root";
    mkdirs(root_ + "/bin/https/install/misc");
    // Using one directory for both roots places the instance directory and startconsole side by
    // side under root_.
    params_.serverRoot = params_.instancesRoot = root_;
    params_.serverId = "https-foo";
    params_.serverName = "www.example.com";
    params_.port = "8080";
    mkdirs(root_ + "/https-foo");
    // The template uses the %%%NAME%%% token form that writeReconfig fills in.
    writeFile(root_ + "/bin/https/install/misc/reconfig.template",
              "#!/bin/sh\nexec %%%SRVENV_PATH%%%/reconfig %%%WS_INSTANCENAME%%%\n");
  }
  static void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }
  // A system tree with the given release file, /etc/init.d and the rc dirs.
  void makeSystem(const std::string& releaseFile) {
    std::string etc = dir_ / "sys/etc";
    mkdirs(etc + "/init.d");
    for (const char* rc : {"rc0.d", "rc1.d", "rc2.d", "rc3.d", "rc5.d", "rc6.d"}) {
      mkdirs(etc + "/rc.d/" + rc);
    }
    // An empty name creates no release file; with no systemd directory, that leaves a host of
    // unknown kind.
    if (!releaseFile.empty()) writeFile(etc + "/" + releaseFile, "release\n");
    mkdirs(root_ + "/setup");
    for (const char* platform : {"Redhat", "SuSE"}) {
      writeFile(root_ + "/bin/https/install/misc/startOnBoot-Linux-" + platform,
                std::string("# ") + platform + "\nROOT=%%%INSTANCE_ROOT%%%\n");
    }
  }

  TempDir dir_;
  FullFileEnv env_;
  std::string root_;
  std::string note_;
  InstanceParams params_;
};

// With the recording env nothing runs, so the plain paths in the expected strings show that
// shellQuote leaves values without special characters unquoted.
TEST_F(ControlScriptsBuilderTest, OrdinaryInstanceRunsMkscriptFourTimesThenWritesReconfig) {
  ASSERT_EQ(createControlScripts(env_, params_), "");
  const std::string r = root_, inst = root_ + "/https-foo";
  const std::string prefix = r + "/bin/https/perl/perl " + r + "/bin/https/install/misc/mkscript";
  const std::string misc = r + "/bin/https/install/misc/";
  std::vector<std::string> expected = {
      prefix + " SERVER_ROOT=" + r + " PRODUCT_BIN=lanternd-wdog INSTANCE_ROOT=" + r +
          " INSTANCE_NAME=https-foo JAVA_RUNTIME_LIBPATH='${JAVA_HOME}/jre/lib/i386/server:"
          "${JAVA_HOME}/jre/lib/i386:${JAVA_HOME}/jre/lib/i386/native_threads' "
          "BIN_SUBDIR=bin/https/bin LIB_SUBDIR=bin/https/lib " + misc + "start " + inst + "/start",
      prefix + " INSTANCE_DIR=" + inst + " " + misc + "stop " + inst + "/stop",
      prefix + " INSTANCE_DIR=" + inst + " " + misc + "restart " + inst + "/restart",
      prefix + " SERVER_ROOT=" + r + " INSTANCE_DIR=" + inst + " BIN_SUBDIR=bin/https/bin " +
          misc + "rotate " + inst + "/rotate",
  };
  // The exact list checks both the order and the arguments of every mkscript call.
  EXPECT_EQ(env_.commands, expected);
  EXPECT_EQ(readFile(inst + "/reconfig"),
            "#!/bin/sh\nexec " + r + "/bin/https/bin/reconfig https-foo\n");
  EXPECT_EQ(fileMode(inst + "/reconfig"), 0755);
  // An ordinary instance must not get startconsole.
  EXPECT_FALSE(fileExists(r + "/startconsole"));
}

TEST_F(ControlScriptsBuilderTest, AdministrationServerGetsStartconsoleInTheServerRoot) {
  params_.serverId = "https-admserv";
  params_.isAdminServer = true;
  ASSERT_EQ(createControlScripts(env_, params_), "");
  EXPECT_EQ(readFile(root_ + "/startconsole"),
            "#!/bin/sh\n" + root_ + "/https-admserv/start\necho \"Launching browser....\"\n"
            "orvell http://www.example.com:8080/ &\n");
  EXPECT_EQ(fileMode(root_ + "/startconsole"), 0755);
  EXPECT_FALSE(fileExists(root_ + "/https-admserv/reconfig"));
}

TEST_F(ControlScriptsBuilderTest, FailingMkscriptStopsWithItsScriptNamed) {
  // Any command containing this text fails, so stop fails and restart, rotate and reconfig never
  // run.
  env_.failOn = "/misc/stop ";
  EXPECT_EQ(createControlScripts(env_, params_), "Problem creating " + root_ + "/https-foo/stop");
  // Two commands are recorded: start and the failing stop.
  EXPECT_EQ(env_.commands.size(), 2u);
  EXPECT_FALSE(fileExists(root_ + "/https-foo/reconfig"));
}

TEST_F(ControlScriptsBuilderTest, MissingReconfigTemplateIsReported) {
  ::unlink((root_ + "/bin/https/install/misc/reconfig.template").c_str());
  EXPECT_EQ(createControlScripts(env_, params_),
            "Problem creating " + root_ + "/https-foo/reconfig : Couldn't open template file for "
            "reading: " + root_ + "/bin/https/install/misc/reconfig.template");
}

// A server root whose path holds blanks, quotes and shell syntax reaches
// mkscript as exactly the words it should, through a real shell.
TEST_F(ControlScriptsBuilderTest, ValuesReachMkscriptAsSingleWordsWhateverTheyHold) {
  // The directory name mixes a blank, a single quote, a double quote and a command substitution,
  // so any quoting slip would split words or run touch.
  std::string odd = dir_ / "a b'c$(touch x)\"d";
  mkdirs(odd + "/bin/https/perl");
  mkdirs(odd + "/https-foo");
  std::string argsFile = dir_ / "args";
  writeFile(odd + "/bin/https/perl/perl",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + argsFile + "'\n");
  ::chmod((odd + "/bin/https/perl/perl").c_str(), 0755);
  params_.serverRoot = params_.instancesRoot = odd;
  // As an administration server, the instance gets startconsole, so no reconfig template is needed
  // under the odd root.
  params_.isAdminServer = true;
  PosixEnv real;
  ASSERT_EQ(createControlScripts(real, params_), "");
  std::string args = readFile(argsFile);
  std::string misc = odd + "/bin/https/install/misc/";
  // The library path arrives without its single quotes and with ${JAVA_HOME} unexpanded, as the
  // start script expects.
  EXPECT_EQ(args.substr(0, args.find("BIN_SUBDIR")),
            misc + "mkscript\nSERVER_ROOT=" + odd + "\nPRODUCT_BIN=lanternd-wdog\nINSTANCE_ROOT=" +
                odd + "\nINSTANCE_NAME=https-foo\nJAVA_RUNTIME_LIBPATH=${JAVA_HOME}/jre/lib/i386/"
                "server:${JAVA_HOME}/jre/lib/i386:${JAVA_HOME}/jre/lib/i386/native_threads\n");
  EXPECT_NE(args.find(misc + "rotate\n" + odd + "/https-foo/rotate\n"), std::string::npos) << args;
  // The absence of x proves the $(touch x) in the path was never executed.
  EXPECT_FALSE(fileExists(dir_ / "x"));
}

TEST_F(ControlScriptsBuilderTest, BootScriptTakesTheNextFreeNumberAndLinksEveryRunLevel) {
  makeSystem("redhat-release");
  std::string initDir = dir_ / "sys/etc/init.d";
  // With webserver01 and 02 taken, the search must pick 03.
  writeFile(initDir + "/webserver01", "");
  writeFile(initDir + "/webserver02", "");
  // An upper-case answer is accepted because installBootScript compares case-insensitively.
  params_.bootScript = "YES";
  ASSERT_EQ(installBootScript(env_, params_, &note_), "");

  std::string script = initDir + "/webserver03";
  EXPECT_EQ(readFile(script), "# Redhat\nROOT=" + root_ + "\n");
  EXPECT_EQ(fileMode(script), 0755);
  std::string expectedList = script + "\n";
  for (const char* link : {"rc0.d/K05", "rc1.d/K05", "rc2.d/K05", "rc6.d/K05", "rc3.d/S75",
                           "rc5.d/S75"}) {
    std::string path = dir_ / "sys/etc/rc.d/" + link + "webserver03";
    char target[256] = {};
    // readlink does not terminate the buffer; the zeroed array and size minus one keep it a C
    // string.
    ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0) << path;
    EXPECT_STREQ(target, "../../init.d/webserver03");
    expectedList += path + "\n";
  }
  // The list holds the script first, then each link in kLinks order.
  EXPECT_EQ(readFile(root_ + "/setup/.bootscripts"), expectedList);
}

TEST_F(ControlScriptsBuilderTest, SuseIsRecognisedWhenRedhatIsAbsent) {
  // With only SuSE-release present, the SuSE template is chosen, and the first free name is
  // webserver01.
  makeSystem("SuSE-release");
  params_.bootScript = "yes";
  ASSERT_EQ(installBootScript(env_, params_, &note_), "");
  EXPECT_EQ(readFile(dir_ / "sys/etc/init.d/webserver01"), "# SuSE\nROOT=" + root_ + "\n");
}

// An uninstaller removes what the list names: a list that could not be
// written must fail the installation, not pass for a finished one.
TEST_F(ControlScriptsBuilderTest, BootScriptFailsWhenItsListCannotBeWritten) {
  makeSystem("redhat-release");
  params_.bootScript = "YES";
  // The env fails writes to paths with this suffix for lack of space. The list opens but its first
  // write fails, and that error is reported.
  env_.fullSuffix = "/setup/.bootscripts";
  EXPECT_EQ(installBootScript(env_, params_, &note_),
            "Cannot write to " + root_ + "/setup/.bootscripts (No space left on device)");
}

TEST_F(ControlScriptsBuilderTest, NoBootScriptUnlessAskedOnAKnownSystem) {
  // With no release file and no systemd directory, the call succeeds with only a note.
  makeSystem("");
  params_.bootScript = "yes";
  EXPECT_EQ(installBootScript(env_, params_, &note_), "");
  writeFile(dir_ / "sys/etc/redhat-release", "release\n");
  // "no", an empty answer and an absent answer must all install nothing, even on a Red Hat host.
  for (std::optional<std::string> answer : {std::optional<std::string>("no"),
                                            std::optional<std::string>(""),
                                            std::optional<std::string>()}) {
    params_.bootScript = answer;
    EXPECT_EQ(installBootScript(env_, params_, &note_), "");
  }
  EXPECT_FALSE(fileExists(dir_ / "sys/etc/init.d/webserver01"));
  EXPECT_FALSE(fileExists(root_ + "/setup/.bootscripts"));
}

TEST_F(ControlScriptsBuilderTest, EachKindOfHostGetsItsOwnBootIntegrationOrAnExplanation) {
  struct Row {
    const char* host;
    const char* releaseFile;
    bool systemd;
    // Paths are relative to the system root and listed in the order .bootscripts holds them.
    std::vector<std::string> listed;  // .bootscripts, under the system root; every one exists
    std::string note;                 // "SYS" stands for the system root
  };
  const std::vector<std::string> rcLinks = {
      "etc/init.d/webserver01",          "etc/rc.d/rc0.d/K05webserver01",
      "etc/rc.d/rc1.d/K05webserver01",   "etc/rc.d/rc2.d/K05webserver01",
      "etc/rc.d/rc6.d/K05webserver01",   "etc/rc.d/rc3.d/S75webserver01",
      "etc/rc.d/rc5.d/S75webserver01"};
  const Row rows[] = {
      {"Red Hat", "redhat-release", true, rcLinks, ""},
      {"SuSE", "SuSE-release", false, rcLinks, ""},
      {"systemd", "", true,
       {"etc/systemd/system/webserver01.service",
        "etc/systemd/system/multi-user.target.wants/webserver01.service"},
       "StartOnBoot: installed and enabled the systemd unit SYS/etc/systemd/system/"
       "webserver01.service for the administration server."},
      {"none", "", false, {},
       "StartOnBoot: no boot integration was installed: this system has neither "
       "/etc/redhat-release, /etc/SuSE-release nor a running systemd (/run/systemd/system)."},
  };
  params_.bootScript = "yes";
  params_.serverId = "https-admserv";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // Each row starts from a fresh system tree and list, so one row's files cannot satisfy the
    // next row.
    std::filesystem::remove_all(dir_ / "sys");
    std::filesystem::remove_all(root_ + "/setup");
    env_.commands.clear();
    note_.clear();
    makeSystem(row.releaseFile);
    if (row.systemd) mkdirs(dir_ / "sys/run/systemd/system");

    ASSERT_EQ(installBootScript(env_, params_, &note_), "");
    std::string expectedList;
    for (const std::string& path : row.listed) {
      expectedList += dir_ / ("sys/" + path) + "\n";
      struct stat st;
      EXPECT_EQ(::lstat((dir_ / ("sys/" + path)).c_str(), &st), 0) << path;
    }
    const std::string list = root_ + "/setup/.bootscripts";
    // Rows that install nothing must leave no list file at all.
    EXPECT_EQ(fileExists(list) ? readFile(list) : "no list", row.listed.empty() ? "no list" : expectedList);
    std::string note = row.note;
    if (auto at = note.find("SYS"); at != std::string::npos) note.replace(at, 3, dir_ / "sys");
    EXPECT_EQ(note_, note);
    // Only the systemd row is expected to run a command and create etc/systemd.
    const bool reloaded = !row.listed.empty() && row.listed[0].find("systemd") != std::string::npos;
    EXPECT_EQ(env_.commands.size(), reloaded ? 1u : 0u);
    EXPECT_EQ(fileExists(dir_ / "sys/etc/systemd"), reloaded);
  }
}

TEST_F(ControlScriptsBuilderTest, FreeNameSearchGoesPastNinetyNine) {
  makeSystem("redhat-release");
  // Filling 01 to 99 checks that the search carries on past two digits instead of stopping.
  for (int n = 1; n <= 99; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "webserver%02d", n);
    writeFile(dir_ / ("sys/etc/init.d/" + std::string(name)), "");
  }
  std::string name;
  ASSERT_EQ(findFreeBootScriptName(env_, &name), 0);
  EXPECT_EQ(name, "webserver100");
  // A null output pointer is rejected before any search.
  EXPECT_EQ(findFreeBootScriptName(env_, nullptr), -1);
}

TEST_F(ControlScriptsBuilderTest, ExistingLinkStopsTheLinksAndTheListNamesWhatWasMade) {
  makeSystem("redhat-release");
  std::string taken = dir_ / "sys/etc/rc.d/rc1.d/K05webserver01";
  // A pre-existing rc1 link makes the second symlink fail with EEXIST.
  ASSERT_EQ(::symlink("elsewhere", taken.c_str()), 0);
  params_.bootScript = "yes";
  EXPECT_EQ(installBootScript(env_, params_, &note_), "Error creating link " + taken + " (File exists)");
  // The list holds the script and the one rc0 link made before the failure, and nothing after it.
  EXPECT_EQ(readFile(root_ + "/setup/.bootscripts"),
            dir_ / "sys/etc/init.d/webserver01\n" + dir_ / "sys/etc/rc.d/rc0.d/K05webserver01\n");
}

}  // namespace
