/*
 * Reads and writes the backup catalogue text. parseBackupCatalog cuts the text into lines, skips
 * the first, and counts empty lines to move from the header to the entries to the tags, handing
 * each line to a per-section parser that drops lines it cannot read. openBackupCatalog fills the
 * catalogue's paths before parsing, because entry paths are resolved against rootDir, and keeps
 * the descriptor only in update mode. Tag members are stored as indexes found by name among
 * entries already parsed, which the section order provides. Writing streams the text through a
 * BlockWriter to a sink, and writeBackupCatalog's sink also copies the old file's tail past the
 * new text's length.
 */
#include "builder/backup/backup_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <optional>

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/text.h"
#include "builder/instance_staging.h"
#include "builder/util.h"

namespace {

// Parses the whole of `text` as a decimal number of type T.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  // from_chars takes no leading blanks or '+', so " 5" and "+5" fail here, while "-3" parses for a
  // signed T; ptr != end rejects trailing text such as "12x".
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The number that starts a header value, as atol reads it: leading blanks
// skipped, trailing text ignored. Nothing when no digits start it or it does
// not fit.
template <typename T>
std::optional<T> parseLeadingNumber(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  // Only one '+' is skipped; a '-' is left for from_chars, so "-7" reads as -7. Example: "  42
  // KiB" gives 42.
  if (text[start] == '+') ++start;
  T value{};
  const char* begin = text.data() + start;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // An overflowing value comes back as result_out_of_range and "abc" leaves ptr at begin; both
  // give nothing.
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return value;
}

std::string_view withoutLineFeed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

void parseHeaderLine(std::string_view line, BackupCatalog& catalog) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = line.substr(0, eq);
  // Only trailing blanks leave the key, so " DiskQuota=5" is an unknown key. The value keeps its
  // blanks, which parseLeadingNumber skips.
  size_t keyEnd = key.find_last_not_of(" \t");
  key = keyEnd == std::string_view::npos ? std::string_view() : key.substr(0, keyEnd + 1);
  std::string_view value = withoutLineFeed(line.substr(eq + 1));
  if (equalsIgnoringCase(key, "diskquota")) {
    catalog.diskQuota = parseLeadingNumber<long>(value).value_or(0);
  } else if (equalsIgnoringCase(key, "maxtags")) {
    catalog.maxTags = parseLeadingNumber<int>(value).value_or(0);
  } else if (equalsIgnoringCase(key, "firsttag")) {
    // A missing number gives 1, and "0" or "-5" is raised to 1.
    catalog.firstTag = std::max(1L, parseLeadingNumber<long>(value).value_or(1));
  }
}

void parseEntryLine(std::string_view line, BackupCatalog& catalog) {
  size_t colon[4] = {};
  size_t found = 0;
  // found only counts colons actually stored, since the break comes before the increment. At most
  // four are taken, so any further ':' stays in the restore path.
  for (size_t pos = 0; found < 4; ++found, ++pos) {
    pos = line.find(':', pos);
    if (pos == std::string_view::npos) break;
    colon[found] = pos;
  }
  if (found < 3) return;

  BackupFileEntry entry;
  entry.name = line.substr(0, colon[0]);
  entry.file = line.substr(colon[0] + 1, colon[1] - colon[0] - 1);
  auto version = parseNumber<int>(line.substr(colon[1] + 1, colon[2] - colon[1] - 1));
  // With exactly three colons the mtime runs to the end of the line, less its line feed.
  std::string_view mtimeText = found == 4 ? line.substr(colon[2] + 1, colon[3] - colon[2] - 1)
                                          : withoutLineFeed(line.substr(colon[2] + 1));
  auto mtime = parseNumber<long>(mtimeText);
  // The version must lie in 0..INT_MAX-1, and a number that is present but does not fit drops the
  // whole line.
  if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.file.empty() ||
      !version || *version < 0 || *version == INT_MAX || !mtime) {
    return;
  }
  entry.version = *version;
  entry.mtime = *mtime;
  // rootDir must already be set here, which openBackupCatalog does before parsing.
  entry.path = resolveBackupPath(catalog.rootDir, entry.file);
  if (found == 4) {
    entry.restoreTo = line.substr(colon[3] + 1);
    // A restore path always carries exactly its own line feed; a bare line
    // feed is what the writer prints for "none".
    if (entry.restoreTo.empty() || entry.restoreTo.back() != '\n') entry.restoreTo += '\n';
    if (entry.restoreTo == "\n") entry.restoreTo.clear();
  }
  catalog.files.push_back(std::move(entry));
}

