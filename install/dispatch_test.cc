#include "install/dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/util.h"
#include "coresetup/driver.h"
#include "tests/testutil.h"

namespace {

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A server root with the product's templates and a core made by coresetup;
// shell commands (mkscript) are recorded, not run, and system locations lie
// in a tree beside it.
class InstallRunTest : public ::testing::Test {
 protected:
  InstallRunTest() {
    root_ = dir_ / "root";
    layOutTemplateRoot(root_, PRODUCT_DIR, dir_ / "sys");
    const std::string cache = dir_ / "install.inf";
    writeFile(cache, coreInstallCache(root_));
    int status = runInChild([&] {
      if (std::freopen((dir_ / "coresetup.err").c_str(), "w", stderr) == nullptr) return 99;
      RecordingEnv env(dir_ / "sys");
      optind = 1;
      std::string path = cache;
      char name[] = "coresetup";
      char file[] = "-f";
      char* argv[] = {name, file, path.data(), nullptr};
      return runCoresetup(env, 3, argv);
    });
    EXPECT_EQ(status, 0) << readFile(dir_ / "coresetup.err");
  }

  // install's command line for https-new, in a child process whose messages
  // go to `errPath`; `stopAt` > 0 ends it right before that platform call
  // (status 77). `*calls`, when given, receives the calls of a whole run.
  int install(int stopAt = 0, int* calls = nullptr) {
    const std::string countPath = dir_ / "calls";
    int status = runInChild([&] {
      if (std::freopen((dir_ / "install.err").c_str(), "w", stderr) == nullptr) return 99;
      ::setenv("OVQS_SERVER_HOME", root_.c_str(), 1);
      ::unsetenv("REQUEST_METHOD");
      CountingEnv env(dir_ / "sys");
      env.onCall = [stopAt](int call, const std::string&, const std::string&) {
        if (call == stopAt) _exit(77);
      };
      optind = 1;
      std::vector<std::string> args = {"install", "-s", "new.example.com", "-p", "8081", "-i",
                                       "new", "-u", "nobody", "-d", root_ + "/docs",
                                       "-J", "/usr/lib/jvm/default"};
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      int rc = runInstall(env, static_cast<int>(args.size()), argv.data());
      std::fflush(stderr);
      writeFile(countPath, std::to_string(env.calls));
      return rc;
    });
    if (calls != nullptr) *calls = std::atoi(readFile(countPath).c_str());
    return status;
  }
  std::string messages() { return readFile(dir_ / "install.err"); }
  // Everything of the server root that a run of install must not change.
  std::string others() {
    return treeSnapshot(root_ + "/https-admserv") + treeSnapshot(root_ + "/https-www") +
           readFile(root_ + "/setup/installed.pkg") + readFile(root_ + "/setup/setup.log");
  }
  std::vector<std::string> strays() {
    std::vector<std::string> names;
    EXPECT_TRUE(listDirectory(root_, &names));
    std::erase_if(names, [](const std::string& name) {
      return name[0] != '.' && !name.starts_with("broken.");
    });
    return names;
  }

  TempDir dir_;
  std::string root_;
};

// install is ended right before each of its platform calls in turn, then
// checked and run again. A run makes about two hundred calls of a few
// microseconds each, so every point is tried.
TEST_F(InstallRunTest, CrashAtAnyPointLeavesNoInstanceOrAWholeOneAndTheRerunSucceeds) {
  const std::string inst = root_ + "/https-new";
  const std::string before = others();
  int total = 0;
  ASSERT_EQ(install(0, &total), 0) << messages();
  const std::string whole = treeSnapshot(inst);
  ASSERT_GT(total, 100);
  RecordProperty("killPoints", total);
  shell("rm -rf '" + inst + "'");
  ASSERT_EQ(others(), before);

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("stopped before call " + std::to_string(k) + " of " + std::to_string(total));
    ASSERT_EQ(install(k), 77);
    const bool isThere = fileExists(inst);
    if (isThere) {
      EXPECT_EQ(treeSnapshot(inst), whole);
    }
    EXPECT_EQ(others(), before);

    const int rerun = install();
    if (isThere) {
      EXPECT_EQ(messages(), "The given server identifier is already in use.  Please pick another "
                            "server identifier.\n");
    } else {
      EXPECT_EQ(rerun, 0) << messages();
    }
    EXPECT_EQ(treeSnapshot(inst), whole);
    EXPECT_EQ(others(), before);
    EXPECT_EQ(strays(), std::vector<std::string>{});
    shell("rm -rf '" + inst + "'");
  }
}

}  // namespace
