#include "coresetup/core_install.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/instance_staging.h"
#include "builder/package_registry.h"
#include "builder/util.h"
#include "coresetup/driver.h"
#include "setuplib/install_cache.h"
#include "setuplib/install_log.h"
#include "serverroot/instance_list.h"
#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A server root with the product's templates, laid out once as a pristine
// copy that every run starts from; shell commands (mkscript) are recorded,
// not run, and system locations lie in a tree beside it.
class CoreInstallTest : public ::testing::Test {
 protected:
  CoreInstallTest() {
    pristine_ = dir_ / "pristine";
    root_ = dir_ / "root";
    layOutTemplateRoot(pristine_, PRODUCT_DIR, dir_ / "sys");
    cache_ = dir_ / "install.inf";
    writeCache("HollisUserID=nobody\n");
    reset();
  }

  // The complete cache, its HollisUserID line replaced by `userLine`.
  void writeCache(const std::string& userLine) {
    std::string text = coreInstallCache(root_);
    const std::string standard = "HollisUserID=nobody\n";
    text.replace(text.find(standard), standard.size(), userLine);
    writeFile(cache_, text);
  }
  void reset() { shell("rm -rf '" + root_ + "' && cp -a '" + pristine_ + "' '" + root_ + "'"); }

  // Runs coresetup -s -f on the cache in a child process, its messages
  // going to `errPath`; `stopAt` > 0 ends it right before that platform
  // call. Returns the exit status (77 when stopped); `*calls`, when given,
  // receives the number of platform calls of a run that was not stopped.
  int coresetup(int stopAt = 0, int* calls = nullptr) {
    const std::string countPath = dir_ / "calls";
    const std::string errPath = dir_ / "stderr";
    int status = runInChild([&] {
      if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) return 99;
      CountingEnv env(dir_ / "sys");
      env.isScriptMade = true;
      env.onCall = [stopAt](int call, const std::string&, const std::string&) {
        if (call == stopAt) _exit(77);
      };
      optind = 1;
      std::string cache = cache_;
      char name[] = "coresetup";
      char silent[] = "-s";
      char file[] = "-f";
      char* argv[] = {name, silent, file, cache.data(), nullptr};
      int rc = runCoresetup(env, 4, argv);
      std::fflush(stderr);
      writeFile(countPath, std::to_string(env.calls));
      return rc;
    });
    if (calls != nullptr) *calls = std::atoi(readFile(countPath).c_str());
    return status;
  }
  std::string messages() { return readFile(dir_ / "stderr"); }
  std::string registry() {
    const std::string path = root_ + "/setup/installed.pkg";
    return fileExists(path) ? readFile(path) : "missing";
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    EXPECT_TRUE(listDirectory(root_, &names));
    std::erase_if(names, [](const std::string& name) { return name[0] != '.'; });
    return names;
  }

  TempDir dir_;
  std::string pristine_;
  std::string root_;
  std::string cache_;
};

