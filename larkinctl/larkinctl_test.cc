/*
 * Exercises larkinctl end to end. The Larkinctl fixture makes a fresh server root under a
 * temporary directory and writes instance and administration-server files the way the builder and
 * coresetup leave them. It then calls runLarkinctl with temporary files as standard input, output
 * and error, and gives back the exit status and both outputs. FakeEnv fixes which user names exist
 * and can pretend to another effective uid. Most tests are tables of rows, and those that change
 * ownership or check what an account may read must run as root.
 */
#include "larkinctl/larkinctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "builder/instance_staging.h"
#include "serverroot/history.h"
#include "larkinctl/instances.h"
#include "larkinctl/removal_archive.h"
#include "serverroot/restore_journal.h"
#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

// `text` with each "@WORD" of `words` replaced by its value.
std::string filledIn(std::string text, const std::map<std::string, std::string>& words) {
  // Words are applied in the map's key order, and each is replaced at every occurrence, searching
  // again from the start after each replacement.
  for (const auto& [word, value] : words) {
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
  }
  return text;
}

// The platform with a fixed user table.
class FakeEnv : public PosixEnv {
 public:
  // Any name in `users` exists, with a default Account; a name such as "ghost" is missing, which
  // check reports as a server user that does not exist.
  std::optional<Account> findAccount(const std::string& name) override {
    if (users.count(name) == 0) return std::nullopt;
    return Account{};
  }
  // While unset, the real effective uid is used; a row sets 1000 to act as a user other than root.
  uid_t effectiveUid() override { return uid ? *uid : PosixEnv::effectiveUid(); }

  std::set<std::string> users = {"nobody"};
  std::optional<uid_t> uid;
};

// Runs larkinctl on a temporary server root and keeps what it wrote.
class Larkinctl : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // `answer`, when given, is typed on a terminal.
  Result run(std::vector<std::string> args, std::optional<std::string> answer = std::nullopt) {
    // Without an answer, standard input is empty and not a terminal.
    return runWithInput(std::move(args), answer.value_or(""), answer.has_value());
  }
  // `input` on a standard input that is no terminal.
  Result runFed(std::vector<std::string> args, const std::string& input) {
    return runWithInput(std::move(args), input, false);
  }
  Result runWithInput(std::vector<std::string> args, const std::string& input, bool isInteractive) {
    // The three files are temporary; input is written to `in` and rewound so the command reads it
    // from the start. slurp closes out and err, and `in` is closed here.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    Ctl ctl;
    ctl.in = in;
    ctl.isInteractive = isInteractive;
    ctl.root = root_;
    ctl.env = &env_;
    ctl.out = out;
    ctl.err = err;
    Result result{runLarkinctl(ctl, args), slurp(out), slurp(err)};
    std::fclose(in);
    return result;
  }

  static std::string slurp(std::FILE* file) {
    // Flushed and rewound first: the command wrote through this same stream, whose position is at
    // the end and whose buffer may still hold bytes.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    int c;
    while ((c = std::fgetc(file)) != EOF) text += static_cast<char>(c);
    std::fclose(file);
    return text;
  }

  // Writes every file the builder makes for https-<id>, configured for
  // `port`, run by `user`, serving `docRoot`.
  void makeInstance(const std::string& id, const std::string& port, const std::string& user,
                    const std::string& docRoot) {
    const std::string dir = root_ + "/https-" + id;
    // The empty suffix makes the instance directory itself first, before the subdirectories inside
    // it.
    for (const char* sub : {"", "/config", "/conf_bk", "/logs"}) ::mkdir((dir + sub).c_str(), 0755);
    // Every file the builder makes exists, empty; the ones below then get real contents.
    for (const std::string& file : instanceFiles()) writeFile(dir + "/" + file, "");
    // The port goes in as given, so rows can write an invalid one such as "80x"; check reports a
    // docroot that does not exist.
    writeFile(dir + "/config/server.xml",
              "<?xml version=\"1.0\"?>\n<SERVER>\n  <LS id=\"ls1\" port=\"" + port +
                  "\" servername=\"h" + id + ".example\"/>\n  <VS id=\"v\">\n    <PROPERTY name=\"docroot\" value=\"" +
                  docRoot + "\"/>\n  </VS>\n</SERVER>\n");
    // The User line names the account the instance runs as, which check looks up through FakeEnv.
    writeFile(dir + "/config/tessel.conf", "Security off\nPidLog " + dir + "/logs/pid\nUser " + user +
                                               "\nServerName h" + id + ".example\n");
    writeFile(dir + "/config/obj.conf", "<Object name=\"default\">\nService fn=send-file\n</Object>\n");
    writeFile(dir + "/conf_bk/backups.conf", "backups.conf:Version 3.0\n\n");
  }

  // The administration server as coresetup leaves it: config/ (0700) given
  // to nobody, with root's admpw (0644) in it, beside setup/.
  void makeAdminServer(const std::string& admpw) {
    // The chown below needs root; the tests using this helper assert an effective uid of 0 first.
    for (const char* sub : {"/setup", "/https-admserv"}) ::mkdir((root_ + sub).c_str(), 0755);
    ::mkdir(configDir().c_str(), 0700);
    writeFile(admpwPath(), admpw);
    ::chmod(admpwPath().c_str(), 0644);
    ASSERT_EQ(::chown(configDir().c_str(), nobody(), nobodyGroup()), 0);
  }
  std::string configDir() const { return root_ + "/https-admserv/config"; }
  std::string admpwPath() const { return root_ + "/https-admserv/config/admpw"; }
  std::string consolePath() const { return root_ + "/setup/console/admpw"; }
  // Both helpers expect the system to have a "nobody" account.
  static uid_t nobody() { return ::getpwnam("nobody")->pw_uid; }
  static gid_t nobodyGroup() { return ::getpwnam("nobody")->pw_gid; }

  // Points at a fresh server root below dir_: its bin/https and setup
  // directories, no instance.
  void useRoot(const std::string& name) {
    // Each call starts a separate root, so the rows of a table share no files, and root_ then
    // points there for run and for every helper. A directory with bin/https and setup passes as a
    // server root.
    root_ = dir_ / name;
    for (const char* sub : {"", "/bin", "/bin/https", "/setup"})
      ASSERT_EQ(::mkdir((root_ + sub).c_str(), 0755), 0);
  }
  void SetUp() override { useRoot("root"); }

  TempDir dir_;
  std::string root_;
  FakeEnv env_;
};

