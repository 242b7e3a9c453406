#ifndef LARKINCTL_TREE_FILES_H_
#define LARKINCTL_TREE_FILES_H_

// File access below a server root that never follows a link. larkinctl runs
// as root over instance trees that belong to the server account, which may
// have planted links there: every directory on the way is opened with
// O_NOFOLLOW, so a link is refused (reading, writing) or removed itself
// (removing), and its target is never touched.
//
// Paths are relative to `root` ("https-www/config/obj.conf"); the root itself
// is trusted. Functions return an error text naming the path, empty on
// success.

#include <string>
#include <string_view>

// The file's text. A link, a FIFO or anything but a regular file is refused.
// Only the last `maxBytes` bytes are read when the file is larger.
[[nodiscard]] std::string readFileBelow(const std::string& root, std::string_view path,
                                        std::string* text, size_t maxBytes = 16 << 20);

// Replaces the file with `text` through a new file renamed over it, so a
// link at the path is replaced, not followed. The new file takes the owner
// and permission bits of the file it replaces (0600 and the directory's
// owner when there was none).
[[nodiscard]] std::string replaceFileBelow(const std::string& root, std::string_view path,
                                           std::string_view text);

// Removes the file, link or whole directory tree at the path. Links met
// anywhere are removed themselves. A missing path is success.
[[nodiscard]] std::string removeTreeBelow(const std::string& root, std::string_view path);

#endif  // LARKINCTL_TREE_FILES_H_
