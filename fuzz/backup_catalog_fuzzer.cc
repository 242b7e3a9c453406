// Reads a backup catalogue, checks what the reader promises about the
// result, and checks that the written text is a fixed point: reading it and
// writing again gives the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builder/backup/backup_catalog.h"

namespace {

// Prints which promise broke and the text that broke it, then aborts so that the fuzzer keeps the
// input.
void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Entry names must be non-empty and free of ':', '/' and line feeds, paths must be resolved from
// rootDir, versions must not be negative, and tag members must index existing files.
void checkPromises(const BackupCatalog& catalog) {
  for (const BackupFileEntry& entry : catalog.files) {
    if (entry.name.empty() || entry.name.find_first_of(":/\n") != std::string::npos) {
      fail("bad entry name", entry.name);
    }
    if (entry.file.empty()) fail("empty file for entry", entry.name);
    if (entry.path != resolveBackupPath(catalog.rootDir, entry.file)) fail("bad path", entry.path);
    if (entry.version < 0) fail("negative version for entry", entry.name);
    // The restore path must hold exactly one line feed, at its end. A lone "\n" passes the find
    // test, so it is refused on its own.
    if (!entry.restoreTo.empty() &&
        (entry.restoreTo == "\n" || entry.restoreTo.find('\n') != entry.restoreTo.size() - 1)) {
      fail("restore path without exactly one final line feed", entry.restoreTo);
    }
  }
  for (const BackupTag& tag : catalog.tags) {
    for (const BackupTagMember& member : tag.members) {
      if (member.fileIndex < 0 || static_cast<size_t>(member.fileIndex) >= catalog.files.size()) {
        fail("tag member out of range", std::to_string(member.fileIndex));
      }
    }
    // Unlike a restore path, a comment may not be empty.
    if (tag.comment.empty() || tag.comment.find('\n') != tag.comment.size() - 1) {
      fail("comment without exactly one final line feed", tag.comment);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BackupCatalog first;
  // A fixed root, so that the path check has something to resolve against.
  first.rootDir = "/srv/web";
  parseBackupCatalog(text, first);
  checkPromises(first);
  std::string written = backupCatalogText(first);

  BackupCatalog second;
  second.rootDir = first.rootDir;
  parseBackupCatalog(written, second);
  checkPromises(second);
  std::string rewritten = backupCatalogText(second);
  // The raw input may be normalised by the first read, so only the second write is compared with
  // the first.
  if (rewritten != written) {
    fail("written catalogue does not read back the same", written + "----\n" + rewritten);
  }
  return 0;
}
