/*
 * Drives the history operations of history.h (snapshot, diff, restore, list, prune, limits and the
 * finishing of an interrupted restore) against a temporary server root holding one instance,
 * https-www, with three configuration files and a catalogue that has no tag yet. Each helper runs
 * one operation and renders what it returned as one line, such as "made 1" or "bad request: ...",
 * with any note placed in front, so every test compares plain strings. Tags are numbered from 1 in
 * the order snapshots make them. The restore tests show when the undo tag is one that already
 * exists and when a new one is made.
 */
#include "serverroot/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/env.h"
#include "serverroot/restore_journal.h"
#include "tests/testutil.h"
#include "tree/tree_dir.h"

namespace {

// The history's operations on an instance whose store starts with no tag;
// each is rendered as one line of what it returned.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    const std::string dir = root_ + "/https-www";
    // The empty suffix comes first so the instance directory exists before config and conf_bk are
    // made inside it.
    for (const char* sub : {"", "/config", "/conf_bk"}) ASSERT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
    writeFile(dir + "/config/server.xml", "<?xml version=\"1.0\"?>\n<SERVER/>\n");
    // The PidLog line embeds the temporary root, so this file's size changes from run to run; the
    // list test measures it with bytes() rather than writing a number down.
    writeFile(dir + "/config/tessel.conf", "Security off\nPidLog " + dir + "/logs/pid\n");
    writeFile(dir + "/config/obj.conf", "<Object name=\"default\">\nService fn=send-file\n</Object>\n");
    // The catalogue has only its header and no entries, yet the first snapshot's tag holds three
    // files (3 in the restore and list tests), one for each configuration file.
    writeFile(dir + "/conf_bk/backups.conf", "backups.conf:Version 3.0\n\n");
  }

  std::string inInstance(const std::string& relative) const { return root_ + "/https-www/" + relative; }
  void edit(const std::string& line) { writeFile(objConf(), readFile(objConf()) + line); }
  std::string objConf() const { return inInstance("config/obj.conf"); }

  // Tells a request refused as wrong in itself (kBadBackupRequest) from a failure of the store,
  // which carries an errno value.
  static std::string failure(const TreeStatus& status) {
    return (status.code == kBadBackupRequest ? "bad request: " : "failed: ") + status.message;
  }
  static std::string withNote(const std::string& note, const std::string& said) {
    // A note, such as the one for a finished interrupted restore, is kept in front of the result
    // so tests can see it was given.
    return note.empty() ? said : note + " | " + said;
  }

  // "made N", "unchanged N", "comment added N".
  std::string snapshot(std::optional<std::string> comment = std::nullopt) {
    SnapshotOutcome outcome;
    TreeStatus status = snapshotBackup(root_, env_, "https-www", comment, false, &outcome);
    if (!status.ok()) return failure(status);
    // isMade is checked first: a snapshot given a comment after an edit reports "made", not
    // "comment added".
    const char* kind = outcome.isMade ? "made " : outcome.isCommentAdded ? "comment added " : "unchanged ";
    return withNote(outcome.note, kind + std::to_string(outcome.tag));
  }
  // "same", or "differs" and the text on the next lines.
  std::string diff(const std::vector<std::string>& tags) {
    DiffOutcome outcome;
    TreeStatus status = diffBackup(root_, "https-www", tags, &outcome);
    if (!status.ok()) return failure(status);
    // When the sides are the same the text is expected to be empty; appending it makes any stray
    // text fail the comparison with "same".
    return withNote(outcome.note, outcome.isDifferent ? "differs\n" + outcome.text : "same" + outcome.text);
  }
  // "tag N undo U, K files, obj.conf written".
  std::string restore(RestoreRequest request) {
    RestoreOutcome outcome;
    TreeStatus status = restoreBackup(root_, env_, "https-www", request, &outcome);
    if (!status.ok()) return failure(status);
    bool isObjConfWritten = false;
    // Written paths are relative to the root, so obj.conf shows up as "https-www/config/obj.conf";
    // it is the only file the tests edit.
    for (const std::string& path : outcome.written) isObjConfWritten |= path == "https-www/config/obj.conf";
    return withNote(outcome.note, "tag " + std::to_string(outcome.tag) + " undo " + std::to_string(outcome.undo) +
                                      ", " + std::to_string(outcome.written.size()) + " files" +
                                      (isObjConfWritten ? ", obj.conf written" : ""));
  }
  // The tag is given as text, as a user types it, and no --before time is set.
  static RestoreRequest tag(const std::string& number) {
    RestoreRequest request;
    request.tag = number;
    return request;
  }
  // "tags 1 2 | FILE LIVE VERSION:BYTES... | keep K quota Q | restored T undo U".
  std::string list() {
    BackupList list;
    Status status = listBackups(root_, "https-www", &list);
    if (!status.ok()) return failure(status);
    std::string text = "tags";
    for (const BackupTagSummary& tag : list.tags) text += " " + std::to_string(tag.number);
    for (const BackupFileSummary& file : list.files) {
      text += " | " + file.name + " " + file.live;
      for (const auto& [version, size] : file.copies)
        text += " " + std::to_string(version) + ":" + std::to_string(size);
    }
    text += " | keep " + std::to_string(list.limits.keep) + " quota " + std::to_string(list.limits.quota);
    // The restored tag is shown only while the history reports one; the list test shows it
    // vanishing once a new tag is made.
    if (list.restored)
      text += " | restored " + std::to_string(list.restored->tag) + " undo " + std::to_string(list.restored->undo);
    return withNote(list.note, text);
  }
  // "removed R kept K".
  std::string prune(const BackupLimitRequest& request) {
    PruneOutcome outcome;
    Status status = pruneBackupStore(root_, env_, "https-www", request, &outcome);
    if (!status.ok()) return failure(status);
    return withNote(outcome.note,
                    "removed " + std::to_string(outcome.removed) + " kept " + std::to_string(outcome.kept));
  }
  // "keep K quota Q used U" when read, "keep K quota Q removed R" when set.
  std::string limits(std::optional<BackupLimitRequest> request = std::nullopt) {
    LimitsOutcome outcome;
    Status status = request ? setBackupLimits(root_, env_, "https-www", *request, &outcome)
                            : readBackupLimits(root_, env_, "https-www", &outcome);
    if (!status.ok()) return failure(status);
    std::string text = "keep " + std::to_string(outcome.limits.keep) + " quota " + std::to_string(outcome.limits.quota);
    // Setting limits reports how many tags that pruned; reading them reports the space the store
    // uses.
    text += request ? " removed " + std::to_string(outcome.removed) : " used " + std::to_string(outcome.usedKiB);
    return withNote(outcome.note, text);
  }
  size_t bytes(const std::string& relative) const { return readFile(inInstance(relative)).size(); }
  std::string catalogue() const { return readFile(inInstance("conf_bk/backups.conf")); }
  // Makes tags 1 to `count`, each after an edit.
  void makeTags(int count) {
    for (int k = 1; k <= count; ++k) {
      edit("# edit " + std::to_string(k) + "\n");
      // Each edit appends a different line, so every snapshot has something new and makes the next
      // tag.
      ASSERT_EQ(snapshot(), "made " + std::to_string(k));
    }
  }

  std::vector<BackupTagSummary> tags() {
    std::vector<BackupTagSummary> tags;
    // An empty message means the read succeeded; on a failure the vector comes back empty.
    EXPECT_EQ(readBackupTags(root_, "https-www", &tags).message, "");
    return tags;
  }

  TempDir dir_;
  std::string root_;
  PosixEnv env_;
};