TEST(LarkinctlRoot, ComesFromTheProgramsOwnPlace) {
  struct {
    std::string program;
    std::string root;
  } rows[] = {
      {"/srv/larkin/bin/https/bin/larkinctl", "/srv/larkin"},
      {"/bin/https/bin/larkinctl", "/"},
      {"/usr/local/bin/larkinctl", ""},
      {"larkinctl", ""},
  };
  // A program whose directory does not end in /bin/https/bin/, or that has no directory at all,
  // gives no root.
  for (const auto& row : rows) EXPECT_EQ(rootOfProgram(row.program), row.root) << row.program;
}

TEST(LarkinctlIds, NameOnlyDirectoriesOfTheRoot) {
  struct {
    std::string name;
    std::string id;
    bool isValid;
  } rows[] = {
      {"www", "https-www", true},       {"https-www", "https-www", true},
      {"../etc", "https-../etc", false}, {"..", "https-..", false},
      {"https-", "https-", false},       {"a/b", "https-a/b", false},
  };
  // instanceId adds "https-" unless the name has it already; names with "..", with a slash or with
  // nothing after the prefix are not instance names.
  for (const auto& row : rows) {
    EXPECT_EQ(instanceId(row.name), row.id) << row.name;
    EXPECT_EQ(isInstanceName(instanceId(row.name)), row.isValid) << row.name;
  }
}

TEST_F(Larkinctl, AnswersHelpVersionAndUsageErrors) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string err;
  } rows[] = {
      {{"--help"}, 0, "usage: larkinctl [--root DIR] COMMAND [ARGS]\n", ""},
      {{"--version"}, 0, "larkinctl (Larkin web server) ", ""},
      {{"check", "--help"}, 0, "usage: larkinctl check [--json] [ID...]\n\n", ""},
      {{"remove", "-h"}, 0, "usage: larkinctl remove", ""},
      {{}, 2, "", "larkinctl: no command given\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"frob"}, 2, "", "larkinctl: unknown command frob\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"--frob", "list"}, 2, "", "larkinctl: unknown option --frob\nusage: larkinctl [--root DIR] COMMAND [ARGS]\n"},
      {{"list", "--frob"}, 2, "", "larkinctl: unknown option --frob\nusage: larkinctl list [--json]\n"},
      {{"remove"}, 2, "", "larkinctl: remove takes one instance\nusage: larkinctl remove [--yes] [--no-archive] ID\n"},
      {{"admin-password", "s3cret"}, 2, "",
       "larkinctl: admin-password takes no argument; the password is read from the terminal or "
       "standard input\nusage: larkinctl admin-password\n"},
      {{"--root", root_ + "/none", "list"}, 1, "", "larkinctl: no server root at " + root_ + "/none: No such file or directory\n"},
  };
  // Standard output is compared only by its start, since help texts run long; standard error must
  // match in full. Status 2 marks misuse and 1 a failure such as a missing root.
  for (const auto& row : rows) {
    Result r = run(row.args);
    // The first argument labels a failing row, and "(none)" labels the empty command line.
    std::string line = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(r.status, row.status) << line;
    EXPECT_EQ(r.out.substr(0, row.outStart.size()), row.outStart) << line;
    EXPECT_EQ(r.err, row.err) << line;
  }
}

// A directory that is not a server root would otherwise list as a root
// without instances.
TEST_F(Larkinctl, EveryCommandRefusesADirectoryThatIsNotAServerRoot) {
  // plain has setup/ but no bin/https/, so every command, whatever its arguments, stops in
  // runLarkinctl before it runs, with status 1 and nothing on standard output.
  const std::string plain = dir_ / "plain";
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((plain + "/setup").c_str(), 0755), 0);
  const std::string err = "larkinctl: no server root at " + plain + ": no bin/https directory\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"list"}, {"status"}, {"check"}, {"backups", "www", "list"}, {"remove", "--yes", "www"},
           {"admin-password"}}) {
    SCOPED_TRACE(args[0]);
    // Inserted before the command, since --root is read only there.
    args.insert(args.begin(), {"--root", plain});
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
}

