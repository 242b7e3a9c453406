// Faults of the platform and the installation: a product file missing, a
// server root that cannot be written, a full file system and an install cache
// that changes between its two readings. Each run ends with its own message
// and status 1, leaves what was there before byte for byte, and a rerun once
// the cause is gone succeeds.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// Configures the server root at `root` (a copy of the laid-out one).
void configure(const std::string& root) {
  RunResult r = installCore(root);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Every file of the instances and the install bookkeeping with its content's
// checksum, so a run that changed one byte shows.
std::string contentsOf(const std::string& root) {
  return runProgram({"/bin/sh", "-c",
                     "cd \"$0\" && find https-admserv https-www setup -type f | sort | "
                     "xargs md5sum; find https-admserv https-www setup -printf '%p %m\\n' | sort",
                     root})
      .out;
}

std::string instancesOf(const std::string& root) {
  return runProgram({"/bin/sh", "-c", "cd \"$0\" && ls -d https-* broken.* 2>/dev/null", root}).out;
}

// The Java home is one that exists, so that install has nothing to say of it.
RunResult install(const std::string& root, const std::string& id, const std::string& docRoot) {
  return runProgram({root + "/bin/https/httpadmin/bin/install", "-s", "new.example.com", "-p",
                     "18080", "-i", id, "-u", "nobody", "-d", docRoot, "-J", "/usr"},
                    {{"OVQS_SERVER_HOME", root}});
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { configure(root_.path()); }
  std::string misc(const std::string& name) const { return root_ / ("bin/https/install/misc/" + name); }

  ServerRoot root_;
};

TEST_F(Faults, EachMissingProductFileEndsTheCreationWithItsName) {
  const std::string before = contentsOf(root_.path());
  // A document root that does not exist yet, so its default documents are read too.
  const std::string docs = root_ / "newdocs";
  const std::string inst = root_ / "https-new";
  const std::string kNoFile = "No such file or directory";
  auto cannotOpen = [&](const std::string& name) {
    return "System error: Cannot open " + misc(name) + " for reading (" + kNoFile + ")\n";
  };
  const struct {
    std::string file;
    std::string err;
  } rows[] = {
      {"mkscript", "Can't open perl script \"" + misc("mkscript") + "\": No such file or directory\n"
                   "System error: Problem creating " + inst + "/start\n"},
      {"start", "mkscript: cannot read template " + misc("start") + ": " + kNoFile + "\n"
                "System error: Problem creating " + inst + "/start\n"},
      {"stop", "mkscript: cannot read template " + misc("stop") + ": " + kNoFile + "\n"
               "System error: Problem creating " + inst + "/stop\n"},
      {"restart", "mkscript: cannot read template " + misc("restart") + ": " + kNoFile + "\n"
                  "System error: Problem creating " + inst + "/restart\n"},
      {"rotate", "mkscript: cannot read template " + misc("rotate") + ": " + kNoFile + "\n"
                 "System error: Problem creating " + inst + "/rotate\n"},
      {"reconfig.template", "System error: Problem creating " + inst +
                                "/reconfig : Couldn't open template file for reading: " +
                                misc("reconfig.template") + "\n"},
      {"server.xml.template", "System error: Problem creating " + inst +
                                  "/config/server.xml -- Couldn't open template file for reading: " +
                                  misc("server.xml.template") + "\n"},
      {"httpacl.template", cannotOpen("httpacl.template")},
      {"docs.lst", cannotOpen("docs.lst")},
      {"index.html", cannotOpen("index.html")},
      {"robots.txt", cannotOpen("robots.txt")},
      {"mime.types", cannotOpen("mime.types")},
      {"default-web.xml", cannotOpen("default-web.xml")},
      {"login.conf", cannotOpen("login.conf")},
      {"server.policy", cannotOpen("server.policy")},
      {"keyfile", cannotOpen("keyfile")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = misc(row.file);
    const std::string kept = readFile(path);
    const int mode = fileMode(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    RunResult r = install(root_.path(), "new", docs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_NE(r.err.find(row.file), std::string::npos) << r.err;
    EXPECT_EQ(instancesOf(root_.path()), "broken.https-new\nhttps-admserv\nhttps-www\n");
    EXPECT_EQ(contentsOf(root_.path()), before);

    writeFile(path, kept);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    ASSERT_EQ(runProgram({"/bin/rm", "-rf", root_ / "broken.https-new", docs}).status, 0);
    RunResult again = install(root_.path(), "new", docs);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fileExists(root_ / "https-new/config/server.xml"));
    ASSERT_EQ(runProgram({"/bin/rm", "-rf", inst, docs}).status, 0);
    EXPECT_EQ(contentsOf(root_.path()), before);
  }
}

TEST_F(Faults, ServerRootThatCannotBeWrittenRefusesTheInstance) {
  // As root the run goes to nobody, for whom the read-only root is closed;
  // otherwise the caller itself cannot write a 0555 directory.
  const std::string before = contentsOf(root_.path());
  ASSERT_EQ(::chmod((root_.path() + "/..").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0555), 0);
  const std::string expected = "System error: Could not create directory " + root_ / "https-ro" +
                               " (Permission denied).\n";
  // As nobody: "System error: " + that.
  auto attempt = [&] {
    RunResult r = install(root_.path(), "ro", root_ / "docs");
    if (r.status != 1) return 10;
    if (r.err != expected) {
      std::fprintf(stderr, "unexpected message: %s", r.err.c_str());
      return 11;
    }
    return 0;
  };
  int status = ::geteuid() == 0 ? runAsUser("nobody", attempt) : attempt();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(instancesOf(root_.path()), "https-admserv\nhttps-www\n");
  EXPECT_EQ(contentsOf(root_.path()), before);

  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  RunResult again = install(root_.path(), "ro", root_ / "docs");
  EXPECT_EQ(again.status, 0) << again.err;
}

// A small tmpfs, mounted for the life of the object when the process may.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir, const std::string& size) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A tmpfs size with room for a copy of the laid-out root and `extraMiB` more.
// Measured, not fixed: the root's programs are larger in a sanitizer build
// and grow with every program the root ships.
std::string roomForRootAnd(long extraMiB) {
  RunResult du = runProgram({"/usr/bin/du", "-sk", E2E_ROOT});
  return std::to_string(std::atol(du.out.c_str()) + extraMiB * 1024) + "k";
}

TEST(FullFileSystem, InstallReportsTheFailedWriteAndARerunWithSpaceSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  SmallFileSystem fs(dir / "fs", roomForRootAnd(4));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (no CAP_SYS_ADMIN?)";
  const std::string root = dir / "fs/root";
  ASSERT_EQ(runProgram({"/bin/cp", "-a", E2E_ROOT, root}).status, 0);
  configure(root);
  const std::string before = contentsOf(root);
  // dd stops with "No space left on device" once the file system is full.
  runProgram({"/bin/dd", "if=/dev/zero", "of=" + dir / "fs/filler", "bs=4096"});
  RunResult r = install(root, "full", root + "/docs");
  EXPECT_EQ(r.status, 1);
  // mkscript names the file it writes: the instance's start script in the
  // private tree the instance is built in.
  const std::string wrote = "mkscript: cannot write " + root + "/.https-full.build-";
  EXPECT_EQ(r.err.rfind(wrote, 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("/start: No space left on device\n"
                              "System error: Problem creating " + root + "/https-full/start\n"))
      << r.err;
  EXPECT_EQ(instancesOf(root), "broken.https-full\nhttps-admserv\nhttps-www\n");
  EXPECT_EQ(contentsOf(root), before);

  ASSERT_EQ(::unlink((dir / "fs/filler").c_str()), 0);
  ASSERT_EQ(runProgram({"/bin/rm", "-rf", root + "/broken.https-full"}).status, 0);
  RunResult again = install(root, "full", root + "/docs");
  EXPECT_EQ(again.status, 0) << again.err;
}

// Leaves about `freeBytes` free on the file system of `fsDir`: a filler file
// takes all the space there is, then gives back that much from its end.
void fillLeaving(const std::string& fsDir, long freeBytes) {
  const std::string filler = fsDir + "/filler";
  ::unlink(filler.c_str());
  runProgram({"/bin/dd", "if=/dev/zero", "of=" + filler, "bs=4096"});
  struct stat st;
  ASSERT_EQ(::stat(filler.c_str(), &st), 0);
  ASSERT_EQ(::truncate(filler.c_str(), std::max<long>(0, st.st_size - freeBytes)), 0);
}

// The names in `root` that a finished run must not leave: private trees of
// instances being built, and broken copies.
std::string straysOf(const std::string& root) {
  return runProgram({"/bin/sh", "-c", "cd \"$0\" && ls -d .https-* broken.* 2>/dev/null", root}).out;
}

// Free space the sweeps leave before a run: none, a few pages, then doubling
// up to more than an instance needs. Sampled, not every byte: each level
// costs two runs (and for coresetup a fresh copy of the root), and between
// two levels only the point where the disk fills moves.
const long kFreeLevels[] = {0,      4096,   12288,  28672,   61440,   126976,
                            258048, 520192, 1044480, 2093056, 4190208};

TEST(FullFileSystem, InstallAtEveryFillLevelMakesAWholeInstanceOrNoneAndTheRerunSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  SmallFileSystem fs(dir / "fs", roomForRootAnd(4));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (no CAP_SYS_ADMIN?)";
  const std::string root = dir / "fs/root";
  const std::string inst = root + "/https-full";
  ASSERT_EQ(runProgram({"/bin/cp", "-a", E2E_ROOT, root}).status, 0);
  configure(root);
  const std::string before = contentsOf(root);
  ASSERT_EQ(install(root, "full", root + "/docs").status, 0);
  const std::string whole = treeSnapshot(inst);
  ASSERT_EQ(runProgram({"/bin/rm", "-rf", inst}).status, 0);

  int failed = 0;
  for (long level : kFreeLevels) {
    SCOPED_TRACE("free bytes: " + std::to_string(level));
    fillLeaving(dir / "fs", level);
    RunResult r = install(root, "full", root + "/docs");
    if (r.status == 0) {
      EXPECT_EQ(treeSnapshot(inst), whole);
    } else {
      ++failed;
      EXPECT_FALSE(fileExists(inst)) << r.err;
    }
    EXPECT_EQ(contentsOf(root), before);
    ASSERT_EQ(::unlink((dir / "fs/filler").c_str()), 0);
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "rm -rf \"$0\"/broken.*", root}).status, 0);
    EXPECT_EQ(straysOf(root), "");

    if (r.status != 0) {
      RunResult again = install(root, "full", root + "/docs");
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(treeSnapshot(inst), whole);
    EXPECT_EQ(straysOf(root), "");
    ASSERT_EQ(runProgram({"/bin/rm", "-rf", inst}).status, 0);
  }
  EXPECT_GT(failed, 0) << "no level was full enough to stop a run";
}

TEST(FullFileSystem, CoresetupAtEveryFillLevelLeavesWholeInstancesOrNoneAndTheRerunCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  SmallFileSystem fs(dir / "fs", roomForRootAnd(12));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (no CAP_SYS_ADMIN?)";
  const std::string root = dir / "fs/root";
  auto freshRoot = [&] {
    ASSERT_EQ(runProgram({"/bin/rm", "-rf", root}).status, 0);
    ASSERT_EQ(runProgram({"/bin/cp", "-a", E2E_ROOT, root}).status, 0);
  };
  freshRoot();
  configure(root);
  const std::string admin = treeSnapshot(root + "/https-admserv");
  const std::string www = treeSnapshot(root + "/https-www");
  const std::string registry = readFile(root + "/setup/installed.pkg");

  int failed = 0;
  for (long level : kFreeLevels) {
    SCOPED_TRACE("free bytes: " + std::to_string(level));
    freshRoot();
    fillLeaving(dir / "fs", level);
    RunResult r = installCore(root);
    if (r.status != 0) ++failed;
    for (const auto& [id, tree] : {std::pair{"/https-admserv", admin}, std::pair{"/https-www", www}}) {
      if (fileExists(root + id)) {
        EXPECT_EQ(treeSnapshot(root + id), tree) << id << "\n" << r.err;
      }
    }
    ASSERT_EQ(::unlink((dir / "fs/filler").c_str()), 0);
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "rm -rf \"$0\"/broken.*", root}).status, 0);

    RunResult again = installCore(root);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.err.ends_with("Server Core installed successfully.\n")) << again.err;
    EXPECT_EQ(treeSnapshot(root + "/https-admserv"), admin);
    EXPECT_EQ(treeSnapshot(root + "/https-www"), www);
    EXPECT_EQ(readFile(root + "/setup/installed.pkg"), registry);
    EXPECT_EQ(straysOf(root), "");
  }
  EXPECT_GT(failed, 0) << "no level was full enough to stop a run";
}