TEST_F(History, ASnapshotOfUnchangedFilesGivesTheTagTheyAreStill) {
  ASSERT_EQ(snapshot(), "made 1");
  const std::string catalogue = readFile(inInstance("conf_bk/backups.conf"));
  EXPECT_EQ(snapshot(), "unchanged 1");
  // A snapshot that makes no tag must not rewrite the catalogue; it is compared byte for byte.
  EXPECT_EQ(readFile(inInstance("conf_bk/backups.conf")), catalogue) << "a snapshot that made no tag wrote";
  // A comment given when nothing changed goes on the newest tag instead of making a new one.
  EXPECT_EQ(snapshot("checked"), "comment added 1");
  ASSERT_EQ(tags().size(), 1u);
  EXPECT_EQ(tags()[0].comment, "checked");
  edit("# edited\n");
  EXPECT_EQ(snapshot("after the edit"), "made 2");
  EXPECT_EQ(tags().back().comment, "after the edit");
  EXPECT_EQ(snapshot(), "unchanged 2");
}

TEST_F(History, DiffSaysWhetherTheSidesDifferAndShowsHow) {
  ASSERT_EQ(snapshot(), "made 1");
  edit("# edited\n");
  ASSERT_EQ(snapshot(), "made 2");
  // The '@' in "(@)" is the first one in the text, ahead of the hunk header, so aimedAt("live")
  // yields "+++ obj.conf (live)"; "-1,3 +1,4" reflects the three lines of tag 1 and the four after
  // the edit.
  const std::string changed =
      "differs\n--- obj.conf (tag 1)\n+++ obj.conf (@)\n@@ -1,3 +1,4 @@\n <Object name=\"default\">\n"
      " Service fn=send-file\n </Object>\n+# edited\n";
  auto aimedAt = [&](const std::string& side) {
    std::string text = changed;
    return text.replace(text.find('@'), 1, side);
  };
  struct {
    std::vector<std::string> tags;
    std::string said;
  } rows[] = {
      {{}, "same"},
      {{"2"}, "same"},
      {{"1"}, aimedAt("live")},
      {{"1", "2"}, aimedAt("tag 2")},
      {{"2", "2"}, "same"},
      {{"9"}, "failed: no tag 9"},
      {{"1", "x"}, "failed: no tag x"},
      {{"1", "2", "3"}, "bad request: diff takes at most two tags"},
  };
  for (const auto& row : rows) {
    std::string tags;
    for (const std::string& t : row.tags) tags += " " + t;
    EXPECT_EQ(diff(row.tags), row.said) << "diff" << tags;
  }
}