// Under --json a program reading standard output gets a document for every
// failure; standard error and the exit status stay as without it.
TEST_F(Larkinctl, ErrorsUnderJsonAreAlsoAJsonDocument) {
  // plain is left empty, so its message names both missing directories.
  const std::string plain = dir_ / "plain";
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {{"--root", plain, "list", "--json"}, 1,
       "no server root at " + plain + ": no bin/https directory and no setup directory"},
      {{"status", "--json", "nosuch"}, 1, "no instance https-nosuch in " + root_},
      {{"check", "--json", "--frob"}, 2, "unknown option --frob"},
      {{"backups", "www", "snapshot", "--json"}, 2, "--json is for list"},
      {{"remove", "--json", "www"}, 2, "unknown option --json"},
      {{"frob", "--json"}, 2, "unknown command frob"},
  };
  // remove takes no --json, yet its usage error is a document too, because --json is looked for
  // among all the arguments.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    Result r = run(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "{\"error\":\"" + row.message + "\"}\n");
    // Only the start is compared, since a usage error goes on with a usage line.
    EXPECT_TRUE(r.err.starts_with("larkinctl: " + row.message + "\n")) << r.err;
    std::vector<std::string> withoutJson = row.args;
    std::erase(withoutJson, "--json");
    // A row whose message is about --json cannot be run without it.
    if (row.message.find("--json") != std::string::npos) continue;
    Result plainRun = run(withoutJson);
    EXPECT_EQ(plainRun.status, r.status);
    EXPECT_EQ(plainRun.err, r.err);
    EXPECT_EQ(plainRun.out, "");
  }
}

TEST_F(Larkinctl, EveryCommandHasItsHelpAndItsUsageLine) {
  for (const char* command : {"list", "status", "check", "backups", "remove", "admin-password"}) {
    Result r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    std::string usage = "usage: larkinctl " + std::string(command);
    EXPECT_EQ(r.out.substr(0, usage.size()), usage) << command;
    // The character after "usage: larkinctl NAME" must be a space or a line feed, so a longer
    // command name cannot pass.
    EXPECT_NE(std::string(" \n").find(r.out[usage.size()]), std::string::npos) << command;
    // The text after the usage, and the overview lists the usage too.
    size_t blank = r.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << command;
    EXPECT_GT(r.out.size(), blank + 2) << command;
    Result overview = run({"--help"});
    // substr(7, blank - 7) drops "usage: " (7 characters) and keeps the usage line, such as
    // "larkinctl check [--json] [ID...]", which the overview must hold on a line of its own,
    // indented by two spaces.
    EXPECT_NE(overview.out.find("\n  " + r.out.substr(7, blank - 7) + "\n"), std::string::npos) << command;
  }
}

TEST_F(Larkinctl, ListsInstancesAsJson) {
  // Instance b lacks config/obj.conf, so it lists as not whole with that problem, while the whole
  // instance a has "problem":null.
  makeInstance("a", "8080", "nobody", root_);
  makeInstance("b", "8081", "nobody", root_);
  ::remove((root_ + "/https-b/config/obj.conf").c_str());
  Result r = run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& root = root_;
  EXPECT_EQ(r.out,
            "{\"root\":\"" + root + "\",\"instances\":[" +
                "{\"id\":\"https-a\",\"server_name\":\"ha.example\",\"port\":8080,\"user\":\"nobody\","
                "\"docroot\":\"" + root + "\",\"security\":false,\"running\":false,\"whole\":true,"
                "\"problem\":null},"
                "{\"id\":\"https-b\",\"server_name\":\"hb.example\",\"port\":8081,\"user\":\"nobody\","
                "\"docroot\":\"" + root + "\",\"security\":false,\"running\":false,\"whole\":false,"
                "\"problem\":\"config/obj.conf is missing\"}]}\n");
}

TEST_F(Larkinctl, StatusOfAStoppedInstanceIsThree) {
  makeInstance("a", "8080", "nobody", root_);
  writeFile(root_ + "/https-a/logs/errors", "one\ntwo\n");
  Result r = run({"status", "a"});
  // A stopped instance gives status 3 and shows its error log's lines indented by four spaces; an
  // unknown instance gives 1.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("https-a: not running; port 8080"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    one\n    two\n"), std::string::npos) << r.out;
  EXPECT_EQ(run({"status", "nosuch"}).status, 1);
}

