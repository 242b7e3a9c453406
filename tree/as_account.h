#ifndef TREE_AS_ACCOUNT_H_
#define TREE_AS_ACCOUNT_H_

// Work inside a tree another account owns is done as that account: a forked
// child drops to it (setgroups, setgid, setuid, verified, and made
// non-dumpable so that the account cannot attach to it), does the work and
// hands its results back as data. The account can then make root do nothing
// it could not do itself. Without root rights, or for a tree root owns, the
// child keeps the running account.
//
// The child's standard output and error reach the caller's streams through
// the parent, which escapes every control character but line feed and tab
// as "\xNN": what the account wrote into its files cannot drive root's
// terminal.
//
// Error convention: the result's `status` is the work's exit status; when
// the child could not be made or did not end normally, `status` is -1 and
// `error` says why.

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tree/tree_dir.h"

struct TreeAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account that owns the open directory: its owner, with the group of
// that user's password entry (the directory's group when it has none).
[[nodiscard]] TreeStatus treeOwner(const TreeDir& dir, TreeAccount* account);

struct AccountRunResult {
  int status = -1;
  std::string data;   // what the work handed back, when no sink took it
  std::string error;  // when status is -1
};

// What runs in the child: it writes its report to `out` and `err`, may
// fill `data`, and returns the exit status (0 to 255). It runs in a forked
// copy of a single-threaded program, so it may use the whole library.
using AccountWork = std::function<int(std::FILE* out, std::FILE* err, std::string* data)>;

// Receives the data the work hands back, chunk by chunk, as it comes;
// returning false ends the child at once (SIGKILL) and the run fails.
using AccountDataSink = std::function<bool(std::string_view chunk)>;

// Runs `work` as `account` and relays its report to `out` and `err`. The
// data goes to `onData` when one is given (large or binary results, such as
// an archive), otherwise into the result's `data`.
AccountRunResult runAsAccount(const TreeAccount& account, std::FILE* out, std::FILE* err,
                              const AccountWork& work, const AccountDataSink& onData = {});

// Work whose data is too large to hold: it writes its report to its
// standard output and error, and the data itself, as it goes, to the pipe
// `dataFd` (a program it execs may take that as its standard output); it
// returns the exit status (0 to 255).
using AccountStreamWork = std::function<int(int dataFd)>;

// runAsAccount for work that streams its data to `onData` while it runs.
AccountRunResult streamAsAccount(const TreeAccount& account, std::FILE* out, std::FILE* err,
                                 const AccountStreamWork& work, const AccountDataSink& onData);

// Data handed back is a sequence of fields, each its length in decimal, ':'
// and its bytes, so any byte may appear in a field.
void appendDataField(std::string* data, std::string_view field);
// Takes the first field off `data`; false when none is left or it is cut.
bool takeDataField(std::string_view* data, std::string* field);

// `text` with every control character but line feed and tab as "\xNN".
std::string escapeControlChars(std::string_view text);

// A stream that writes to `target` what it is given with escapeControlChars()
// applied, flushing `target` whenever it is flushed itself. For a program's
// report that may quote what an account wrote. The caller closes it with
// fclose() (which leaves `target` open); nullptr when it cannot be made.
std::FILE* openEscapingStream(std::FILE* target);

#endif  // TREE_AS_ACCOUNT_H_