TEST_F(History, RestorePutsATagBackAndNamesTheTagOfTheFilesBefore) {
  const std::string original = readFile(objConf());
  ASSERT_EQ(snapshot(), "made 1");
  // The number of files tag 1 holds; each restore below is expected to write that many.
  const size_t files = tags()[0].files.size();
  edit("# edited\n");
  ASSERT_EQ(snapshot(), "made 2");
  // The live files are tag 2: that is the undo tag, no new one is made.
  EXPECT_EQ(restore(tag("1")), "tag 1 undo 2, " + std::to_string(files) + " files, obj.conf written");
  EXPECT_EQ(readFile(objConf()), original);
  EXPECT_EQ(tags().size(), 2u);
  EXPECT_EQ(diff({}), "same") << "right after a restore the live files are the restored tag";
  edit("# again\n");
  // Now the live files differ from the newest tag, so the restore first makes tag 3 with the
  // comment "before restoring tag 2".
  EXPECT_EQ(restore(tag("2")), "tag 2 undo 3, " + std::to_string(files) + " files, obj.conf written");
  EXPECT_EQ(readFile(objConf()), original + "# edited\n");
  EXPECT_EQ(tags().back().comment, "before restoring tag 2");
  // After restoring tag 2 the live files match tag 2, yet the newest tag is 3, which holds "#
  // again"; the restore makes undo tag 4 rather than reusing tag 2.
  EXPECT_EQ(restore(tag("3")), "tag 3 undo 4, " + std::to_string(files) + " files, obj.conf written");
  EXPECT_EQ(readFile(objConf()), original + "# again\n");

  // Kept so that the refused requests below can be shown to have written nothing.
  const std::string catalogue = readFile(inInstance("conf_bk/backups.conf"));
  RestoreRequest both = tag("1");
  // A tag and a --before time together are refused whatever the time says.
  both.before = "0";
  RestoreRequest badTime;
  badTime.before = "yesterday";
  RestoreRequest early;
  // This time parses, so finding no tag that old is a failure of the lookup, not a bad request.
  early.before = "1970-01-01T00:00:00Z";
  struct {
    RestoreRequest request;
    std::string said;
  } refused[] = {
      {{}, "bad request: restore takes a TAG or --before TIME"},
      {both, "bad request: restore takes a TAG or --before TIME"},
      {badTime, "bad request: restore: bad time yesterday"},
      {tag("9"), "failed: no tag 9"},
      {early, "failed: no tag at or before 1970-01-01T00:00:00Z"},
  };
  for (const auto& row : refused) EXPECT_EQ(restore(row.request), row.said);
  EXPECT_EQ(readFile(inInstance("conf_bk/backups.conf")), catalogue) << "a refused restore changed the store";
}

