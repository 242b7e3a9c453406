/*
 * Tests the systemd unit writer inside a fake system tree. SystemdUnitTest roots its environment
 * at dir_/sys, makes that tree look systemd-booted, and lays out an administration instance whose
 * control scripts exist. Cases check the exact unit text, its mode, the wants link, the
 * boot-script list, the reload command and the note, plus number selection and refusals. Units are
 * also passed to systemd-analyze verify, so these tests need systemd's tools on the host.
 */
#include "builder/systemd_unit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/util.h"
#include "tests/testutil.h"

namespace {

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

// Both streams go to files in dir and are read back, overwriting the previous command's files. A
// command ended by a signal reports status -1.
CommandResult runCommand(const TempDir& dir, const std::string& command) {
  const std::string out = dir / "cmd.out", err = dir / "cmd.err";
  int raw = std::system((command + " >" + shellQuote(out) + " 2>" + shellQuote(err)).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
}

// An instance directory whose control scripts exist and run, as
// systemd-analyze verify wants every command of a unit to.
void layOutInstance(const std::string& inst) {
  // logs holds the unit's PIDFile. The three scripts answer ExecStart, ExecStop and ExecReload.
  std::filesystem::create_directories(inst + "/logs");
  for (const char* script : {"start", "stop", "reconfig"}) {
    writeFile(inst + "/" + script, "#!/bin/sh\n");
    ::chmod((inst + "/" + script).c_str(), 0755);
  }
}

// systemd reports a value it cannot use on standard error and still exits 0,
// so a clean unit is one with neither an error status nor a word said.
void expectVerified(const TempDir& dir, const std::string& unitPath) {
  CommandResult r = runCommand(dir, "systemd-analyze verify --man=no " + shellQuote(unitPath));
  EXPECT_EQ(r.status, 0) << unitPath << "\n" << r.err;
  EXPECT_EQ(r.err, "") << unitPath;
}

// Undoes escapeSpecifiers: each "%%" loses one sign, and the search resumes one past the kept
// sign, so "%%%%" becomes "%%".
std::string undoubledPercent(std::string text) {
  for (size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
    text.erase(at, 1);
  }
  return text;
}

class SystemdUnitTest : public ::testing::Test {
 protected:
  // Because env_ is rooted at dir_/sys, /etc/systemd/system and /run/systemd/system resolve under
  // it.
  SystemdUnitTest() : env_(dir_ / "sys") {
    params_.serverRoot = params_.instancesRoot = dir_ / "root";
    params_.serverId = "https-admserv";
    params_.isAdminServer = true;
    std::filesystem::create_directories(params_.serverRoot + "/setup");
    std::filesystem::create_directories(dir_ / "sys/run/systemd/system");
    layOutInstance(instanceDir(params_));
  }
  // Passing "" names the directory itself, which tests create beforehand.
  std::string unitPath(const std::string& name) { return dir_ / ("sys/etc/systemd/system/" + name); }
  std::string linkPath(const std::string& name) {
    return dir_ / ("sys/etc/systemd/system/multi-user.target.wants/" + name);
  }

  // dir_ is declared before env_, so it exists when env_ is built from it.
  TempDir dir_;
  FullFileEnv env_;
  InstanceParams params_;
};

TEST_F(SystemdUnitTest, AdministrationUnitIsWrittenEnabledListedAndReloaded) {
  std::string note;
  ASSERT_EQ(installSystemdUnit(env_, params_, &note), "");
  const std::string unit = unitPath("webserver01.service");
  const std::string inst = instanceDir(params_);
  // ExecReload is missing because the administration unit is built with canReconfigure false. The
  // path has no percent sign, so nothing is doubled.
  EXPECT_EQ(readFile(unit),
            "[Unit]\nDescription=Larkin web server administration server in " + params_.serverRoot +
                "\nWants=network-online.target\nAfter=network-online.target\n\n[Service]\n"
                "Type=forking\nPIDFile=" + inst + "/logs/pid\nExecStart=\"" + inst + "/start\"\n"
                "ExecStop=\"" + inst + "/stop\"\nPrivateTmp=yes\nProtectSystem=full\n"
                "NoNewPrivileges=yes\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(fileMode(unit), 0644);
  char target[256] = {};
  ASSERT_GT(::readlink(linkPath("webserver01.service").c_str(), target, sizeof target - 1), 0);
  // The target is the running system's absolute path, not the one under the fake root, as
  // systemctl enable makes it.
  EXPECT_STREQ(target, "/etc/systemd/system/webserver01.service");
  // The list names the unit, then the link, in the order they were made.
  EXPECT_EQ(readFile(params_.serverRoot + "/setup/.bootscripts"),
            unit + "\n" + linkPath("webserver01.service") + "\n");
  EXPECT_EQ(env_.commands, std::vector<std::string>{"systemctl daemon-reload >/dev/null 2>&1"});
  EXPECT_EQ(note, "StartOnBoot: installed and enabled the systemd unit " + unit +
                      " for the administration server.");
  expectVerified(dir_, unit);
}

TEST_F(SystemdUnitTest, WithoutAnAnsweringSystemdTheUnitWaitsForTheNextBoot) {
  // With systemctl failing, installation still succeeds; only the note changes.
  env_.failOn = "systemctl";
  std::string note;
  ASSERT_EQ(installSystemdUnit(env_, params_, &note), "");
  EXPECT_TRUE(fileExists(linkPath("webserver01.service")));
  EXPECT_EQ(note, "StartOnBoot: installed and enabled the systemd unit " +
                      unitPath("webserver01.service") +
                      "; systemctl daemon-reload failed, so systemd picks it up at the next boot.");
}

TEST_F(SystemdUnitTest, NumberIsFreeOnlyWithNeitherAnInitScriptNorAUnit) {
  // Number 01 is taken by an init script and 02 by a unit, so the first free name is webserver03.
  std::filesystem::create_directories(dir_ / "sys/etc/init.d");
  std::filesystem::create_directories(unitPath(""));
  writeFile(dir_ / "sys/etc/init.d/webserver01", "");
  writeFile(unitPath("webserver02.service"), "");
  std::string note;
  ASSERT_EQ(installSystemdUnit(env_, params_, &note), "");
  EXPECT_TRUE(fileExists(unitPath("webserver03.service")));
  // The unit already there stays empty: creation with O_EXCL never overwrites.
  EXPECT_EQ(readFile(unitPath("webserver02.service")), "");
}

TEST_F(SystemdUnitTest, AListThatCannotBeWrittenFailsTheInstallation) {
  // The expected message shows that writes to the list fail for lack of space. The first such
  // write follows the unit file.
  env_.fullSuffix = "/setup/.bootscripts";
  std::string note;
  EXPECT_EQ(installSystemdUnit(env_, params_, &note),
            "Cannot write to " + params_.serverRoot + "/setup/.bootscripts (No space left on device)");
}

TEST_F(SystemdUnitTest, ExistingLinkStopsAndTheListNamesTheUnitOnly) {
  std::filesystem::create_directories(linkPath(""));
  // The link fails with EEXIST after the unit is written and listed. So the list names only the
  // unit, no reload runs, and the note stays empty.
  ASSERT_EQ(::symlink("elsewhere", linkPath("webserver01.service").c_str()), 0);
  std::string note;
  EXPECT_EQ(installSystemdUnit(env_, params_, &note),
            "Error creating link " + linkPath("webserver01.service") + " (File exists)");
  EXPECT_EQ(readFile(params_.serverRoot + "/setup/.bootscripts"),
            unitPath("webserver01.service") + "\n");
  EXPECT_TRUE(env_.commands.empty());
  EXPECT_EQ(note, "");
}

TEST_F(SystemdUnitTest, UnitKeepsAnyInstancePathExactly) {
  // Each root holds a character unit syntax gives a meaning to: a blank, a dollar, percent
  // specifiers, a semicolon.
  const char* roots[] = {"plain", "with space", "dollar$HOME", "per%cent%n", "semi;colon"};
  for (const char* name : roots) {
    SCOPED_TRACE(name);
    const std::string inst = dir_ / (std::string(name) + "/https-a");
    layOutInstance(inst);
    // Each pass overwrites the same unit file.
    const std::string unit = dir_ / "odd.service";
    writeFile(unit, systemdServiceUnit(std::string("instance in ") + name, inst, true));
    // verify finds each command only at its exact, unescaped path.
    expectVerified(dir_, unit);
    std::string pidFile = inst + "/logs/pid";
    // Builds the expected PIDFile by doubling each %. The search resumes two past the inserted
    // sign, skipping the new pair, so "per%cent%n" gives "per%%cent%%n".
    for (size_t at = pidFile.find('%'); at != std::string::npos; at = pidFile.find('%', at + 2)) {
      pidFile.insert(at, "%");
    }
    EXPECT_NE(readFile(unit).find("\nPIDFile=" + pidFile + "\n"), std::string::npos);
  }
}

TEST_F(SystemdUnitTest, PathSystemdWouldNotRunIsRefusedBeforeAnythingIsWritten) {
  // Each id puts a character that isSystemdSafePath rejects into the instance path: a line feed
  // that would add a unit line, a double quote, a single quote, a backslash.
  for (const char* id : {"https-a\nExecStartPre=/bin/false", "https-\"q", "https-it's", "https-b\\s"}) {
    SCOPED_TRACE(id);
    params_.serverId = id;
    std::string note;
    EXPECT_EQ(installSystemdUnit(env_, params_, &note),
              "Cannot write a systemd unit for " + instanceDir(params_) +
                  " (systemd refuses a quote, a backslash or a control character in a command's path)");
    // The refusal comes before the list is opened, so not even an empty list exists.
    EXPECT_FALSE(fileExists(params_.serverRoot + "/setup/.bootscripts"));
    EXPECT_FALSE(fileExists(unitPath("webserver01.service")));
  }
}

TEST(SystemdTemplateUnit, ShippedTemplateIsTheInstanceUnitForAnyDirectory) {
  std::string shipped = readFile(std::string(PRODUCT_DIR) + "/misc/larkin-https@.service");
  while (shipped.rfind("#", 0) == 0) shipped.erase(0, shipped.find('\n') + 1);
  // Leading comment lines are stripped first. The shipped template must equal the unit generated
  // for the path "%f" with its doubled signs undone, so %f stays a live specifier.
  EXPECT_EQ(shipped, undoubledPercent(systemdServiceUnit("Larkin web server instance %f", "%f", true)));

  TempDir dir;
  const std::string inst = dir / "server root/https-www";
  layOutInstance(inst);
  writeFile(dir / "larkin-https@.service", shipped);
  // systemd-escape --path turns the directory into the instance name that %f expands back to. Its
  // trailing line feed is cut before the unit file is named.
  CommandResult escaped = runCommand(dir, "systemd-escape --path " + shellQuote(inst));
  ASSERT_EQ(escaped.status, 0) << escaped.err;
  expectVerified(dir, dir / ("larkin-https@" + escaped.out.substr(0, escaped.out.size() - 1) +
                             ".service"));
}

TEST(SystemdUnitHost, BootedMeansTheRunDirectoryIsThere) {
  TempDir dir;
  PosixEnv env(dir.path());
  EXPECT_FALSE(isSystemdBooted(env));
  // A plain file at run is not enough; only a directory at run/systemd/system counts.
  writeFile(dir / "run", "");
  EXPECT_FALSE(isSystemdBooted(env));
  ::unlink((dir / "run").c_str());
  std::filesystem::create_directories(dir / "run/systemd/system");
  EXPECT_TRUE(isSystemdBooted(env));
}

}  // namespace
