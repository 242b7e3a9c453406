#ifndef SERVERROOT_INSTANCE_LIST_H_
#define SERVERROOT_INSTANCE_LIST_H_

// The instances of a server root and whether each is whole. Every program
// that lists, starts or shows instances takes them from here: startall (the
// server library's make_conflist), larkinctl and the console.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

class TreeDir;

struct InstanceEntry {
  std::string id;   // the directory name, "https-www"
  std::string dir;  // root + "/" + id
};

// The instance directories "https-ID" of `root` (any entry so named that is
// not the administration server; whether it is a directory is the whole
// test's to say), sorted by name. Fails with the errno of opendir and
// "cannot read the server root ROOT: REASON".
[[nodiscard]] Status listInstanceDirs(const std::string& root, std::vector<InstanceEntry>* list);

// What is at one path of an instance: its S_IFMT type (0 when nothing is
// there or it cannot be looked at) and size.
struct PartStatus {
  mode_t type = 0;
  long long size = 0;
};
using PartLookup = std::function<PartStatus(const std::string& file)>;

// Why the instance `id` whose files `look` describes is not whole, for the
// first file of instanceFiles(id) that makes it so: "FILE is missing", "FILE
// is empty" or "FILE is not a regular file"; empty when it is whole.
std::string missingInstancePart(std::string_view id, const PartLookup& look);
// The same, looking below `instance` through the tree layer.
std::string missingInstancePart(std::string_view id, const TreeDir& instance);

#endif  // SERVERROOT_INSTANCE_LIST_H_