TEST_F(Larkinctl, CheckReportsEachBrokenConfiguration) {
  struct {
    std::string port;
    std::string user;
    std::string docRoot;
    std::string removed;
    std::string problems;
  } rows[] = {
      {"8080", "nobody", "", "", ""},
      {"80x", "nobody", "", "", "https-a: config/server.xml: port [80x] of the LS element is not a number from 1 to 65535\n"},
      {"8080", "nobody", "", "config/obj.conf", "https-a: config/obj.conf: missing\n"},
      {"9090", "nobody", "", "", "https-a: config/server.xml: port 9090 is also configured by https-b\n"},
      {"8080", "ghost", "", "", "https-a: config/tessel.conf: server user ghost does not exist\n"},
      {"8080", "nobody", "/nonexistent/docs", "",
       "https-a: config/server.xml: document root /nonexistent/docs does not exist\n"},
      {"@BUSY", "nobody", "", "", "https-a: config/server.xml: port @BUSY is taken by process @PID (unit_tests)\n"},
  };
  // A port this process listens on: its holder is plain to see in /proc.
  FileDescriptor busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system choose a free port, which getsockname reads back for @BUSY; @PID is
  // this process, which the expected message names as its holder.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy.get(), 1), 0);
  ASSERT_EQ(::getsockname(busy.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::map<std::string, std::string> words = {{"@BUSY", std::to_string(ntohs(address.sin_port))},
                                                    {"@PID", std::to_string(::getpid())}};
  int n = 0;
  for (auto& row : rows) {
    row.port = filledIn(row.port, words);
    row.problems = filledIn(row.problems, words);
    // Each row gets its own root with a second instance b on port 9090, which makes a's port a
    // duplicate in the row that also uses 9090.
    useRoot("row" + std::to_string(n++));
    // An empty docRoot means the server root, which exists.
    makeInstance("a", row.port, row.user, row.docRoot.empty() ? root_ : row.docRoot);
    makeInstance("b", "9090", "nobody", root_);
    if (!row.removed.empty()) ::remove((root_ + "/https-a/" + row.removed).c_str());
    Result r = run({"check", "a"});
    EXPECT_EQ(r.out, row.problems) << row.port << " " << row.user << " " << row.removed;
    // Any problem makes check exit 1; a clean instance prints nothing and exits 0.
    EXPECT_EQ(r.status, row.problems.empty() ? 0 : 1) << r.err;
  }
}

TEST_F(Larkinctl, RemoveAsksOnATerminalAndRefusesTheAdministrationServer) {
  makeInstance("a", "8080", "nobody", root_);
  ::mkdir((root_ + "/https-admserv").c_str(), 0755);
  // The administration server is refused even with --yes.
  Result admin = run({"remove", "--yes", "admserv"});
  EXPECT_EQ(admin.status, 1);
  EXPECT_EQ(admin.err, "larkinctl: https-admserv is the administration server; it is not removed\n");

  struct {
    std::string answer;
    int status;
    bool isRemoved;
  } rows[] = {{"\n", 1, false}, {"no\n", 1, false}, {"", 1, false}, {"y\n", 0, true}};
  // Only "y" removes: an empty line, "no" and end of input ("") all decline with status 1. The
  // prompt goes to standard error, and the list of what would go goes to standard output.
  for (const auto& row : rows) {
    Result r = run({"remove", "--no-archive", "a"}, row.answer);
    EXPECT_EQ(r.status, row.status) << row.answer;
    EXPECT_TRUE(r.err.starts_with("Remove https-a? [y/N] ")) << r.err;
    EXPECT_EQ(r.out.starts_with("https-a: removes\n  " + root_ + "/https-a\n"), true) << r.out;
    EXPECT_EQ(!fileExists(root_ + "/https-a"), row.isRemoved) << row.answer;
  }
  // --no-archive makes no archive, so setup/removed is never created.
  EXPECT_FALSE(fileExists(root_ + "/setup/removed"));
}

// The names in a directory of the root, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  // EXPECT rather than ASSERT, so a failure is recorded and the test goes on.
  TreeDir tree;
  std::vector<std::string> names;
  EXPECT_TRUE(TreeDir::open(dir, &tree).ok()) << dir;
  EXPECT_TRUE(tree.list("", &names).ok()) << dir;
  return names;
}

TEST_F(Larkinctl, RemoveTakesTheInstanceWithItsAclFilesAndKeepsItsConfiguration) {
  makeInstance("a", "8080", "nobody", root_);
  makeInstance("b", "8081", "nobody", root_);
  for (const char* dir : {"/setup", "/httpacl"}) ::mkdir((root_ + dir).c_str(), 0755);
  for (const char* acl : {"generated.https-a.acl", "genwork.https-a.acl", "generated.https-b.acl"})
    writeFile(root_ + "/httpacl/" + acl, "acl\n");

  // With --yes the instance is archived first; the one archive in setup/removed is named from the
  // instance id and ends in "Z.tar".
  Result r = run({"remove", "--yes", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> archives = namesIn(root_ + "/setup/removed");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].starts_with("https-a-") && archives[0].ends_with("Z.tar")) << archives[0];
  EXPECT_EQ(r.out, "https-a: removes\n  " + root_ + "/https-a\n  " + root_ +
                       "/httpacl/generated.https-a.acl\n  " + root_ +
                       "/httpacl/genwork.https-a.acl\nhttps-a: removed\nhttps-a: configuration kept in " +
                       root_ + "/setup/removed/" + archives[0] + "\n");
  // Only a's ACL files went with it; b and its ACL file stay.
  EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"bin", "httpacl", "https-b", "setup"}));
  EXPECT_EQ(namesIn(root_ + "/httpacl"), std::vector<std::string>{"generated.https-b.acl"});
}