std::optional<BackupTagMember> parseTagMember(std::string_view item, const BackupCatalog& catalog) {
  size_t firstSlash = item.find('/');
  if (firstSlash == std::string_view::npos) return std::nullopt;
  // The name ends at the first '/' and the version starts after the last, so "a/x/3" gives name
  // "a" and version 3.
  auto version = parseNumber<int>(item.substr(item.rfind('/') + 1));
  // lookupBackupFile scans entries linearly, so each member costs one pass over the files read so
  // far.
  int index = lookupBackupFile(catalog, item.substr(0, firstSlash));
  if (!version || index < 0) return std::nullopt;
  return BackupTagMember{index, *version};
}

void parseTagLine(std::string_view line, BackupCatalog& catalog) {
  size_t timeEnd = line.find(':');
  if (timeEnd == std::string_view::npos) return;
  // The member list ends with the first "::"; with no members that is the
  // time's own ':' followed by the single closing ':'.
  size_t listEnd = line.find("::", timeEnd);
  // Example: "100:a/2:b/1::note\n" gives time 100, list "a/2:b/1" and comment "note\n";
  // "100::note" gives an empty list because listEnd equals timeEnd.
  auto time = parseNumber<long>(line.substr(0, timeEnd));
  if (listEnd == std::string_view::npos || !time) return;

  BackupTag tag;
  tag.time = *time;
  std::string_view list = line.substr(timeEnd + 1, listEnd > timeEnd ? listEnd - timeEnd - 1 : 0);
  // The last item has no ':' after it, so substr takes the rest and the break ends the loop.
  while (listEnd > timeEnd) {
    size_t itemEnd = list.find(':');
    if (auto member = parseTagMember(list.substr(0, itemEnd), catalog)) {
      tag.members.push_back(*member);
    }
    if (itemEnd == std::string_view::npos) break;
    list.remove_prefix(itemEnd + 1);
  }
  tag.comment = line.substr(listEnd + 2);
  if (tag.comment.empty() || tag.comment.back() != '\n') tag.comment += '\n';
  catalog.tags.push_back(std::move(tag));
}

std::string writeErrorText(const BackupCatalog& catalog) {
  // errno is read at call time, so this must follow the failing call with nothing in between that
  // could change it.
  return "cannot write " + catalog.catalogPath + ": " + systemErrorText(errno);
}

// What the descriptor gives up to its end or a failing read: a catalogue
// cut short by an error is parsed as far as it goes.
std::string readAll(int fd) {
  std::string text;
  (void)readToEnd(fd, &text);
  return text;
}

}  // namespace

std::string backupDirOf(std::string_view catalogPath) {
  size_t slash = catalogPath.rfind('/');
  // Examples: "/a/b/backups.conf" gives "/a/b", "/backups.conf" gives "/", and "backups.conf"
  // gives ".".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(catalogPath.substr(0, slash));
}

std::string resolveBackupPath(std::string_view rootDir, std::string_view file) {
  // An absolute file ignores rootDir entirely.
  if (!file.empty() && file.front() == '/') return std::string(file);
  std::string path(rootDir);
  path += '/';
  path += file;
  return path;
}

void parseBackupCatalog(std::string_view text, BackupCatalog& catalog) {
  int section = 0;
  bool isFirstLine = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Every line keeps its line feed except a final line that lacks one, so a line is never empty
    // and front() is defined.
    std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(line.size());
    if (isFirstLine) {
      isFirstLine = false;
      continue;
    }
    if (line.front() == '\n') {
      // A further empty line in the tag section raises section past 2, which is still read as
      // tags.
      ++section;
    } else if (section == 0) {
      parseHeaderLine(line, catalog);
    } else if (section == 1) {
      parseEntryLine(line, catalog);
    } else if (line.front() == '-') {
      break;
    } else {
      parseTagLine(line, catalog);
    }
  }
}

