#ifndef BUILDER_BACKUP_BACKUP_CATALOG_H_
#define BUILDER_BACKUP_BACKUP_CATALOG_H_

// The catalogue "backups.conf" of an instance's backup store (conf_bk): the
// registered configuration files, their newest version numbers and the tags
// that record which versions belonged together. The operations that change
// the store live in backup_store.h.
//
// Error convention: opening answers nullptr; writing the catalogue answers
// an error text naming it (empty: success); writeEmptyBackupCatalog() answers
// the errno value, as the store's operations in backup_store.h do. A text
// that breaks the format is never an error (see parseBackupCatalog). Nothing
// here prints or logs.
//
// File format, version 4 (all numbers decimal):
//
//   backups.conf:Version 4.0
//   DiskQuota=<KiB>                      only when not 0
//   MaxTags=<count>                      only when not 0
//   FirstTag=<number>                    only when not 1
//   <empty line>
//   <name>:<file>:<version>:<mtime>:<restoreTo>     one line per file
//   <empty line>
//   <time>:<name>/<version>:...::<comment>          one line per tag, oldest first
//   --EOF--
//
// FirstTag is this system's own key, which other readers of the format skip
// as an unknown header key: the number of the oldest tag kept. Tags are only
// appended and only pruned from the front, so the tag at index i is number
// FirstTag + i for its whole life, and a number is never given twice.
//
// A rewrite keeps the bytes of a rewrite in place without truncation, so an
// older, longer text may leave its tail after "--EOF--"; the reader never
// looks past it. The bytes go to a new file renamed over the old one: a
// crash or a full disk leaves the old catalogue or the new one, never part.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builder/env.h"

inline constexpr std::string_view kBackupCatalogName = "backups.conf";
inline constexpr std::string_view kBackupCatalogVersionLine = "backups.conf:Version 4.0\n";
inline constexpr std::string_view kBackupCatalogEndLine = "--EOF--\n";
// Files larkinctl keeps beside the catalogue: the record of a restore in
// progress, and which tag the newest restore put back. Never a registered
// file's copy.
inline constexpr std::string_view kRestoreJournalName = "restore.journal";
inline constexpr std::string_view kLastRestoreName = "restore.last";

// One registered file.
struct BackupFileEntry {
  // Unique key within the catalogue; never empty, never holds ':', '/' or a
  // line feed.
  std::string name;
  // The path as registered: relative to the catalogue's rootDir, or absolute.
  std::string file;
  // `file` resolved against rootDir.
  std::string path;
  // Number of the newest numbered copy; 1 after registration.
  int version = 0;
  // Modification time (seconds since the epoch) of the file when its newest
  // copy was made.
  long mtime = 0;
  // Where restoreBackupFiles() copies the file back, relative to rootDir or
  // absolute, kept as the catalogue line holds it: with its trailing line
  // feed. Empty means "no restore path".
  std::string restoreTo;
};

// One member of a tag: the version of one registered file.
struct BackupTagMember {
  int fileIndex = 0;  // index into BackupCatalog::files; always in range
  int version = 0;
};

// One snapshot. Tags made here list every file in file order, so member i
// names file i, and a later tag never has fewer members than an earlier one.
struct BackupTag {
  long time = 0;  // seconds since the epoch
  std::vector<BackupTagMember> members;
  std::string comment = "\n";  // free text ending in exactly one line feed
};

// One open catalogue.
struct BackupCatalog {
  // 0 when opened read-only; 1 when opened for update and unchanged; every
  // change adds 1. Above 1 at close, the file is rewritten.
  int changeCount = 0;
  long diskQuota = 0;  // KiB for the numbered copies; 0 or less: no quota
  int maxTags = 0;     // tags kept; 0 or less: no limit
  long firstTag = 1;   // the number of tags[0]; see the file format above
  // Base of relative file paths; the creation sequence passes the server root.
  std::string rootDir;
  // Directory holding the catalogue and the numbered copies.
  std::string backupDir;
  // The catalogue file as given to openBackupCatalog(); used in messages.
  std::string catalogPath;
  // The catalogue file, open read-write in update mode until close; closed
  // right after parsing in read-only mode.
  FileDescriptor catalogFile;
  std::vector<BackupFileEntry> files;  // in registration order
  std::vector<BackupTag> tags;         // oldest first

  bool isReadOnly() const { return changeCount == 0; }
};

// Opens the catalogue at `catalogPath` and parses it. `rootDir` is the base
// against which relative file paths are resolved. The file must already
// exist and must open for reading and writing in both modes (the creation
// sequence creates it empty first). In update mode (`readOnly` false) the
// file stays open until closeBackupCatalog(); in read-only mode it is closed
// at once and the catalogue is never written back.
//
// Returns nullptr when the path does not exist, cannot be opened read-write
// or is not a regular file.
// A file that cannot be read as a catalogue is never refused; see
// parseBackupCatalog() for what happens to lines that break the format.
std::unique_ptr<BackupCatalog> openBackupCatalog(std::string_view rootDir,
                                                 const std::string& catalogPath, bool readOnly);

