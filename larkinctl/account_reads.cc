/*
 * Reads files below an instance tree, each as the account that owns the directory holding it.
 * readAsOwners opens each directory named in the requests once, looks up its owner and groups the
 * requests into batches by owner uid. A batch is read in this process when the process is not root
 * or the owner is root; otherwise readBatch runs it in a child through runAsAccount. The child
 * runs readBelow on each item, encodes the outcomes with encodeFileReads, and the parent decodes
 * them with decodeFileReads. readBelow stats the path first, so type and size are filled even when
 * the open or read that follows fails.
 */
#include "larkinctl/account_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <utility>

#include "base/error_text.h"
#include "base/file_io.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

// Only code and message are set; type, size and offset stay 0.
FileRead failedRead(const TreeStatus& status) {
  FileRead read;
  read.code = status.code;
  read.message = status.message;
  return read;
}

// Splits "a/b/c" into "a/b" and "c".
std::pair<std::string, std::string> splitPath(std::string_view path) {
  // With no slash the directory part is empty: "obj.conf" splits into "" and "obj.conf".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The last request.maxBytes bytes of the file, read from where they start,
// never the whole file first.
TreeStatus readTail(const TreeDir& dir, const FileRequest& request, FileRead* read) {
  FileDescriptor file;
  struct stat st;
  if (auto status = dir.openFile(request.path, O_RDONLY, &file, &st); !status.ok()) return status;
  const off_t bound = static_cast<off_t>(request.maxBytes);
  // For a 14-byte file and maxBytes 8, start is 6 and the tail is bytes 6 to 13; a file no larger
  // than the bound starts at 0 and is not seeked.
  const off_t start = st.st_size > bound ? st.st_size - bound : 0;
  if (start > 0 && ::lseek(file.get(), start, SEEK_SET) < 0) {
    return TreeStatus::failure(errno, "cannot read " + dir.pathOf(request.path) + ": " +
                                          systemErrorText(errno));
  }
  read->text.clear();
  // EFBIG: the file grew while it was read; what came is still its end.
  if (int err = readToEnd(file.get(), &read->text, request.maxBytes); err != 0 && err != EFBIG) {
    return TreeStatus::failure(err, "cannot read " + dir.pathOf(request.path) + ": " +
                                        systemErrorText(err));
  }
  read->offset = start;
  // The size comes from where this read ended, not from st_size: start 6 plus 8 bytes read gives
  // 14.
  read->size = start + static_cast<off_t>(read->text.size());
  return {};
}

bool takeNumber(std::string_view* data, long long* number) {
  std::string field;
  if (!takeDataField(data, &field)) return false;
  // from_chars takes no '+' or leading space, and the end check refuses trailing bytes, so "12x"
  // fails.
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *number);
  return ec == std::errc() && end == field.data() + field.size();
}

// A request, with the directory that holds its file.
struct Item {
  std::string path;  // as requested
  // Points into the `dirs` map of readAsOwners, whose nodes stay put while the batches are read.
  const TreeDir* dir;
  FileRequest below;  // relative to `dir`
};

// The requests one account reads, and whether it is this process.
struct Batch {
  TreeAccount account;
  bool isHere = false;
  std::vector<Item> items;
};

FileReads readItems(const std::vector<Item>& items) {
  FileReads reads;
  // A path requested twice keeps the later read.
  for (const Item& item : items) reads[item.path] = readBelow(*item.dir, item.below);
  return reads;
}

void readBatch(const Batch& batch, FileReads* reads) {
  if (batch.isHere) {
    reads->merge(readItems(batch.items));
    return;
  }
  // The callback hands back the encoded reads as data and exits 0; a negative run status is the
  // run's own failure, with its text in run.error.
  AccountRunResult run = runAsAccount(batch.account, stdout, stderr,
                                      [&](std::FILE*, std::FILE*, std::string* data) {
                                        *data = encodeFileReads(readItems(batch.items));
                                        return 0;
                                      });
  FileReads handed;
  // A nonzero status or data that does not decode fails every item of the batch; `why` names
  // run.error only for a negative status and blames the data otherwise.
  bool isHanded = run.status == 0 && decodeFileReads(run.data, &handed);
  std::string why = run.status < 0 ? run.error : "its reader handed back unreadable data";
  for (const Item& item : batch.items) {
    auto found = handed.find(item.path);
    // A path missing from the decoded data gets the same ECHILD failure, naming the full path and
    // the uid.
    if (isHanded && found != handed.end()) {
      (*reads)[item.path] = std::move(found->second);
    } else {
      (*reads)[item.path] = failedRead(TreeStatus::failure(
          ECHILD, "cannot read " + item.dir->pathOf(item.below.path) + " as uid " +
                      std::to_string(batch.account.uid) + ": " + why));
    }
  }
}

}  // namespace