// A run is ended right before its k-th platform call, then checked and run
// again to its end. A run makes about 440 calls, and a point costs a fresh
// copy of the root and two runs: a few seconds for all on an idle machine,
// near a minute on a loaded one and more under the sanitizers. So the points
// are sampled: every other call (odd k), which still stops the run inside
// every step of both instances, the shared files and the registry, plus
// each of the last 40 calls, where the first instance is moved into place
// and the run ends.
TEST_F(CoreInstallTest, CrashAtAnyPointLeavesWholeInstancesOrNoneAndTheRerunCompletes) {
  int total = 0;
  ASSERT_EQ(coresetup(0, &total), 0) << messages();
  const std::string admin = treeSnapshot(root_ + "/https-admserv");
  const std::string www = treeSnapshot(root_ + "/https-www");
  ASSERT_EQ(registry(), "6:0:0:1:0:\n");
  ASSERT_GT(total, 200);
  RecordProperty("killPoints", total);

  for (int k = 1; k <= total; k += (k < total - 40 ? 2 : 1)) {
    SCOPED_TRACE("stopped before call " + std::to_string(k) + " of " + std::to_string(total));
    reset();
    ASSERT_EQ(coresetup(k), 77);
    for (const auto& [id, whole] : {std::pair{"https-admserv", admin}, std::pair{"https-www", www}}) {
      const std::string dir = root_ + "/" + id;
      if (fileExists(dir)) {
        EXPECT_EQ(treeSnapshot(dir), whole) << id;
      }
    }
    const std::string pkg = registry();
    EXPECT_TRUE(pkg == "missing" || pkg == "0:0:0:1:0:\n" || pkg == "6:0:0:1:0:\n") << pkg;
    if (pkg == "6:0:0:1:0:\n") {
      EXPECT_TRUE(fileExists(root_ + "/https-admserv"));
    }

    ASSERT_EQ(coresetup(), 0) << messages();
    EXPECT_NE(messages().find("Server Core installed successfully.\n"), std::string::npos);
    EXPECT_EQ(treeSnapshot(root_ + "/https-admserv"), admin);
    EXPECT_EQ(treeSnapshot(root_ + "/https-www"), www);
    EXPECT_EQ(registry(), "6:0:0:1:0:\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(CoreInstallTest, RerunAfterAFixedFirstInstanceFailureMakesTheInstance) {
  writeCache("HollisUserID=no-such-user-here\n");
  ASSERT_EQ(coresetup(), 1);
  EXPECT_NE(messages().find("ERROR: createInstance failed [The server can't find user "
                            "no-such-user-here, please create it.]\n"),
            std::string::npos)
      << messages();
  EXPECT_EQ(registry(), "6:0:0:1:0:\n");
  EXPECT_FALSE(fileExists(root_ + "/https-www"));

  writeCache("HollisUserID=nobody\n");
  ASSERT_EQ(coresetup(), 0) << messages();
  EXPECT_EQ(messages(), "Server Core installed successfully.\n");
  TreeDir instance;
  ASSERT_TRUE(TreeDir::open(root_ + "/https-www", &instance).ok());
  EXPECT_EQ(missingInstancePart("https-www", instance), "");

  // Over a complete setup the rerun is the no-op it always was.
  const std::string before = treeSnapshot(root_ + "/https-www");
  ASSERT_EQ(coresetup(), 0);
  EXPECT_EQ(messages(), "Server Core installed successfully.\n");
  EXPECT_EQ(treeSnapshot(root_ + "/https-www"), before);
}

TEST_F(CoreInstallTest, TreeOfAKilledRunIsRemovedAndNamedByTheRerun) {
  const std::string tree = root_ + "/" + stagingDirName("https-admserv", 4242);
  shell("mkdir -p '" + tree + "/config' && echo half > '" + tree + "/config/tessel.conf'");
  ASSERT_EQ(coresetup(), 0) << messages();
  EXPECT_EQ(messages(), "Removed " + tree + ", an unfinished instance left by an interrupted run.\n"
                        "Server Core installed successfully.\n");
  EXPECT_FALSE(fileExists(tree));
}

// installServerCore reads the caches and the log it is handed (the
// process-wide ones stay unset here): each required key that is missing is
// named with the path it was given, in that log and on standard error, and
// the run stops there.
TEST_F(CoreInstallTest, MissingRequiredKeyIsReportedThroughTheGivenLog) {
  struct Row {
    std::string line;   // the cache line taken out
    std::string shown;  // how the message names it
  };
  const Row rows[] = {{"HttpDocRoot=", "HttpDocRoot"},   {"AdminPort=", "AdminPort"},
                      {"AdminSysUser=", "AdminSysUser"}, {"AdminName=", "AdminName"},
                      {"AdminPassword=", "AdminPassword"}, {"HttpPort=", "HttpPort"},
                      {"HollisUserID=", "User ID"}};
  ASSERT_EQ(logFile, nullptr);
  ASSERT_EQ(installInfo, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    reset();
    std::string text = coreInstallCache(root_);
    const size_t at = text.find("\n" + row.line);
    ASSERT_NE(at, std::string::npos);
    text.erase(at + 1, text.find('\n', at + 1) - at);
    writeFile(cache_, text);
    const std::string logPath = dir_ / "core.log";
    const std::string errPath = dir_ / "stderr";
    std::remove(logPath.c_str());
    const int status = runInChild([&] {
      if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) return 99;
      RecordingEnv env(dir_ / "sys");
      env.isScriptMade = true;
      InstallCache general(cache_.c_str());
      std::unique_ptr<InstallCache> component = general.getSection("WebServer");
      if (component == nullptr) return 98;
      InstallLog log(logPath.c_str());
      InstanceParams params;
      initInstanceParams(env, root_, "www.example.com", params);
      parseComponentVersions(params, "6:0:0:1:0");
      int rc = installServerCore(env, params, {general, *component, log, "the/cache"});
      std::fflush(stderr);
      return rc;
    });
    EXPECT_EQ(status, 1);
    const std::string message = row.shown + " not specified in install cache [the/cache]";
    const std::string err = messages();
    EXPECT_NE(err.find("ERROR: " + message + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("installed successfully"), std::string::npos) << err;
    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("[WebServer] Fatal " + message + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(logFile, nullptr);
}

}  // namespace
