#ifndef LARKINCTL_ACCOUNT_READS_H_
#define LARKINCTL_ACCOUNT_READS_H_

// How larkinctl, run as root, reads the files of an instance tree: through
// the tree layer (tree/tree_dir.h: no link followed, nothing but a regular
// file opened, every read bounded) and as the account that owns the
// directory holding each file (tree/as_account.h), so that what an account
// plants in its tree makes larkinctl read nothing the account could not read
// itself. The reads of one tree are made together, one child per owning
// account, and come back as data for the caller to parse. A file in a
// directory that root owns, or any file when larkinctl does not run as root,
// is read in this process.
//
// Error convention: each read's outcome is in its FileRead, as the tree
// layer's code (0: read; ENOENT: not there) and a message for people that
// names the path. decodeFileReads() answers only whether the data decoded;
// its caller words that failure into each read.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class TreeDir;

enum class ReadKind {
  kStatus,  // only whether it is there, and what it is
  kOpen,    // also that it opens for reading as a regular file; nothing is read
  kWhole,   // its whole text; a file over maxBytes is refused (EFBIG)
  kTail,    // its last maxBytes bytes
};

struct FileRequest {
  std::string path;  // below the tree, "config/server.xml"
  ReadKind kind = ReadKind::kWhole;
  size_t maxBytes = 0;  // kWhole and kTail
};

struct FileRead {
  mode_t type = 0;        // S_IFMT bits of what is at the path, a link not followed; 0 when unknown
  long long size = 0;     // its size; for a tail, up to the end of what was read
  int code = 0;           // 0, or why it could not be looked at or read
  long long offset = 0;   // where `text` starts in the file
  std::string message;    // when `code` is not 0: the path and what went wrong
  std::string text;       // kWhole: the text; kTail: the bytes that end the file

  bool isMissing() const { return code == ENOENT; }
  // A tail that left out the bytes before `text`.
  bool isCut() const { return offset > 0; }
};

// The outcomes of requests, by the request's path.
using FileReads = std::map<std::string, FileRead>;

// The data a reading child hands back: per read seven fields, each made by
// appendDataField (tree/as_account.h): path, type, size, code, offset,
// message and text, the numbers in decimal. A whole read of a 10-byte
// obj.conf (type 0100000 is 32768):
//   "15:config/obj.conf5:327682:101:01:00:10:Init fn=x\n"
std::string encodeFileReads(const FileReads& reads);
// Adds the reads of `data` to `reads`; false when a field is cut or a number
// does not read.
[[nodiscard]] bool decodeFileReads(std::string_view data, FileReads* reads);

// Reads `request` below `dir` with the running account's rights.
FileRead readBelow(const TreeDir& dir, const FileRequest& request);

// Reads every request below `tree`, each as the owner of the directory that
// holds it: one child per account, none for a directory root owns or when
// not running as root. A directory on the way that does not open gives its
// failure to the requests below it; a child that fails gives its failure to
// all of its requests.
FileReads readAsOwners(const TreeDir& tree, const std::vector<FileRequest>& requests);

#endif  // LARKINCTL_ACCOUNT_READS_H_