// Ends the life of an open catalogue. When it was opened for update and has
// changed (changeCount above 1), the whole catalogue is written first with
// writeBackupCatalog(); an unchanged or read-only catalogue leaves the file
// exactly as it was. Returns the text of a failed write, empty otherwise; the
// catalogue is released in every case.
[[nodiscard]] std::string closeBackupCatalog(std::unique_ptr<BackupCatalog> catalog);

// Writes the whole catalogue as if from the start of its open file without
// truncating it, through a new file in the same directory (created
// exclusively, given the old file's mode and owner, synced) renamed over
// the old one; catalogFile then holds the new file. Requires an open
// catalogFile. Returns an error text naming the catalogue when reading the
// old file or writing the new one fails, empty on success.
[[nodiscard]] std::string writeBackupCatalog(BackupCatalog& catalog);

// Receives the catalogue text block by block, in order; false stops the
// text there.
using BackupCatalogSink = std::function<bool(std::string_view block)>;

// The catalogue in the version-4 format, "--EOF--" line included, handed to
// `sink` in blocks of about 64 KiB. The text grows with the square of the
// registered files (the k-th tag made at registration lists k files), so it
// is never held whole: a catalogue of thousands of files is hundreds of
// megabytes. Returns false when the sink refused a block.
bool streamBackupCatalogText(const BackupCatalog& catalog, const BackupCatalogSink& sink);

// The whole text of streamBackupCatalogText() in one string.
std::string backupCatalogText(const BackupCatalog& catalog);

// The number of tag `index`, which never changes while the tag is kept.
inline long backupTagNumber(const BackupCatalog& catalog, size_t index) {
  return catalog.firstTag + static_cast<long>(index);
}

// The index of the tag numbered `number`, or -1 when no kept tag has it.
long backupTagIndex(const BackupCatalog& catalog, long number);

// Fills `catalog` (files, tags, diskQuota, maxTags, firstTag; rootDir must already be
// set) from a catalogue text. The first line is skipped whatever it holds, so
// the empty version-3 catalogue "backups.conf:Version 3.0\n\n" and an empty
// text both give no files and no tags. Reading stops at the first tag-section
// line that begins with '-' ("--EOF--").
//
// Lines that break the format never stop the reading and never disturb the
// well-formed lines around them:
// - header: lines without '=' and unknown keys are skipped; a value that is
//   not a decimal number, or does not fit, leaves the setting at 0 (FirstTag
//   at 1, as it does a value below 1);
// - entries: a line with fewer than three ':' is skipped, as is one whose
//   name is empty or holds '/', whose file is empty, whose version is not a
//   number from 0 to INT_MAX-1 or whose mtime is not a number that fits;
//   without a fourth ':' the entry has no restore path, and a restore path
//   that is only the line feed counts as none; a restore path on a last line
//   that lacks its line feed gets one;
// - tags: a line without "::" or whose time is not a number is skipped; a
//   member without '/', with a version that is not a number, or whose name
//   matches no entry is dropped (the tag keeps its other members); a comment
//   without a line feed gets one.
// Any byte, NUL included, is data; lines may be of any length.
void parseBackupCatalog(std::string_view text, BackupCatalog& catalog);

// Index of the first entry named exactly `name`, or -1.
int lookupBackupFile(const BackupCatalog& catalog, std::string_view name);

// The directory that holds a catalogue: the path before its last '/'; "/" for
// a file directly under the root; "." for a path without '/'.
std::string backupDirOf(std::string_view catalogPath);

// `file` itself when absolute, otherwise "<rootDir>/<file>".
std::string resolveBackupPath(std::string_view rootDir, std::string_view file);

// Why the catalogue of instance `instanceId` ("https-www") cannot be trusted
// as a list of paths, or empty when it can. The catalogue lies in a directory
// the server account owns, so its paths are data: every entry must name one
// of the places the builder registers for that instance, its own
// "<id>/conf_bk/NAME" restored to "<id>/config/NAME", or its ACL work file
// "httpacl/genwork.<id>.acl" restored to "httpacl/generated.<id>.acl" (either
// without a restore path also). The text names the first entry that does
// not; the caller adds the catalogue's path.
std::string instanceCatalogProblem(const BackupCatalog& catalog, std::string_view instanceId);

// Replaces (or creates) "<dir>/<fileName>" by the empty version-3 catalogue
// "backups.conf:Version 3.0\n\n", through a new file renamed over it.
// Returns 0, or the errno value of the failing open or write.
[[nodiscard]] int writeEmptyBackupCatalog(const std::string& dir, const std::string& fileName);

#endif  // BUILDER_BACKUP_BACKUP_CATALOG_H_