// Archiving fails before anything is removed: no tar to run.
TEST_F(Larkinctl, RemoveThatCannotArchiveLeavesTheInstanceWhole) {
  makeInstance("a", "8080", "nobody", root_);
  ::mkdir((root_ + "/setup").c_str(), 0755);
  // A snapshot of the whole root before the run, compared with one after it.
  const std::string before = treeSnapshot(root_);
  // PATH names a directory with no programs, so tar cannot be started; the message reports exit
  // status 127 and says that nothing was removed.
  ScopedEnv path("PATH", dir_ / "no-programs");
  Result r = run({"remove", "--yes", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot run tar: No such file or directory\nlarkinctl: tar could not archive " +
                       root_ + "/https-a (exit status 127); nothing removed\n");
  EXPECT_EQ(treeSnapshot(root_), before);
}

// What a killed removal leaves (its moved tree, an ACL file, an unfinished
// archive) goes with the next removal of the identifier, which says so.
TEST_F(Larkinctl, RemoveFinishesWhatAnInterruptedRemovalLeft) {
  // Three cases: leftovers alone, leftovers beside a live instance, and neither. In every case the
  // root ends with only bin, httpacl and setup, and with httpacl and setup/removed empty.
  const struct {
    std::string name;
    bool hasLeftovers;
    bool hasInstance;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"leftovers", true, false, 0, "@NOTES", ""},
      // The ACL file may be the instance's own: the removal proper takes it.
      {"leftovers and instance", true, true, 0,
       "@NOTEShttps-a: removes\n  @ROOT/https-a\n  @ROOT/httpacl/genwork.https-a.acl\n"
       "https-a: removed\n",
       ""},
      {"nothing", false, false, 1, "", "larkinctl: no instance https-a in @ROOT\n"},
  };
  for (const auto& row : rows) {
    useRoot(row.name);
    for (const char* dir : {"/setup", "/setup/removed", "/httpacl"}) {
      ::mkdir((root_ + dir).c_str(), 0755);
    }
    if (row.hasInstance) makeInstance("a", "8080", "nobody", root_);
    // The leftovers are made under the names that removalDirName and unfinishedArchiveName give,
    // with 99999 as their second argument.
    const std::string tree = root_ + "/" + removalDirName("https-a", 99999);
    const std::string archive = root_ + "/setup/removed/" + unfinishedArchiveName("https-a", 99999);
    if (row.hasLeftovers) {
      ::mkdir(tree.c_str(), 0755);
      ::mkdir((tree + "/config").c_str(), 0700);
      writeFile(tree + "/config/obj.conf", "x");
      writeFile(root_ + "/httpacl/genwork.https-a.acl", "acl\n");
      writeFile(archive, "part");
    }
    // The notes come from the same functions the removal uses, so their wording is not repeated
    // here; @NOTES sorts before @ROOT and is filled in first.
    const std::map<std::string, std::string> words = {
        {"@NOTES", removedLeftoverNote(tree) + "\n" + unfinishedArchiveNote(archive, "https-a") + "\n"},
        {"@ROOT", root_}};
    Result r = run({"remove", "--yes", "--no-archive", "a"});
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.out, filledIn(row.out, words)) << row.name;
    EXPECT_EQ(r.err, filledIn(row.err, words)) << row.name;
    EXPECT_EQ(namesIn(root_), (std::vector<std::string>{"bin", "httpacl", "setup"})) << row.name;
    EXPECT_EQ(namesIn(root_ + "/httpacl"), std::vector<std::string>{}) << row.name;
    EXPECT_EQ(namesIn(root_ + "/setup/removed"), std::vector<std::string>{}) << row.name;
  }
}