std::unique_ptr<BackupCatalog> openBackupCatalog(std::string_view rootDir,
                                                 const std::string& catalogPath, bool readOnly) {
  struct stat st;
  // A missing path gives nullptr here, before any open could be attempted.
  if (::stat(catalogPath.c_str(), &st) != 0) return nullptr;
  // Read-write in both modes: the catalogue is always opened as if it might
  // be rewritten.
  FileDescriptor fd(::open(catalogPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // A device or pipe could be read forever; only a plain file is a catalogue.
  if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;

  auto catalog = std::make_unique<BackupCatalog>();
  // Update mode starts at 1, so closeBackupCatalog rewrites the file only after at least one
  // change.
  catalog->changeCount = readOnly ? 0 : 1;
  catalog->rootDir = std::string(rootDir);
  catalog->backupDir = backupDirOf(catalogPath);
  catalog->catalogPath = catalogPath;
  parseBackupCatalog(readAll(fd.get()), *catalog);
  // In read-only mode fd goes out of scope here and the file is closed.
  if (!readOnly) catalog->catalogFile = std::move(fd);
  return catalog;
}

namespace {

// Collects small appends into one block and hands each full block to the
// sink, so that text of any length goes out through a buffer of fixed size.
class BlockWriter {
 public:
  explicit BlockWriter(const BackupCatalogSink& sink) : sink_(sink) { block_.reserve(kBlockSize + kSlack); }

  void append(std::string_view text) {
    block_.append(text);
    // The block is sent once it reaches 64 KiB, so one long append, such as a long restore path,
    // can make a block larger than that.
    if (block_.size() >= kBlockSize) flush();
  }
  void append(char c) { append(std::string_view(&c, 1)); }
  void appendNumber(long value) {
    // digits10 is one less than the longest value's digit count; the buffer adds that digit, a
    // sign and one spare.
    char number[std::numeric_limits<long>::digits10 + 3];
    append(std::string_view(number, std::to_chars(number, number + sizeof number, value).ptr - number));
  }
  // Hands on what is collected; false once the sink has refused a block.
  bool flush() {
    // After a refusal, later blocks are dropped rather than sent, and every flush then reports
    // false.
    if (isGood_ && !block_.empty()) isGood_ = sink_(block_);
    block_.clear();
    return isGood_;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kSlack = 256;  // most appends fit without growing the block
  const BackupCatalogSink& sink_;
  std::string block_;
  bool isGood_ = true;
};

}  // namespace

bool streamBackupCatalogText(const BackupCatalog& catalog, const BackupCatalogSink& sink) {
  BlockWriter out(sink);
  out.append(kBackupCatalogVersionLine);
  // Header keys are written only when they differ from the values the parser assumes when a key is
  // absent, so a round trip keeps them.
  if (catalog.diskQuota != 0) {
    out.append("DiskQuota=");
    out.appendNumber(catalog.diskQuota);
    out.append('\n');
  }
  if (catalog.maxTags != 0) {
    out.append("MaxTags=");
    out.appendNumber(catalog.maxTags);
    out.append('\n');
  }
  if (catalog.firstTag != 1) {
    out.append("FirstTag=");
    out.appendNumber(catalog.firstTag);
    out.append('\n');
  }
  out.append('\n');
  for (const BackupFileEntry& entry : catalog.files) {
    out.append(entry.name);
    out.append(':');
    out.append(entry.file);
    out.append(':');
    out.appendNumber(entry.version);
    out.append(':');
    out.appendNumber(entry.mtime);
    out.append(':');
    // An empty restore path is written as a bare line feed, which the parser reads back as none.
    out.append(entry.restoreTo.empty() ? std::string_view("\n") : std::string_view(entry.restoreTo));
  }
  out.append('\n');
  for (const BackupTag& tag : catalog.tags) {
    out.appendNumber(tag.time);
    out.append(':');
    for (const BackupTagMember& member : tag.members) {
      // Members whose index is out of range are left out of the text.
      if (member.fileIndex < 0 || static_cast<size_t>(member.fileIndex) >= catalog.files.size()) {
        continue;
      }
      out.append(catalog.files[member.fileIndex].name);
      out.append('/');
      out.appendNumber(member.version);
      out.append(':');
    }
    // This ':' closes the list: after members it forms "::", and with none it pairs with the
    // time's ':'.
    out.append(':');
    out.append(tag.comment);
  }
  out.append(kBackupCatalogEndLine);
  return out.flush();
}

std::string backupCatalogText(const BackupCatalog& catalog) {
  std::string text;
  (void)streamBackupCatalogText(catalog, [&text](std::string_view block) {
    text.append(block);
    return true;
  });
  return text;
}

std::string writeBackupCatalog(BackupCatalog& catalog) {
  const int oldFd = catalog.catalogFile.get();
  struct stat old;
  // The old size is needed to copy the old tail after the new text.
  if (::fstat(oldFd, &old) != 0) return writeErrorText(catalog);
  // The bytes are those of a rewrite in place without truncation: a shorter
  // text keeps the old tail after "--EOF--". They reach the disk as a new
  // file renamed over the old one, so a crash or a full disk never leaves a
  // catalogue half written. The text is streamed, never held whole.
  auto write = [&](int fd) {
    off_t written = 0;
    if (!streamBackupCatalogText(catalog, [&](std::string_view block) {
          written += static_cast<off_t>(block.size());
          return writeAll(fd, block);
        })) {
      return false;
    }
    char buffer[65536];
    // Example: old file 1000 bytes, new text 800; bytes 800 to 999 of the old file follow, and the
    // result stays 1000 bytes. pread leaves the old descriptor's offset alone.
    for (off_t at = written; at < old.st_size;) {
      ssize_t n = ::pread(oldFd, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      // A read error fails the write; an early end of the old file counts as done.
      if (n <= 0) return n == 0;
      if (!writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) return false;
      at += n;
    }
    return true;
  };
  PosixEnv platform;
  if (!replaceFileWith(platform, catalog.catalogPath, write, 0666, &catalog.catalogFile)) {
    return writeErrorText(catalog);
  }
  return "";
}

std::string closeBackupCatalog(std::unique_ptr<BackupCatalog> catalog) {
  // A null, read-only or unchanged catalogue is released without touching the file.
  if (catalog == nullptr || catalog->changeCount <= 1) return "";
  std::string err = writeBackupCatalog(*catalog);
  // A close error is reported only when the write succeeded, so the first error is the one
  // returned.
  if (catalog->catalogFile.reset() != 0 && err.empty()) err = writeErrorText(*catalog);
  return err;
}

int lookupBackupFile(const BackupCatalog& catalog, std::string_view name) {
  for (size_t i = 0; i < catalog.files.size(); ++i) {
    // With duplicate names the first entry wins.
    if (catalog.files[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

long backupTagIndex(const BackupCatalog& catalog, long number) {
  if (number < catalog.firstTag) return -1;
  long index = number - catalog.firstTag;
  // Example: firstTag 5 with three tags; number 6 gives index 1, while 4 and 8 give -1.
  return index < static_cast<long>(catalog.tags.size()) ? index : -1;
}

int writeEmptyBackupCatalog(const std::string& dir, const std::string& fileName) {
  PosixEnv platform;
  if (!replaceFileContents(platform, dir + "/" + fileName, "backups.conf:Version 3.0\n\n")) return errno;
  return 0;
}

std::string instanceCatalogProblem(const BackupCatalog& catalog, std::string_view instanceId) {
  const std::string id(instanceId);
  const std::vector<std::string> acls = instanceAclNames(id);
  const std::string aclDir = std::string(kAclDir) + "/";
  const std::string aclFile = aclDir + acls[1];
  const std::string aclRestore = aclDir + acls[0] + "\n";
  const std::string ownPrefix = id + "/conf_bk/";
  for (const BackupFileEntry& entry : catalog.files) {
    bool isKnown = false;
    // acls[1] is the file that may be copied, and acls[0] under kAclDir, with a line feed, its
    // only accepted restore path.
    if (entry.file == aclFile) {
      isKnown = entry.restoreTo.empty() || entry.restoreTo == aclRestore;
    } else if (entry.file.starts_with(ownPrefix)) {
      std::string_view name = std::string_view(entry.file).substr(ownPrefix.size());
      // The name must be a single path component and none of the catalogue's own files, so an
      // entry cannot copy the catalogue, the restore journal or the last-restore record.
      isKnown = !name.empty() && name != "." && name != ".." && name != kBackupCatalogName &&
                name != kRestoreJournalName && name != kLastRestoreName &&
                name.find('/') == std::string_view::npos &&
                (entry.restoreTo.empty() || entry.restoreTo == id + "/config/" + std::string(name) + "\n");
    }
    if (!isKnown) {
      // The restore path's trailing line feed is removed for the message.
      std::string restoreTo = entry.restoreTo.empty() ? "nothing" : entry.restoreTo.substr(0, entry.restoreTo.size() - 1);
      return "the entry " + entry.name + " copies " + entry.file +
             " and restores " + restoreTo + ", which are not files of " + id +
             "; the catalogue is not used";
    }
  }
  return "";
}
