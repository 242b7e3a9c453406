/*
 * Runs coresetup on install caches and checks its exit status, its standard error, the lines of
 * setup/setup.log and the files it leaves under the server root. The Coresetup fixture keeps the
 * [General] and [WebServer] keys in general_ and web_. A test changes those maps and calls run(),
 * which writes them to setup/install.inf before each run. Tests that run several times in one root
 * first remove https-* and setup/installed.pkg. The reason: an installed.pkg together with
 * https-www makes a run create nothing. CoresetupEntry writes cache text by hand and passes whole
 * command lines, to test how arguments and caches are read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// Lines of a log without their time stamps "[yy/mm/dd:HH:MM:SS] - "; the
// line feed that ends the text opens no further line.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // The stamp is 22 characters: '[', 17 characters of date and time, ']' at index 18 and " - "
    // at 19 to 21. Shorter lines, and lines without a stamp, are kept as they are.
    if (line.size() >= 22 && line[0] == '[' && line.compare(19, 3, " - ") == 0) line.erase(0, 22);
    lines.push_back(line);
    // When the text ends with a line feed, pos reaches the size and the loop stops. A log that
    // starts with an empty line still yields "" as its first element.
    pos = end + 1;
  }
  return lines;
}

// The keys of a complete install cache; tests drop or change single keys.
std::map<std::string, std::string> generalKeys(const std::string& root) {
  return {{"FullMachineName", "www.example.com"}, {"ServerRoot", root}, {"HollisUserID", "nobody"}};
}
std::map<std::string, std::string> webServerKeys(const std::string& root) {
  // CompVersions is what setup/installed.pkg is expected to hold after a run, followed by a colon.
  return {{"Components", "webcore, snmp"}, {"CompVersions", "6:0:0:1:0"},
          {"HttpDocRoot", root + "/docs"}, {"HttpPort", "8080"},
          {"HttpServerID", "https-www"},   {"AdminPort", "8888"},
          {"AdminSysUser", "nobody"},      {"AdminName", "admin"},
          {"AdminPassword", "s3cret-pw"},  {"DefLang", "en"},
          {"StartOnBoot", "no"}};
}

class Coresetup : public ::testing::Test {
 protected:
  // Both maps are built from root_.path(), so root_ must be declared before general_ and web_:
  // members are initialised in declaration order.
  Coresetup() : general_(generalKeys(root_.path())), web_(webServerKeys(root_.path())) {}

  // Writes the cache from general_ and web_ (plus `extra` text) and runs
  // coresetup -s -f on it.
  RunResult run(const std::string& extra = "") {
    std::string text = "[General]\n";
    // std::map iterates in key order, so keys are written sorted, not in the order generalKeys
    // lists them.
    for (const auto& [k, v] : general_) text += k + "=" + v + "\n";
    text += "[WebServer]\n";
    for (const auto& [k, v] : web_) text += k + "=" + v + "\n";
    // extra follows [WebServer], so it can open further sections such as [cleanup].
    writeFile(cachePath(), text + extra);
    return runProgram({root_.program("coresetup"), "-s", "-f", cachePath()});
  }
  std::string cachePath() const { return root_ / "setup/install.inf"; }
  std::vector<std::string> log() const { return logLines(readFile(root_ / "setup/setup.log")); }
  bool exists(const std::string& relative) const { return fileExists(root_ / relative); }

  ServerRoot root_;
  std::map<std::string, std::string> general_;
  std::map<std::string, std::string> web_;
};

TEST_F(Coresetup, StartOnBootOnAHostWithoutAnyBootIntegrationSaysSo) {
  // coresetup aims at the real /etc and /run here; only on a host with none
  // of the three ways is that certain to write nothing there.
  for (const char* path : {"/etc/redhat-release", "/etc/SuSE-release", "/run/systemd/system"}) {
    // GTEST_SKIP ends the test here, before coresetup can touch the host's boot setup.
    if (fileExists(path)) GTEST_SKIP() << path << " exists: StartOnBoot would change this host";
  }
  web_["StartOnBoot"] = "yes";
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line =
      "StartOnBoot: no boot integration was installed: this system has neither "
      "/etc/redhat-release, /etc/SuSE-release nor a running systemd (/run/systemd/system).";
  // The notice goes to standard error ahead of the success line, and the status stays 0.
  EXPECT_EQ(r.err, line + "\nServer Core installed successfully.\n");
  std::vector<std::string> lines = log();
  // The log carries the same text behind "[WebServer] Info ".
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[WebServer] Info " + line), lines.end())
      << readFile(root_ / "setup/setup.log");
  EXPECT_FALSE(exists("setup/.bootscripts"));
}

TEST_F(Coresetup, InstallsTheAdministrationServerAndTheFirstInstance) {
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Server Core installed successfully.\n");
  EXPECT_EQ(r.out, "");

  std::vector<std::string> lines = log();
  // An empty first line, the start line, four Info lines, and the success line.
  ASSERT_EQ(lines.size(), 7u) << readFile(root_ / "setup/setup.log");
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "[WebServer] Start Installing Server Core...");
  EXPECT_EQ(lines[2], "[WebServer] Info Machine Name = www.example.com");
  EXPECT_EQ(lines[3], "[WebServer] Info Content Root = " + root_.path() + "/docs");
  // Only the prefix is compared, because coresetup may give the administration server a port other
  // than the cache's 8888 when that port is taken.
  EXPECT_EQ(lines[4].rfind("[WebServer] Info Admin Server Port = ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "[WebServer] Info HTTP Server Port = 8080");
  EXPECT_EQ(lines[6], "[WebServer] Info Server Core installed successfully.");
  EXPECT_EQ(readFile(root_ / "setup/setup.log").find("s3cret-pw"), std::string::npos);

  // CompVersions "6:0:0:1:0" followed by ':' and a line feed.
  EXPECT_EQ(readFile(root_ / "setup/installed.pkg"), "6:0:0:1:0:\n");
  for (const char* file :
       {"https-admserv/config/tessel.conf", "https-admserv/config/obj.conf",
        "https-admserv/config/userclass.obj.conf", "https-admserv/config/admpw",
        "https-admserv/config/server.xml", "https-admserv/start", "startconsole",
        "userdb/dbswitch.conf", "httpacl/generated.https-admserv.acl",
        "https-www/config/tessel.conf", "https-www/config/obj.conf", "https-www/config/server.xml",
        "https-www/config/mime.types", "https-www/start", "https-www/stop", "https-www/restart",
        "https-www/rotate", "https-www/reconfig", "https-www/conf_bk/tessel.conf.1",
        "httpacl/generated.https-www.acl", "docs/index.html"}) {
    EXPECT_TRUE(exists(file)) << file;
  }
  EXPECT_FALSE(exists("https-www/config/admpw"));
  EXPECT_EQ(fileMode(root_ / "https-www/config"), 0700);
  EXPECT_EQ(fileMode(root_ / "https-www/config/tessel.conf"), 0600);
  EXPECT_EQ(fileMode(root_ / "https-www/conf_bk/backups.conf"), 0600);
  EXPECT_EQ(fileMode(root_ / "https-www/start"), 0755);
  EXPECT_EQ(readFile(root_ / "https-admserv/config/admpw").find("s3cret-pw"), std::string::npos);

  std::string catalog = readFile(root_ / "https-www/conf_bk/backups.conf");
  size_t tessel = catalog.find("\ntessel.conf:https-www/conf_bk/tessel.conf:1:");
  size_t keyfile = catalog.find("\nkeyfile:https-www/conf_bk/keyfile:1:");
  EXPECT_NE(tessel, std::string::npos) << catalog;
  // The tessel.conf entry must come before the keyfile entry.
  EXPECT_LT(tessel, keyfile) << catalog;
  // "--EOF--\n" is 8 characters, so the catalog must end with it.
  EXPECT_EQ(catalog.rfind("--EOF--\n"), catalog.size() - 8);

  // Only root can give files to another account, so ownership is checked only as root.
  if (::geteuid() == 0) {
    struct stat st;
    ASSERT_EQ(::stat((root_ / "https-www/config/obj.conf").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);  // handed to nobody
  }
}

TEST_F(Coresetup, UnknownKeysAreWarnedAboutWithTheNearestKnownKeyAndTheRunGoesOn) {
  struct Row {
    std::string section;  // "General" or "WebServer"
    std::string known;    // the key the cache meant
    std::string typo;     // what it says instead
  } rows[] = {
      {"WebServer", "HttpServerID", "HttpServrID"},
      {"WebServer", "DefLang", "DefLnag"},
      {"General", "FullMachineName", "FullMachineNam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typo);
    ServerRoot root;
    std::map<std::string, std::string> general = generalKeys(root.path());
    std::map<std::string, std::string> web = webServerKeys(root.path());
    // A reference into whichever map the row's section names, so the typo is added there.
    std::map<std::string, std::string>& keys = row.section == "General" ? general : web;
    // Beside the right key, so that the run completes.
    keys[row.typo] = keys[row.known];
    std::string text = "[General]\n";
    for (const auto& [k, v] : general) text += k + "=" + v + "\n";
    text += "[WebServer]\n";
    for (const auto& [k, v] : web) text += k + "=" + v + "\n";
    // A fresh ServerRoot per row, so every row installs from scratch without removing anything in
    // between.
    std::string cache = root / "setup/install.inf";
    writeFile(cache, text);
    RunResult r = runProgram({root.program("coresetup"), "-s", "-f", cache});
    EXPECT_EQ(r.status, 0) << r.err;
    // The warning names the nearest known key (HttpServrID gives HttpServerID), and the install
    // still completes.
    EXPECT_EQ(r.err, "WARNING: unknown key " + row.typo + " in [" + row.section +
                         "]; did you mean " + row.known + "?\n"
                         "Server Core installed successfully.\n");
  }
}

TEST_F(Coresetup, ATakenAdminPortIsReportedOnStandardErrorAsInTheLog) {
  BusyPort busy;
  web_["AdminPort"] = busy.port();
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 5u);
  const std::string kLogPrefix = "[WebServer] Info Admin Server Port = ";
  ASSERT_EQ(lines[4].rfind(kLogPrefix, 0), 0u) << lines[4];
  // The port coresetup chose, read from the fifth log line, after the empty, start, machine name
  // and content root lines.
  std::string configured = lines[4].substr(kLogPrefix.size());
  EXPECT_NE(configured, busy.port());
  EXPECT_EQ(r.err, "WARNING: AdminPort " + busy.port() +
                       " is in use; the administration server gets port " + configured + ".\n"
                       "Server Core installed successfully.\n");
}

// shownAs is how the message names the key; HollisUserID appears as "User ID". adminServerMade is
// true where https-admserv already exists when the key is found missing.
TEST_F(Coresetup, MissingKeysEndTheRunWithTheirMessages) {
  struct Row {
    const char* key;
    bool general;
    std::string shownAs;
    bool adminServerMade;
  } rows[] = {
      {"HttpDocRoot", false, "HttpDocRoot", false},
      {"AdminPort", false, "AdminPort", false},
      {"AdminSysUser", false, "AdminSysUser", false},
      {"AdminName", false, "AdminName", false},
      {"AdminPassword", false, "AdminPassword", false},
      {"HttpPort", false, "HttpPort", true},
      {"HollisUserID", true, "User ID", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    general_ = generalKeys(root_.path());
    web_ = webServerKeys(root_.path());
    (row.general ? general_ : web_).erase(row.key);
    RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + row.shownAs + " not specified in install cache [" + cachePath() + "]\n");
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 3u);
    // The Fatal line is third from the end and the failure line second from the end.
    EXPECT_EQ(lines[lines.size() - 3],
              "[WebServer] Fatal " + row.shownAs + " not specified in install cache [" + cachePath() + "]");
    EXPECT_EQ(lines[lines.size() - 2], "[WebServer] Info Server Core install failed.");
    EXPECT_EQ(exists("https-admserv"), row.adminServerMade);
    EXPECT_FALSE(exists("https-www"));
    // Removes what the row made, so that the next row is not taken for an existing install.
    ASSERT_EQ(std::system(("rm -rf '" + root_.path() + "'/https-* '" + root_.path() +
                           "/setup/installed.pkg'").c_str()), 0);
  }
  // With the cause removed the same server root installs cleanly.
  general_ = generalKeys(root_.path());
  web_ = webServerKeys(root_.path());
  // With all keys back, the same root installs with status 0, so the failed rows left nothing in
  // the way.
  EXPECT_EQ(run().status, 0);
}

TEST_F(Coresetup, PortsThatCannotExistAreRefusedBeforeAnythingIsMade) {
  for (const char* key : {"AdminPort", "HttpPort"}) {
    // Zero, one past 65535, a negative value, a number with trailing text, and an empty value.
    for (const char* port : {"0", "65536", "-1", "80abc", ""}) {
      SCOPED_TRACE(std::string(key) + "=" + port);
      web_ = webServerKeys(root_.path());
      web_[key] = port;
      RunResult r = run();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("ERROR: ") + key + " [" + port +
                           "] is not a port number from 1 to 65535 in install cache [" + cachePath() +
                           "]\n");
      // The port is refused before the administration server's directory is made.
      EXPECT_FALSE(exists("https-admserv"));
    }
  }
}

TEST_F(Coresetup, MachineNameMustBePresentAndNotBlank) {
  // Spaces alone count as empty, which gives a different message from a missing key.
  general_["FullMachineName"] = "   ";
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Machine name is empty in install cache [" + cachePath() + "]\n");
  // Third log line: the empty line and the start line come first.
  EXPECT_EQ(log().at(2), "[WebServer] Fatal Machine name is empty in install cache [" + cachePath() + "]");

  general_.erase("FullMachineName");
  r = run();
  EXPECT_EQ(r.err, "ERROR: Machine name not specified in install cache [" + cachePath() + "]\n");
  EXPECT_FALSE(exists("https-admserv"));
}

TEST_F(Coresetup, InstalledCoreWithItsFirstInstanceCreatesNothingAndSucceeds) {
  // The same versions as CompVersions, together with an existing https-www, mean the core and its
  // first instance count as installed.
  writeFile(root_ / "setup/installed.pkg", "6:0:0:1:0:\n");
  ASSERT_EQ(::mkdir((root_ / "https-www").c_str(), 0755), 0);
  // Removing a required key shows that this path does not read it: the run still succeeds.
  web_.erase("HttpPort");  // not read when the core and its first instance are there
  RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Server Core installed successfully.\n");
  EXPECT_FALSE(exists("https-admserv"));
  EXPECT_FALSE(exists("https-www/config"));
}

TEST_F(Coresetup, ReinstallListEndsTheRunQuietly) {
  // The listed names differ in case and order from Components. The run stops after the machine
  // name line, with status 0 and nothing on standard error.
  RunResult r = run("[cleanup]\nReinstallList=snmp, WEBCORE\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[WebServer] Start Installing Server Core...");
  EXPECT_EQ(lines[2], "[WebServer] Info Machine Name = www.example.com");
  EXPECT_FALSE(exists("https-admserv"));
}

TEST_F(Coresetup, FailingWriterIsReportedAndWhatWasMadeIsMovedAside) {
  // Deleting the template that the mime.types writer copies makes that writer fail partway
  // through.
  ASSERT_EQ(::unlink((root_ / "bin/https/install/misc/mime.types").c_str()), 0);
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ERROR: installCore failed [", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("mime.types"), std::string::npos) << r.err;
  // What was made is kept for the operator, under a name that leaves the
  // identifier free for the next run.
  EXPECT_NE(r.err.find("The unfinished instance was moved to " + root_ / "broken.https-admserv" +
                       ".\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists("https-admserv"));
  EXPECT_TRUE(exists("broken.https-admserv/config/tessel.conf"));
  // The moved instance keeps an empty backups catalog.
  EXPECT_EQ(readFile(root_ / "broken.https-admserv/conf_bk/backups.conf"), "");
  // No installed.pkg, so the next run installs again.
  EXPECT_FALSE(exists("setup/installed.pkg"));
}

TEST_F(Coresetup, UserDirectoryUrlIsSplitIntoServerAndBaseDn) {
  web_["UgLdapUse"] = "Yes";
  // The URL has an ldaps scheme, an explicit port, a base DN and query parts.
  web_["UgLdapUrl"] = "ldaps://dir.example.com:3890/o=Example,c=US?cn?sub?(objectClass=*)";
  web_["UgLdapName"] = "cn=Directory Manager";
  web_["UgLdapPassword"] = "bind-pw";
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string dbswitch = readFile(root_ / "userdb/dbswitch.conf");
  EXPECT_NE(dbswitch.find("ldap://dir.example.com:3890/o%3DExample%2Cc%3DUS"), std::string::npos)
      << dbswitch;
  EXPECT_EQ(dbswitch.find("bind-pw"), std::string::npos);
  // No bits for group or others.
  EXPECT_EQ(fileMode(root_ / "userdb/dbswitch.conf") & 0077, 0);

  web_["UgLdapUrl"] = "not a url";
  // Clears the first install so that the second run is judged on the URL alone.
  ASSERT_EQ(std::system(("rm -rf '" + root_.path() + "'/https-* '" + root_.path() +
                         "/setup/installed.pkg'").c_str()), 0);
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: UgLdapUrl [not a url] is not a valid LDAP URL in install cache [" +
                       cachePath() + "]\n");
  EXPECT_FALSE(exists("https-admserv"));
}

TEST_F(Coresetup, RunsWithoutRootOnARootItOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "already not root: the other tests cover this path";
  // Both the server account and the administration account are nobody.
  general_["HollisUserID"] = web_["AdminSysUser"] = "nobody";
  run();  // writes the cache; the run as root is thrown away below
  // Removes the root's first run and its log, then gives the root's parent tree to nobody, so the
  // run below works on a root it owns.
  ASSERT_EQ(std::system(("rm -rf '" + root_.path() + "'/https-* '" + root_.path() +
                         "/setup/installed.pkg' '" + root_.path() + "/setup/setup.log' && chown -R nobody '" +
                         root_.path() + "/..'").c_str()), 0);
  int status = runAsUser("nobody", [&] {
    RunResult r = runProgram({root_.program("coresetup"), "-s", "-f", cachePath()});
    // Reduces the run to 0 only when it succeeds and prints nothing but the success line.
    return r.status == 0 && r.err == "Server Core installed successfully.\n" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists("https-www/config/obj.conf"));
}

class CoresetupEntry : public ::testing::Test {
 protected:
  // Writes an install cache into the server root's setup directory.
  std::string cache(const std::string& name, const std::string& text) {
    std::string path = root_ / ("setup/" + name);
    writeFile(path, text);
    return path;
  }
  RunResult coresetup(std::vector<std::string> args) {
    // The program path becomes argv[0], ahead of the arguments under test.
    args.insert(args.begin(), root_.program("coresetup"));
    return runProgram(args);
  }

  ServerRoot root_;
};

TEST_F(CoresetupEntry, RefusesBadCommandLinesAndCachesWithExactMessages) {
  std::string noSection = cache("nosection.inf", "[General]\nServerRoot=/srv\n");
  std::string noRoot = cache("noroot.inf", "[General]\nFullMachineName=h\n[WebServer]\nHttpPort=80\n");
  std::string empty = cache("empty.inf", "# only a comment\n\n");
  std::string missing = root_ / "setup/missing.inf";
  std::string dir = root_ / "setup";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{}, "ERROR: No install cache specified.\n"},
      {{"-s", "-r"}, "ERROR: No install cache specified.\n"},
      {{"-f", missing}, "ERROR: Install cache [" + missing + "] not found or invalid.\n"},
      {{"-s", "-f", missing}, "ERROR: Install cache [" + missing + "] not found or invalid.\n"},
      {{"-f", empty}, "ERROR: Install cache [" + empty + "] not found or invalid.\n"},
      {{"-s", "-f", dir}, "ERROR: Install cache [" + dir + "] not found or invalid.\n"},
      {{"-f", noSection}, "ERROR: Install cache [" + noSection + "] not found or invalid.\n"},
      {{"-s", "-f", noRoot}, "ERROR: Server root not specified in install cache [" + noRoot + "].\n"},
      {{"-f", noSection, "-f", noRoot},
       "ERROR: Server root not specified in install cache [" + noRoot + "].\n"},
  };
  for (const Row& row : rows) {
    std::string shown;
    // Joins the arguments so that the trace shows the command line of the failing row.
    for (const auto& a : row.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = coresetup(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  // None of these failures opens the install log.
  EXPECT_FALSE(fileExists(root_ / "setup/setup.log"));
}

TEST_F(CoresetupEntry, NamesMatchInAnyCaseAndUnknownOptionsAndOperandsAreIgnored) {
  std::string lower = cache("lower.inf", "serverroot=" + root_.path() + "\n[webserver]\nHttpPort=80\n");
  // -x is unknown, -r and operand are ignored, and -s -f still take effect.
  RunResult r = coresetup({"-x", "-r", "operand", "-s", "-f", lower});
  // getopt's own diagnostic for -x, then the install run's first check.
  EXPECT_EQ(r.err, root_.program("coresetup") + ": invalid option -- 'x'\n"
                   "ERROR: Machine name not specified in install cache [" + lower + "]\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CoresetupEntry, SecondCacheFileAndLaterSectionAndLogOptionAreUsed) {
  std::string first = cache("first.inf", "[WebServer]\nHttpPort=80\n");
  std::string second = cache("second.inf", "ServerRoot=" + root_.path() +
                                               "\nFullMachineName=h\n[WebServer]\nHttpDocRoot=/a\n"
                                               "[WebServer]\nAdminPort=1\n");
  std::string logPath = root_ / "other.log";
  // -l moves the log. first.inf lacks ServerRoot, and second.inf supplies it.
  RunResult r = coresetup({"-l", logPath, "-f", first, "-f", second});
  // Only the later [WebServer] counts: its HttpDocRoot is missing.
  EXPECT_EQ(r.err, "ERROR: HttpDocRoot not specified in install cache [" + second + "]\n");
  EXPECT_TRUE(fileExists(logPath));
  // The log went only to the -l path.
  EXPECT_FALSE(fileExists(root_ / "setup/setup.log"));
}

}  // namespace
