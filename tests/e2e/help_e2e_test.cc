/*
 * Tests that coresetup, install and larkinctl answer help and version requests, that their help
 * text is the literal text of their manual pages, that each page cites the others, and what the
 * bash completion script offers. pageBlocks pulls the no-fill blocks of a page so help output can
 * be compared with the page byte for byte. entries takes sorted listings of a directory before and
 * after the runs, to prove that answering wrote nothing. Each fixture owns its own ServerRoot, and
 * Completion adds a small fake tree for the script to look at.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

// The literal text of the no-fill blocks of a manual page, one per section
// in order, with roff's escapes turned back into the characters they stand
// for: what a reader of the page sees, without the layout.
std::vector<std::string> pageBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  // Each search starts where the last block ended. A ".nf" with no ".fi" after it ends the scan,
  // and that last block is dropped.
  while ((pos = page.find(".nf\n", pos)) != std::string::npos) {
    size_t end = page.find(".fi\n", pos);
    if (end == std::string::npos) break;
    std::string text;
    // The block starts past the four characters of ".nf\n".
    for (size_t i = pos + 4; i < end; ++i) {
      if (page[i] != '\\') {
        text += page[i];
        continue;
      }
      // The backslash is skipped and the escape is read from the next character. Any letter not
      // handled below is dropped along with its backslash.
      char next = page[++i];
      if (next == '-') text += '-';
      if (next == 'e') text += '\\';
      if (next == '(') {
        std::string name = page.substr(i + 1, 2);
        // For example, "don\(aqt" gives "don't", "\-f" gives "-f" and "\e" gives a single
        // backslash. An unknown two-letter name becomes "?". The index moves past the name so the
        // loop resumes after it.
        text += name == "aq" ? "'" : name == "ga" ? "`" : "?";
        i += 2;
      }
      // "\&" stands for nothing.
    }
    blocks.push_back(text);
    // The next search begins at this ".fi\n", which cannot match ".nf\n", so the same block is
    // never read twice.
    pos = end;
  }
  return blocks;
}

// Names in a directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  // A directory that fails to open is recorded as a test failure. The empty list returned then
  // makes the caller's before-and-after comparison still run.
  EXPECT_NE(stream, nullptr) << dir;
  if (stream == nullptr) return names;
  while (const struct dirent* entry = ::readdir(stream)) names.push_back(entry->d_name);
  ::closedir(stream);
  // Sorted because readdir order is not fixed, and the lists are compared whole. "." and ".." are
  // included on both sides.
  std::sort(names.begin(), names.end());
  return names;
}

class ProgramHelp : public ::testing::Test {
 protected:
  std::string page(const std::string& program) const {
    return readFile(root_ / ("man/man1/" + program + ".1"));
  }
  std::string install() const { return root_ / "bin/https/httpadmin/bin/install"; }

  ServerRoot root_;
};

TEST_F(ProgramHelp, HelpAndVersionAnswerBeforeAnythingIsReadOrWritten) {
  // at(0) throws if the page has no no-fill block, which fails the test.
  std::string coresetupHelp = pageBlocks(page("coresetup")).at(0);
  std::string installHelp = pageBlocks(page("install")).at(0);
  // These are asserted so that the rows below compare against real usage text, not against an
  // empty block.
  ASSERT_EQ(coresetupHelp.rfind("usage: coresetup -f CACHE", 0), 0u) << coresetupHelp;
  ASSERT_EQ(installHelp.rfind("usage: install -s servername", 0), 0u) << installHelp;
  // Listings taken now are compared after every row has run, showing that no answer created a file
  // in the root or in setup.
  std::vector<std::string> before = entries(root_.path());
  std::vector<std::string> setupBefore = entries(root_ / "setup");
  struct Row {
    std::string program;
    std::string arg;
    std::string out;
  } rows[] = {
      {root_.program("coresetup"), "--help", coresetupHelp},
      {root_.program("coresetup"), "-h", coresetupHelp},
      {root_.program("coresetup"), "--version", "coresetup (Larkin web server) 6.0\n"},
      {install(), "--help", installHelp},
      {install(), "-h", installHelp},
      {install(), "--version", "install (Larkin web server) 6.0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program + " " + row.arg);
    // No OVQS_SERVER_HOME and no cache: neither is needed to answer.
    RunResult r = runProgram({row.program, row.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(entries(root_.path()), before);
  EXPECT_EQ(entries(root_ / "setup"), setupBefore);
  EXPECT_FALSE(fileExists(root_ / "setup/setup.log"));
}

TEST_F(ProgramHelp, WithOtherArgumentsTheOptionsMeanWhatTheyAlwaysMeant) {
  // coresetup ignores a letter it does not know, so -h beside -f still
  // configures the core.
  std::string cache = root_ / "setup/install.inf";
  writeFile(cache, coreInstallCache(root_.path()));
  RunResult r = runProgram({root_.program("coresetup"), "-h", "-s", "-f", cache});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The warning about -h and the success line both go to stderr, in that order, from a single run.
  EXPECT_EQ(r.err, root_.program("coresetup") + ": invalid option -- 'h'\n"
                   "Server Core installed successfully.\n");
  EXPECT_TRUE(fileExists(root_ / "https-www/config/obj.conf"));

  // install refuses -h among other options as it refuses any unknown one.
  const char kUsage[] =
      "Usage: install -s servername -p port -i serverid -u user -d docroot -J javahome\n";
  // The server home is set, so the status 1 and the usage text expected here come from the option
  // alone.
  r = runProgram({install(), "-h", "-s", "x"}, {{"OVQS_SERVER_HOME", root_.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, install() + ": invalid option -- 'h'\n" + kUsage);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProgramHelp, InstallAsACgiProgramShowsItsFormWhateverTheArguments) {
  // With a CGI request method in the environment, install answers with its HTML form. The --help
  // argument gives no usage text.
  RunResult r = runProgram({install(), "--help"}, {{"REQUEST_METHOD", "GET"},
                                                   {"TARNIC_ROOT", root_.path()},
                                                   {"SERVER_URL", "http://127.0.0.1:8888"},
                                                   {"SCRIPT_NAME", "/https-admserv/bin/install"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  EXPECT_NE(r.out.find("<form method=\"post\" action=\"install\">"), std::string::npos) << r.out;
}

TEST_F(ProgramHelp, LarkinctlHelpIsTheTextOfItsManualPage) {
  // Exactly two blocks are expected: the top-level help, then the help of every command.
  std::vector<std::string> blocks = pageBlocks(page("larkinctl"));
  ASSERT_EQ(blocks.size(), 2u);
  std::string larkinctl = root_.program("larkinctl");
  RunResult r = runProgram({larkinctl, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, blocks[0]);
  std::string commands;
  for (const char* command : {"list", "status", "check", "backups", "remove", "admin-password", "set", "start", "stop", "restart", "reload"}) {
    r = runProgram({larkinctl, command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    // Outputs are joined with one newline between them, in the order of the list above, and must
    // match the page's second block exactly.
    if (!commands.empty()) commands += "\n";
    commands += r.out;
  }
  EXPECT_EQ(commands, blocks[1]);
}

TEST_F(ProgramHelp, EveryProgramHasAPageThatNamesTheOthers) {
  for (const char* program : {"coresetup", "install", "startall", "larkinctl"}) {
    std::string text = page(program);
    SCOPED_TRACE(program);
    EXPECT_EQ(text.rfind(".TH ", 0), 0u);
    // The NAME line must read "<program> \- ..." with roff's escaped dash.
    EXPECT_NE(text.find(".SH NAME\n" + std::string(program) + " \\- "), std::string::npos);
    for (const char* other : {"coresetup", "install", "startall", "larkinctl"}) {
      if (std::string(other) == program) continue;
      EXPECT_NE(text.find(".BR " + std::string(other) + " (1)"), std::string::npos) << other;
    }
  }
}

// Completion: the installed script is sourced into a bash that completes
// one command line; the candidates come back one per line.
class Completion : public ::testing::Test {
 protected:
  // The tree holds two instance directories and a plain file named https-c, which must never be
  // offered. It also has an executable larkinctl under bin/https/bin, so a command word given as
  // that path leads the script to the tree without --root. Parent directories are created before
  // their children.
  Completion() {
    for (const char* dir : {"https-a", "https-b", "setup", "bin", "bin/https", "bin/https/bin"})
      ::mkdir((tree_.path() + "/" + dir).c_str(), 0755);
    writeFile(tree_.path() + "/https-c", "a file, not an instance\n");
    writeFile(tree_.path() + "/bin/https/bin/larkinctl", "#!/bin/sh\n");
    ::chmod((tree_.path() + "/bin/https/bin/larkinctl").c_str(), 0755);
  }

  std::string complete(const std::vector<std::string>& words) const {
    // bash -c puts "bash" in $0 and the script path in $1. After the shift, the words are the
    // positional parameters. COMP_CWORD is the index of the last word, the one being completed:
    // for {"larkinctl", "sta"} it is 1. With an empty COMPREPLY, printf still prints its format
    // once, giving "\n".
    std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                         "_larkinctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash",
                                     root_ / "share/bash-completion/completions/larkinctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  ServerRoot root_;
  TempDir tree_;
};

TEST_F(Completion, OffersCommandsActionsOptionsAndInstanceIdentifiers) {
  const std::string t = tree_.path();
  struct Row {
    std::vector<std::string> words;
    std::string expected;
  } rows[] = {
      {{"larkinctl", ""},
       "list\nstatus\ncheck\nbackups\nremove\nadmin-password\nset\nstart\nstop\nrestart\nreload\n--root\n--help\n--version\n"},
      {{"larkinctl", "--root", t, "admin-password", ""}, "--help\n"},
      {{"larkinctl", "--root", t, "sta"}, "status\nstart\n"},
      {{"larkinctl", "--root", t, "restart", ""}, "--help\nhttps-a\nhttps-b\n"},
      {{"larkinctl", "--root", t, "set", "--d"}, "--dry-run\n"},
      {{"larkinctl", "--root", t, "set", "https-a", "se"}, "server-name=\n"},
      {{"larkinctl", "--root", t, "status", ""}, "--json\n--help\nhttps-a\nhttps-b\n"},
      {{"larkinctl", "--root=" + t, "check", "h"}, "https-a\nhttps-b\n"},
      {{"larkinctl", "--root", t, "remove", "https-b"}, "https-b\n"},
      {{"larkinctl", "--root", t, "backups", ""}, "--help\nhttps-a\nhttps-b\n"},
      {{"larkinctl", "--root", t, "backups", "https-a", ""},
       "list\ndiff\nsnapshot\nrestore\nprune\nlimits\n"},
      {{"larkinctl", "--root", t, "backups", "https-a", "restore", "--"}, "--before\n--force\n"},
      {{"larkinctl", "--root", t, "list", ""}, "--json\n--help\n"},
      {{t + "/bin/https/bin/larkinctl", "remove", ""},
       "--yes\n--no-archive\n--help\nhttps-a\nhttps-b\n"},
      {{"larkinctl", "--root", t + "/none", "status", "h"}, "\n"},
  };
  for (const Row& row : rows) {
    std::string shown;
    // The words are joined with spaces only to name the failing row in the message.
    for (const std::string& word : row.words) shown += word + " ";
    EXPECT_EQ(complete(row.words), row.expected) << shown;
  }
}

}  // namespace