// A journal left behind is replayed before anything else, and said.
TEST_F(History, AnInterruptedRestoreIsFinishedFirstAndNoted) {
  ASSERT_EQ(snapshot(), "made 1");
  auto leaveJournal = [&](const std::string& text) {
    // A journal for restoring tag 1 that holds one file, obj.conf, with the given text; the
    // expected note reads it as tag 1 with undo tag 1.
    RestoreJournal journal{{1, 1}, {{{"https-www/config/obj.conf"}, text}}};
    writeFile(inInstance("conf_bk/restore.journal"), restoreJournalText(journal));
  };
  const std::string note = "https-www: finished an interrupted restore of tag 1; the files before it are tag 1";
  leaveJournal("# from the journal\n");
  // The snapshot finishes the journal before anything else, so the live obj.conf is the journal's
  // text, differs from tag 1, and becomes tag 2.
  EXPECT_EQ(snapshot(), note + " | made 2");
  EXPECT_EQ(readFile(objConf()), "# from the journal\n");
  // Once its files are written the journal is removed, so a later operation does not replay it
  // again.
  EXPECT_FALSE(std::filesystem::exists(inInstance("conf_bk/restore.journal")));

}

TEST_F(History, ARestoreOfARunningInstanceNeedsForce) {
  ASSERT_EQ(snapshot(), "made 1");
  RestoreRequest running = tag("1");
  running.isRunning = true;
  RestoreOutcome outcome;
  Status status = restoreBackup(root_, env_, "https-www", running, &outcome);
  // A running instance is refused with EBUSY rather than as a bad request.
  EXPECT_EQ(status.code, EBUSY);
  EXPECT_EQ(status.message, "https-www is running; stop it first, or give --force");
  running.isForced = true;
  // With force the restore goes ahead; the live files are still tag 1, so tag 1 serves as its own
  // undo tag and no new tag is made.
  EXPECT_EQ(restore(running), "tag 1 undo 1, 3 files, obj.conf written");
}

// The list holds what both forms of `backups list` print: each tag, each
// file with its live place and the copies on disk, the limits, and the tag
// the live files were restored from until a new tag is made.
TEST_F(History, ListGivesTheTagsTheFilesTheirCopiesAndTheRestoredTag) {
  ASSERT_EQ(snapshot(), "made 1");
  const size_t first = bytes("config/obj.conf");
  edit("# edited\n");
  ASSERT_EQ(snapshot(), "made 2");
  const size_t second = bytes("config/obj.conf");
  ASSERT_EQ(restore(tag("1")), "tag 1 undo 2, 3 files, obj.conf written");
  // Files come in the catalogue's order, not by name; only obj.conf changed, so only it has a
  // second copy, and the others' copies match their live sizes.
  const std::string files = " | tessel.conf https-www/config/tessel.conf 1:" +
                            std::to_string(bytes("config/tessel.conf")) +
                            " | server.xml https-www/config/server.xml 1:" +
                            std::to_string(bytes("config/server.xml")) + " | obj.conf https-www/config/obj.conf 1:" +
                            std::to_string(first) + " 2:" + std::to_string(second);
  // keep 0 and quota 0 mean no stored limits; "restored 1 undo 2" holds until the next tag is
  // made.
  EXPECT_EQ(list(), "tags 1 2" + files + " | keep 0 quota 0 | restored 1 undo 2");
  edit("# again\n");
  ASSERT_EQ(snapshot(), "made 3");
  // Tag 3 ends the restored state and adds obj.conf's third copy; the other files get no new copy.
  EXPECT_EQ(list(), "tags 1 2 3" + files + " 3:" + std::to_string(bytes("config/obj.conf")) + " | keep 0 quota 0");
}