// The second reading of silent mode cannot be made to fail at a fixed point
// from outside: a FIFO as the cache races the first reading's close against
// the second opening, so the nearest fixed case is tested, a cache that is gone
// before the run.
TEST(VanishingCache, CacheGoneBeforeTheRunIsRefusedAndAPresentOneWorks) {
  ServerRoot root;
  RunResult gone = runProgram({root.program("coresetup"), "-s", "-f", root / "setup/gone.inf"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "ERROR: Install cache [" + root / "setup/gone.inf" + "] not found or invalid.\n");

  // With a cache that stays, the same run succeeds.
  writeFile(root / "setup/install.inf", coreInstallCache(root.path()));
  RunResult good = runProgram({root.program("coresetup"), "-s", "-f", root / "setup/install.inf"});
  EXPECT_EQ(good.status, 0) << good.err;
}

TEST(VanishingCache, CacheGoneBetweenTheTwoSilentReadingsStopsTheRunBeforeAnythingIsMade) {
  ServerRoot root;
  std::string cache = root / "setup/install.inf";
  writeFile(cache, coreInstallCache(root.path()));
  // The shim removes the cache once the first reading has closed it. The
  // sanitizer runtime must then accept a library loaded before it.
  RunResult r = runProgram({root.program("coresetup"), "-s", "-f", cache},
                           {{"LD_PRELOAD", VANISH_SHIM},
                            {"VANISH_AFTER_READ", cache},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Install cache not found.\n");
  EXPECT_FALSE(fileExists(cache));
  EXPECT_FALSE(fileExists(root / "https-admserv"));
  EXPECT_FALSE(fileExists(root / "setup/setup.log"));

  // Once the cache is back, the run succeeds.
  writeFile(cache, coreInstallCache(root.path()));
  RunResult again = runProgram({root.program("coresetup"), "-s", "-f", cache});
  EXPECT_EQ(again.status, 0) << again.err;
}

// Secrets: the administrator password and the directory bind password of an
// install cache, and a token password given to startall.
class Secrets : public ::testing::Test {
 protected:
  // Paths of files under `dir` holding `text`, one per line.
  std::string filesHolding(const std::string& dir, const std::string& text) {
    return runProgram({"/bin/grep", "-rlF", "--", text, dir}).out;
  }

  ServerRoot root_;
};

TEST_F(Secrets, InstallKeepsNoClearPasswordAndNoReadableSecret) {
  const std::string adminPassword = "Adm1n-s3cret-PW";
  const std::string bindPassword = "B1nd-s3cret-PW";
  std::string cache = coreInstallCache(root_.path());
  size_t at = cache.find("AdminPassword=pw\n");
  ASSERT_NE(at, std::string::npos);
  cache.replace(at, 17, "AdminPassword=" + adminPassword + "\nUgLdapUse=Yes\nUgLdapUrl=ldap://dir.example.com:389/o=Example\n"
                        "UgLdapName=cn=Directory Manager\nUgLdapPassword=" + bindPassword + "\n");
  // The cache itself is the operator's file and lives outside the root.
  TempDir outside;
  writeFile(outside / "install.inf", cache);
  RunResult r = runProgram({root_.program("coresetup"), "-s", "-f", outside / "install.inf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(adminPassword), std::string::npos);
  EXPECT_EQ(r.err.find(bindPassword), std::string::npos);
  EXPECT_EQ(filesHolding(root_.path(), adminPassword), "");
  EXPECT_EQ(filesHolding(root_.path(), bindPassword), "");

  // admpw holds a digest; the file is 0644, but its 0700 directory keeps
  // every other account out.
  std::string admpw = readFile(root_ / "https-admserv/config/admpw");
  EXPECT_EQ(admpw.rfind("admin:", 0), 0u) << admpw;
  EXPECT_EQ(fileMode(root_ / "https-admserv/config"), 0700);
  // dbswitch.conf holds the bind password only encoded, and only for its owner.
  std::string dbswitch = readFile(root_ / "userdb/dbswitch.conf");
  EXPECT_NE(dbswitch.find("binddn"), std::string::npos) << dbswitch;
  EXPECT_EQ(fileMode(root_ / "userdb/dbswitch.conf"), 0600);

  // No file that every account may reach and read holds the digest:
  // directories others cannot enter are left out with what they hold.
  std::string digest = admpw.substr(6, admpw.find('\n') - 6);
  std::string readable = runProgram({"/bin/sh", "-c",
                                     "find \"$0\" -type d ! -perm -001 -prune -o -type f -perm -004 "
                                     "-print0 | xargs -0 -r grep -lF -- \"$1\"",
                                     root_.path(), digest}).out;
  EXPECT_EQ(readable, "");
}

TEST_F(Secrets, TokenPasswordIsNeitherOnACommandLineNorInAnEnvironment) {
  const int port = freeLoopbackPort();
  std::string cache = coreInstallCache(root_.path());
  cache.replace(cache.find("HttpPort=8080"), 13, "HttpPort=" + std::to_string(port));
  writeFile(root_ / "setup/install.inf", cache);
  RunResult setup = runProgram({root_.program("coresetup"), "-s", "-f", root_ / "setup/install.inf"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  std::string conf = root_ / "https-www/config/tessel.conf";
  std::string text = readFile(conf);
  text.replace(text.find("\nSecurity off\n"), 14, "\nSecurity on\n");
  writeFile(conf, text);
  const std::string password = "T0ken-s3cret-PW";
  TempDir outside;
  writeFile(outside / "pw.txt", password + "\n");
  ASSERT_EQ(runProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + root_ / "alias", "-f", outside / "pw.txt"}).status, 0);

  const std::string body = "a=" + password;
  writeFile(outside / "body", body);
  RunResult r = runProgram({"/bin/sh", "-c", "exec \"$0\" <\"$1\"", root_ / "bin/https/httpadmin/bin/startall",
                            outside / "body"},
                           {{"REQUEST_METHOD", "POST"}, {"TARNIC_ROOT", root_.path()},
                            {"SCRIPT_NAME", "/https-admserv/bin/startall"},
                            {"CONTENT_LENGTH", std::to_string(body.size())}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);
  std::string pid = readFile(root_ / "https-www/logs/pid");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(readFile("/proc/" + pid + "/environ").find(password), std::string::npos);
  // No process on the machine carries it in its arguments while the server runs.
  std::string cmdlines = runProgram({"/bin/sh", "-c", "cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '"}).out;
  EXPECT_EQ(cmdlines.find(password), std::string::npos);
  EXPECT_EQ(runProgram({"/bin/grep", "-rlF", "--", password, root_.path()}).out, "");
  runProgram({root_ / "https-www/stop"});
}

}  // namespace