std::string encodeFileReads(const FileReads& reads) {
  std::string data;
  // Seven fields per read, in map order, in the order decodeFileReads takes them back.
  for (const auto& [path, read] : reads) {
    appendDataField(&data, path);
    appendDataField(&data, std::to_string(read.type));
    appendDataField(&data, std::to_string(read.size));
    appendDataField(&data, std::to_string(read.code));
    appendDataField(&data, std::to_string(read.offset));
    appendDataField(&data, read.message);
    appendDataField(&data, read.text);
  }
  return data;
}

bool decodeFileReads(std::string_view data, FileReads* reads) {
  // Empty data decodes to nothing and true; on a cut read the reads decoded before it are already
  // in `reads` when false is returned.
  while (!data.empty()) {
    std::string path;
    FileRead read;
    long long type = 0;
    long long code = 0;
    if (!takeDataField(&data, &path) || !takeNumber(&data, &type) ||
        !takeNumber(&data, &read.size) || !takeNumber(&data, &code) ||
        !takeNumber(&data, &read.offset) || !takeDataField(&data, &read.message) ||
        !takeDataField(&data, &read.text)) {
      return false;
    }
    // type and code go through long long because takeNumber takes only that width.
    read.type = static_cast<mode_t>(type);
    read.code = static_cast<int>(code);
    (*reads)[path] = std::move(read);
  }
  return true;
}

FileRead readBelow(const TreeDir& dir, const FileRequest& request) {
  struct stat st;
  // A failed stat leaves type 0, which callers see as unknown.
  if (auto status = dir.stat(request.path, &st); !status.ok()) return failedRead(status);
  FileRead read;
  read.type = st.st_mode & S_IFMT;
  read.size = st.st_size;
  TreeStatus status;
  switch (request.kind) {
    case ReadKind::kStatus:
      break;
    case ReadKind::kOpen: {
      FileDescriptor file;
      // The descriptor is dropped at once; only the status of the open counts.
      status = dir.openFile(request.path, O_RDONLY, &file);
      break;
    }
    case ReadKind::kWhole:
      status = dir.readFile(request.path, request.maxBytes, &read.text);
      break;
    case ReadKind::kTail:
      status = readTail(dir, request, &read);
      break;
  }
  // A failed open or read keeps type and size from stat but drops any partial text and the offset,
  // so a failed tail never looks cut.
  if (!status.ok()) {
    read.code = status.code;
    read.message = status.message;
    read.offset = 0;
    read.text.clear();
  }
  return read;
}

FileReads readAsOwners(const TreeDir& tree, const std::vector<FileRequest>& requests) {
  // Each directory on the way is opened, and its owner looked up, once.
  struct Dir {
    TreeDir dir;
    TreeStatus status;
    TreeAccount owner;
  };
  std::map<std::string, Dir> dirs;
  // Key -1 gathers every request read here, whatever the owner of its directory.
  std::map<long long, Batch> batches;  // by uid; -1 for this process
  const bool isRoot = ::geteuid() == 0;
  FileReads reads;
  for (const FileRequest& request : requests) {
    auto [dirPart, name] = splitPath(request.path);
    // Only a directory's first request opens it and looks up its owner; later requests in it reuse
    // the stored status.
    auto [found, isNew] = dirs.try_emplace(dirPart);
    Dir& dir = found->second;
    if (isNew) {
      dir.status = tree.openDir(dirPart, &dir.dir);
      if (dir.status.ok()) dir.status = treeOwner(dir.dir, &dir.owner);
    }
    if (!dir.status.ok()) {
      reads[request.path] = failedRead(dir.status);
      continue;
    }
    // When not running as root every request is read here; as root, only those in a directory root
    // owns.
    const bool isHere = !isRoot || dir.owner.uid == 0;
    Batch& batch = batches[isHere ? -1 : static_cast<long long>(dir.owner.uid)];
    // In the -1 batch this account changes from request to request, but readBatch uses it only
    // when isHere is false.
    batch.account = dir.owner;
    batch.isHere = isHere;
    // The batch is given only the name, to be read below the directory already opened.
    FileRequest below = request;
    below.path = name;
    batch.items.push_back({request.path, &dir.dir, std::move(below)});
  }
  // Batches run in uid order, the in-process batch first.
  for (const auto& [uid, batch] : batches) readBatch(batch, &reads);
  return reads;
}