TEST_F(History, PruneRemovesTheOldestTagsOnceAndLeavesTheStoredLimits) {
  makeTags(4);
  const std::string before = catalogue();
  // One past the largest int, so a value that fits a long but not an int must be refused.
  const long tooLarge = static_cast<long>(INT_MAX) + 1;
  // The refusals show that a prune takes exactly one of keep and quota, each above zero and within
  // an int.
  const BackupLimitRequest refused[] = {
      {}, {2, 100}, {0, std::nullopt}, {std::nullopt, 0}, {tooLarge, std::nullopt}, {std::nullopt, tooLarge},
  };
  for (const BackupLimitRequest& request : refused) {
    EXPECT_TRUE(prune(request).starts_with("bad request: "))
        << request.keep.value_or(-1) << " " << request.quota.value_or(-1);
  }
  EXPECT_EQ(catalogue(), before) << "a refused prune changed the store";
  // Keeping 2 of tags 1 to 4 removes tags 1 and 2, so tag 3 becomes the oldest.
  EXPECT_EQ(prune({2, std::nullopt}), "removed 2 kept 2");
  EXPECT_EQ(tags().front().number, 3);
  EXPECT_TRUE(limits().starts_with("keep 0 quota 0 used ")) << "a one-off prune stored a limit: " << limits();
  // A quota of 1 is smaller than any tag, yet the newest tag is kept: of tags 3 and 4 only 3 goes.
  EXPECT_EQ(prune({std::nullopt, 1}), "removed 1 kept 1") << "the newest tag stays whatever its size";
}

TEST_F(History, LimitsAreStoredAndPruneAtOnce) {
  makeTags(3);
  const std::string unlimited = limits();
  ASSERT_TRUE(unlimited.starts_with("keep 0 quota 0 used ")) << unlimited;
  // Twenty is the length of "keep 0 quota 0 used ", so what follows is the usage figure.
  EXPECT_GT(std::stol(unlimited.substr(20)), 0);
  const std::string before = catalogue();
  // Unlike prune, limits accept 0 (it clears a limit, as at the end); only a missing request, a
  // negative keep and a quota past an int are refused.
  const BackupLimitRequest refused[] = {{}, {-1, std::nullopt}, {std::nullopt, static_cast<long>(INT_MAX) + 1}};
  for (const BackupLimitRequest& request : refused) {
    EXPECT_TRUE(limits(request).starts_with("bad request: "))
        << request.keep.value_or(-2) << " " << request.quota.value_or(-2);
  }
  EXPECT_EQ(catalogue(), before) << "refused limits changed the store";
  // Storing keep 2 prunes at once: of tags 1 to 3, tag 1 is removed.
  EXPECT_EQ(limits(BackupLimitRequest{2, std::nullopt}), "keep 2 quota 0 removed 1");
  // A field left unset keeps its stored value: keep stays 2 while the quota is set.
  EXPECT_EQ(limits(BackupLimitRequest{std::nullopt, 5000}), "keep 2 quota 5000 removed 0");
  EXPECT_TRUE(limits().starts_with("keep 2 quota 5000 used ")) << limits();
  edit("# more\n");
  ASSERT_EQ(snapshot(), "made 4");
  // The stored keep of 2 applies to each snapshot: making tag 4 leaves tags 3 and 4.
  EXPECT_EQ(tags().size(), 2u) << "a snapshot prunes by the stored limits";
  EXPECT_EQ(limits(BackupLimitRequest{0, 0}), "keep 0 quota 0 removed 0");
}

TEST_F(History, EveryOperationSaysWhenThereIsNoSuchInstance) {
  // An id shaped like a path is reported as no such instance, the same as an unknown name.
  for (const std::string id : {"https-nope", "https-../x"}) {
    const std::string none = "no instance " + id + " in " + root_;
    std::vector<BackupTagSummary> tags;
    SnapshotOutcome snapshot;
    RestoreOutcome restored;
    DiffOutcome diff;
    BackupList list;
    PruneOutcome pruned;
    LimitsOutcome limits;
    RecoveryOutcome recovery;
    const Status statuses[] = {
        readBackupTags(root_, id, &tags),
        snapshotBackup(root_, env_, id, std::nullopt, false, &snapshot),
        restoreBackup(root_, env_, id, tag("1"), &restored),
        diffBackup(root_, id, {}, &diff),
        listBackups(root_, id, &list),
        pruneBackupStore(root_, env_, id, {1, std::nullopt}, &pruned),
        readBackupLimits(root_, env_, id, &limits),
        setBackupLimits(root_, env_, id, {1, std::nullopt}, &limits),
    };
    for (const Status& status : statuses) {
      EXPECT_EQ(status.code, ENOENT) << id;
      EXPECT_EQ(status.message, none);
    }
    // For a missing instance, finishing an interrupted restore is no error and gives no note,
    // since there is nothing to finish.
    EXPECT_TRUE(finishInterruptedRestore(root_, id, &recovery).ok()) << "nothing to finish in " << id;
    EXPECT_EQ(recovery.note, "");
  }
}

}  // namespace
