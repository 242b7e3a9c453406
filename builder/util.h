#ifndef BUILDER_UTIL_H_
#define BUILDER_UTIL_H_

// File-system and account utilities of the instance builder. Operations that
// can fail return an error text; an empty text means success.

#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_text.h"
#include "builder/env.h"

struct InstanceParams;

// Quotes a value for the POSIX shell so that it reaches the command as one
// word, whatever blanks, quotes or metacharacters it holds. A non-empty value
// of letters, digits and _./:=@%+,- only is returned unchanged.
std::string shellQuote(std::string_view value);

// Hands the line to the shell; returns its exit status unchanged.
int runShellCommand(Env& env, const std::string& commandLine);

// True when stat() (links followed) succeeds on the path.
bool pathExists(Env& env, const std::string& path);

// Creates the directory when missing (-1 if that fails), then sets its mode to
// exactly `mode` in every case and returns 0.
int makeDirMode(Env& env, const std::string& path, mode_t mode);

// "Cannot write to PATH (what errno says)": the writers' message for a file
// they could not open, write or close.
[[nodiscard]] std::string cannotWriteError(const std::string& path);

// Creates every missing directory along the path with `mode`; existing ones
// keep theirs. "mkdir %s failed (%s)" on the first prefix that fails; errno
// is then left as that failure set it, for a caller whose message for it is
// worded otherwise.
[[nodiscard]] std::string makeDirTree(Env& env, const std::string& path, mode_t mode);

// Copies a regular file; sets the process umask to 022 for good. A failed copy
// leaves a partial destination behind. A destination that is a symbolic link
// is refused ("Cannot open file %s for writing (%s)"), never written through.
[[nodiscard]] std::string copyFileMode(Env& env, const std::string& fromPath,
                                       const std::string& toPath, mode_t mode);

// Decides whether the server may run as this account (the root-only probe).
[[nodiscard]] std::string checkServerUser(Env& env, const std::string& userName);

// Changes owner and group of a tree, children first. Links are never
// followed: a link itself changes owner, its target does not. Returns the
// result of the last change (0 or -1); -1 for a relative or missing path.
int chownTree(Env& env, const std::string& path, uid_t uid, gid_t gid);

// Hands a tree (or one path, a link itself rather than its target) to the
// account when running as root; nothing and success otherwise.
[[nodiscard]] std::string chownTreeToUser(Env& env, const std::string& userName,
                                          const std::string& path);
[[nodiscard]] std::string chownToUser(Env& env, const std::string& userName,
                                      const std::string& path);

// ftw callback: files 0600, directories 0700, anything else stops the walk.
// The mode change never follows a link: a path that is one by the time it is
// changed fails (-1).
int chmodConfigItem(const char* path, const struct stat* status, int type);
// Applies chmodConfigItem over the tree without following links; 0 when
// every item got its mode. A symbolic link anywhere in the tree, dangling or
// not, stops the walk with a non-zero result and its target keeps its mode.
int chmodConfigTree(const std::string& path);

// True when the directory opens and holds nothing but "." and "..".
bool isDirectoryEmpty(const std::string& path);

// Sets `names` to the entries of the directory but "." and "..", in the
// order readdir gives them. False, with errno set, when it cannot be opened.
bool listDirectory(const std::string& path, std::vector<std::string>* names);

// True when the text holds one of the 23 shell-unsafe characters.
bool hasShellUnsafeChar(std::string_view text);

// The part of a host name before its first dot, when an unsafe character
// follows that dot; the name unchanged otherwise.
std::string shortHostName(const std::string& name);

// True when the Java runtime under javaHome is 1.4.1_03 or later.
bool checkJavaVersion(Env& env, const std::string& javaHome);

// Overwrites the selected (non-zero) versions of the record from a
// colon-separated list; null changes nothing.
void parseComponentVersions(InstanceParams& params, const char* versionList);

// Replaces the file at `path` by one holding `content`, so that a reader (or
// a crash) sees either the old file or the new one whole (base/replace_file.h:
// the old file's mode and, running as root, its owner are kept; `mode`, less
// the umask, for a new one). A link or other non-regular file at `path` is
// refused. On failure `path` is untouched and errno tells why. When
// `keptOpen` is given it receives the new file, open for reading and writing.
[[nodiscard]] bool replaceFileContents(Env& env, const std::string& path,
                                       std::string_view content, mode_t mode = 0666,
                                       FileDescriptor* keptOpen = nullptr);

// The same, for content too large to hold at once: `write` writes it to the
// descriptor it is given and returns false (errno set) when it cannot.
[[nodiscard]] bool replaceFileWith(Env& env, const std::string& path,
                                   const std::function<bool(int fd)>& write, mode_t mode = 0666,
                                   FileDescriptor* keptOpen = nullptr);

// Reads a whole file into `text`. Returns its length; 0 (text empty) for a
// missing or empty file; -1 when it cannot be opened; -2 when nothing could be
// read.
int readWholeFile(Env& env, const std::string& path, std::string* text);

#endif  // BUILDER_UTIL_H_