TEST_F(Larkinctl, CheckFindsAServerXmlThatIsNotWellFormed) {
  makeInstance("a", "8080", "nobody", root_);
  const std::string path = root_ + "/https-a/config/server.xml";
  std::string xml = readFile(path);
  // Erasing the 8 characters of "  </VS>\n" leaves <VS> unclosed, and check passes on the parser's
  // message with its line numbers.
  writeFile(path, xml.erase(xml.find("  </VS>\n"), 8));
  Result r = run({"check", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "https-a: config/server.xml: line 6: parser error : Opening and ending tag mismatch: VS "
            "line 4 and SERVER\n");
}

// Gives an instance's config/, conf_bk/ and logs/ to nobody, as the builder
// gives them to the server account.
void handToNobody(const std::string& instance) {
  // Gives these to nobody so that check and status, which read as the account, see only what
  // nobody may.
  const struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  for (const char* dir : {"/config", "/conf_bk", "/logs"})
    ASSERT_EQ(::chown((instance + dir).c_str(), pw->pw_uid, pw->pw_gid), 0) << dir;
}

// Status's report without the word on the port ("listening", "not
// listening"), which another program on the host may change.
std::string withoutListening(std::string out) {
  // Only the first line changes. " not listening" is looked for first because " listening" also
  // matches inside it; for example, "https-a: not running; port 8080 not listening\n" becomes
  // "https-a: not running; port 8080 \n", which keeps the space.
  size_t end = out.find('\n');
  size_t word = out.rfind(" not listening", end);
  if (word == std::string::npos) word = out.rfind(" listening", end);
  if (out.starts_with("https-a: not running") && word != std::string::npos)
    out.erase(word + 1, end - word - 1);
  return out;
}

// What the account may plant at a file of its own tree.
enum class Plant { kLinkToDecoy, kFifo, kHugeSparseFile, kRootOnlyFile };

TEST_F(Larkinctl, CheckAndStatusReadAsTheAccountAndSayWhatTheyRefused) {
  // Root is needed to give the instance to nobody and to make files that only root can read.
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // The decoy is root's, mode 0600; its bytes must never show in any output.
  const std::string decoy = dir_ / "decoy";
  writeFile(decoy, "decoy bytes\n");
  ASSERT_EQ(::chmod(decoy.c_str(), 0600), 0);
  const int port = freeLoopbackPort();
  // The first line of status, up to whether another process took the port.
  const std::string stopped = "https-a: not running; port " + std::to_string(port) + " \n";
  struct Row {
    std::string file;
    Plant plant;
    std::string command;
    std::string out;  // @ stands for the instance's directory
  } rows[] = {
      {"config/server.xml", Plant::kLinkToDecoy, "check",
       "https-a: config/server.xml: not a regular file\n"
       "https-a: config/server.xml: cannot open @/config/server.xml: a symbolic link is on the way; "
       "links are not followed here\n"},
      {"config/server.xml", Plant::kFifo, "check",
       "https-a: config/server.xml: not a regular file\n"
       "https-a: config/server.xml: @/config/server.xml is a FIFO, not a regular file; not used\n"},
      {"config/server.xml", Plant::kHugeSparseFile, "check",
       "https-a: config/server.xml: @/config/server.xml is larger than 16777216 bytes; not read\n"},
      // Root could read it; the account cannot, and neither does check.
      {"config/obj.conf", Plant::kRootOnlyFile, "check",
       "https-a: config/obj.conf: cannot open @/config/obj.conf: Permission denied\n"},
      {"logs/errors", Plant::kLinkToDecoy, "status",
       stopped + "  logs/errors: cannot open @/logs/errors: a symbolic link is on the way; links are "
                 "not followed here\n"},
      {"logs/errors", Plant::kFifo, "status",
       stopped + "  logs/errors: @/logs/errors is a FIFO, not a regular file; not used\n"},
      {"logs/errors", Plant::kHugeSparseFile, "status",
       stopped + "  logs/errors: only the last 65536 of its 1099511627776 bytes were read; earlier "
                 "lines are not shown\n"},
      {"logs/errors", Plant::kRootOnlyFile, "status",
       stopped + "  logs/errors: cannot open @/logs/errors: Permission denied\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " " + std::to_string(static_cast<int>(row.plant)));
    useRoot("plant" + std::to_string(n++));
    makeInstance("a", std::to_string(port), "nobody", root_);
    const std::string instance = root_ + "/https-a";
    handToNobody(instance);
    // The file makeInstance wrote here is unlinked first, since symlink and mkfifo fail on a path
    // that exists.
    const std::string path = instance + "/" + row.file;
    ::unlink(path.c_str());
    switch (row.plant) {
      case Plant::kLinkToDecoy:
        ASSERT_EQ(::symlink(decoy.c_str(), path.c_str()), 0);
        break;
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case Plant::kHugeSparseFile:
        writeFile(path, "");
        // 1 << 40 is 1099511627776 bytes in a sparse file that takes almost no disk; check refuses
        // it as larger than 16777216 bytes, and status reads only its last 65536.
        ASSERT_EQ(::truncate(path.c_str(), 1LL << 40), 0);
        break;
      case Plant::kRootOnlyFile:
        // Written by this root process and made 0600, so root may read it but nobody may not.
        writeFile(path, "decoy bytes\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        break;
    }
    Result r = run({row.command, "a"});
    std::string expected = row.out;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, instance);
    EXPECT_EQ(withoutListening(r.out), expected);
    // check exits 1 for its problems; status exits 3 because the instance is stopped.
    EXPECT_EQ(r.status, row.command == "check" ? 1 : 3) << r.err;
    // Neither output holds the decoy's bytes, whatever was planted.
    EXPECT_EQ((r.out + r.err).find("decoy bytes"), std::string::npos);
  }
}

TEST_F(Larkinctl, StatusShowsTheTrueEndOfALongLogAndEscapesControlCharacters) {
  const int port = freeLoopbackPort();
  makeInstance("a", std::to_string(port), "nobody", root_);
  const std::string log = root_ + "/https-a/logs/errors";
  std::string many;
  // 20000 lines fill the log, and status shows the last ten.
  for (int i = 1; i <= 20000; ++i) many += "line " + std::to_string(i) + "\n";
  // A line longer than the tail that status reads. The file is 6 bytes of "first\n", this line
  // with its line feed, and 5 bytes of "last\n", so longLine.size() + 12 in all. The tail begins
  // inside the long line, which is dropped with everything before it, leaving only "last".
  const std::string longLine(kErrorLogTailBytes + 10, 'x');
  struct Row {
    std::string log;
    std::string shown;  // after the first line
  } rows[] = {
      {many, "  last lines of logs/errors:\n    line 19991\n    line 19992\n    line 19993\n"
             "    line 19994\n    line 19995\n    line 19996\n    line 19997\n    line 19998\n"
             "    line 19999\n    line 20000\n"},
      {"first\n" + longLine + "\nlast\n",
       "  last lines of logs/errors:\n    last\n  logs/errors: only the last 65536 of its " +
           std::to_string(longLine.size() + 12) + " bytes were read; earlier lines are not shown\n"},
      {"\x1b]0;owned\x07\tred\n", "  last lines of logs/errors:\n    \\x1b]0;owned\\x07\tred\n"},
      {"", ""},
  };
  for (const Row& row : rows) {
    // The same log is rewritten for each row. In the third row the bytes 0x1b and 0x07 come out as
    // \x1b and \x07 while the tab is kept, and an empty log shows nothing after the first line.
    writeFile(log, row.log);
    Result r = run({"status", "a"});
    EXPECT_EQ(withoutListening(r.out),
              "https-a: not running; port " + std::to_string(port) + " \n" + row.shown)
        << row.log.substr(0, 20);
  }
  ::unlink(log.c_str());
  // With the log removed, the JSON status gives the stopped instance a null pid and an empty
  // errors list.
  std::string json = run({"status", "--json"}).out;
  EXPECT_TRUE(json.starts_with("[{\"id\":\"https-a\",\"running\":false,\"pid\":null,\"port\":" +
                               std::to_string(port) + ",\"listening\":"))
      << json;
  EXPECT_TRUE(json.ends_with(",\"errors\":[]}]\n")) << json;
}

// The admpw line of "admin" (and "boss") with the password "secret".
const char kSecretLine[] = "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";
// The same digest as kSecretLine under another name.
const char kBossSecretLine[] = "boss:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";

TEST_F(Larkinctl, AdminPasswordFromStandardInputChangesBothFiles) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // admpw starts with an old line for admin, and the new line keeps that name.
  makeAdminServer("admin:{SHA}old");
  Result r = runFed({"admin-password"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Changed the password of the administrator admin in " + consolePath() + " and " +
                       admpwPath() + ".\n");
  // Root's copy in setup/console is created with mode 0600 and owned by root, in a directory made
  // 0700.
  EXPECT_EQ(fileState(consolePath()), "600 0:0 [" + std::string(kSecretLine) + "]");
  EXPECT_EQ(fileMode(root_ + "/setup/console"), 0700);
  // Written as the account: root would have kept root's owner.
  EXPECT_EQ(fileState(admpwPath()), "644 " + std::to_string(nobody()) + ":" +
                                        std::to_string(nobodyGroup()) + " [" + kSecretLine + "]");
}

TEST_F(Larkinctl, AdminPasswordWritesTheServersFileAsTheAccountOwningIt) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  makeAdminServer("admin:{SHA}old");
  // The account replaced its admpw by a link to a file of root's.
  const std::string decoy = dir_ / "decoy";
  writeFile(decoy, "root's own\n");
  ::chmod(decoy.c_str(), 0600);
  ::remove(admpwPath().c_str());
  // The link points at a file only root may read; the decoy must stay as it was.
  ASSERT_EQ(::symlink(decoy.c_str(), admpwPath().c_str()), 0);
  ASSERT_EQ(::mkdir((root_ + "/setup/console").c_str(), 0700), 0);
  writeFile(consolePath(), "boss:{SHA}old");

  // Root's copy, which decides who gets in, is written first.
  Result r = runFed({"admin-password"}, "secret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "larkinctl: " + admpwPath() +
                       " is a symbolic link, not a regular file; not used; the console host "
                       "already takes the new password from " + consolePath() + "\n");
  EXPECT_EQ(fileState(decoy), "600 0:0 [root's own\n]");
  // The console file's administrator was "boss", so the new line is the boss line.
  EXPECT_EQ(readFile(consolePath()), kBossSecretLine);

  // Root could write into a directory its owner has closed; the account
  // cannot, so neither does larkinctl.
  ::remove(admpwPath().c_str());
  // With config/ at 0500 and admpw gone, nobody cannot create the file, while the console file
  // still gets "other".
  ASSERT_EQ(::chmod(configDir().c_str(), 0500), 0);
  r = runFed({"admin-password"}, "other\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "larkinctl: cannot write " + admpwPath() +
                       ": Permission denied; the console host already takes the new password "
                       "from " + consolePath() + "\n");
  EXPECT_FALSE(fileExists(admpwPath()));
  // It now holds the line for "other", no longer the line for "secret".
  EXPECT_NE(readFile(consolePath()), kBossSecretLine);

  ASSERT_EQ(::chmod(configDir().c_str(), 0700), 0);
  r = runFed({"admin-password"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The account makes admpw anew, 0600 and owned by nobody, whereas in the first test the existing
  // 0644 file kept its mode.
  EXPECT_EQ(fileState(admpwPath()), "600 " + std::to_string(nobody()) + ":" +
                                        std::to_string(nobodyGroup()) + " [" + kBossSecretLine + "]");
  EXPECT_EQ(readFile(consolePath()), kBossSecretLine);
}

TEST_F(Larkinctl, AdminPasswordKeepsTheAdministratorsName) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  struct Row {
    std::optional<std::string> console;
    std::string admpw;
    std::string line;  // both files afterwards, or the error
  } rows[] = {
      {kBossSecretLine, "admin:{SHA}x", kBossSecretLine},
      {std::nullopt, "admin:{SHA}x", kSecretLine},
      {"", "admin:{SHA}x", kSecretLine},
      {std::nullopt, "",
       "larkinctl: no administrator is recorded in @/setup/console/admpw or "
       "@/https-admserv/config/admpw; run coresetup first\n"},
      {"admin", "admin:{SHA}x",
       "larkinctl: @/setup/console/admpw holds no administrator name (NAME:{SHA}DIGEST)\n"},
  };
  // The console's name wins over admpw's; with no console file or an empty one, the name comes
  // from admpw. With neither, or with a console line that is only a name, the command fails.
  int n = 0;
  for (const Row& row : rows) {
    useRoot("name" + std::to_string(n++));
    makeAdminServer(row.admpw);
    if (row.console) {
      ::mkdir((root_ + "/setup/console").c_str(), 0700);
      writeFile(consolePath(), *row.console);
    }
    Result r = runFed({"admin-password"}, "secret\n");
    std::string expected = row.line;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, root_);
    // On success both files must hold the same line; otherwise the row's line is the expected
    // standard error.
    if (r.status == 0) {
      EXPECT_EQ(readFile(consolePath()), expected) << root_;
      EXPECT_EQ(readFile(admpwPath()), expected) << root_;
    } else {
      EXPECT_EQ(r.err, expected);
    }
  }
}

TEST_F(Larkinctl, AdminPasswordRefusalsChangeNothing) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string input;
    std::string err;  // "@" stands for the server root
  } rows[] = {
      {"empty password", [] {}, "\n",
       "larkinctl: the administrator password is empty; nothing was changed\n"},
      {"no input", [] {}, "",
       "larkinctl: no password on standard input; nothing was changed\n"},
      {"not root", [this] { env_.uid = 1000; }, "secret\n",
       "larkinctl: admin-password must be run as root: it writes root's copy of the password, "
       "@/setup/console/admpw\n"},
      {"no administration server",
       [this] { std::filesystem::remove_all(root_ + "/https-admserv"); }, "secret\n",
       "larkinctl: cannot open @/https-admserv/config: No such file or directory; run coresetup "
       "first\n"},
      {"config replaced by a link",
       [this] {
         std::filesystem::rename(configDir(), root_ + "/elsewhere");
         std::filesystem::create_directory_symlink(root_ + "/elsewhere", configDir());
       },
       "secret\n",
       "larkinctl: @/https-admserv/config is a symbolic link, not a directory; not used\n"},
      {"setup writable by its group",
       [this] { ::chmod((root_ + "/setup").c_str(), 0775); }, "secret\n",
       "larkinctl: Cannot write to @/setup/console/admpw (@/setup is writable by group or "
       "others); nothing was changed\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    useRoot("refused" + std::to_string(n++));
    makeAdminServer("admin:{SHA}old");
    // env_ is shared by all rows, so the uid that the "not root" row sets is cleared for each row.
    env_.uid.reset();
    // arrange runs after the root is built, and the lambdas read root_ and configDir() only when
    // called, so they act on this row's root.
    row.arrange();
    // Every refusal must leave the root exactly as it was and write nothing to standard output.
    const std::string before = treeSnapshot(root_);
    Result r = runFed({"admin-password"}, row.input);
    std::string expected = row.err;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(treeSnapshot(root_), before);
  }
}

// A journal left behind is finished before anything else; the command line
// prints the history's note before its own report.
TEST_F(Larkinctl, BackupsPrintsTheNoteOfAnInterruptedRestoreFirst) {
  makeInstance("www", "8080", "nobody", "/srv/docs");
  // The first snapshot is tag 1.
  ASSERT_EQ(run({"backups", "www", "snapshot"}).out, "https-www: tag 1 made\n");
  // A journal left behind for tag 1, holding contents for config/obj.conf.
  RestoreJournal journal{{1, 1}, {{{"https-www/config/obj.conf"}, "# again from the journal\n"}}};
  writeFile(root_ + "/https-www/conf_bk/restore.journal", restoreJournalText(journal));
  const std::string note = "https-www: finished an interrupted restore of tag 1; the files before it are tag 1";
  // This snapshot first finishes the journal, reporting that on standard error, and then makes tag
  // 2.
  Result r = run({"backups", "www", "snapshot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "larkinctl: " + note + "\n");
  EXPECT_EQ(r.out, "https-www: tag 2 made\n");
}

}  // namespace
