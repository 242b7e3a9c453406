/*
 * Lists the instance directories of a server root and finds the first file that keeps an instance
 * from being whole. listInstanceDirs keeps the entry names that isInstanceName accepts, drops the
 * administration server and sorts the result by id. missingInstancePart walks instanceFiles(id) in
 * order through a lookup callback; the TreeDir overload supplies that lookup from stat.
 */
#include "serverroot/instance_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "serverroot/layout.h"
#include "tree/tree_dir.h"

Status listInstanceDirs(const std::string& root, std::vector<InstanceEntry>* list) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    // errno is saved before the message is built, because the string work and systemErrorText may
    // change it.
    int err = errno;
    return Status::failure(err, "cannot read the server root " + root + ": " + systemErrorText(err));
  }
  // The list is cleared only after opendir succeeds, so a failure leaves the caller's vector
  // untouched.
  list->clear();
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (isInstanceName(name) && name != kAdminServerId)
      list->push_back({std::string(name), root + "/" + std::string(name)});
  }
  ::closedir(dir);
  std::sort(list->begin(), list->end(),
            [](const InstanceEntry& a, const InstanceEntry& b) { return a.id < b.id; });
  return {};
}

std::string missingInstancePart(std::string_view id, const PartLookup& look) {
  for (const std::string& file : instanceFiles(id)) {
    PartStatus part = look(file);
    if (part.type == 0) return file + " is missing";
    if (part.type != S_IFREG) return file + " is not a regular file";
    if (part.size == 0 && mustBeNonEmpty(file)) return file + " is empty";
  }
  return "";
}

std::string missingInstancePart(std::string_view id, const TreeDir& instance) {
  return missingInstancePart(id, [&instance](const std::string& file) {
    struct stat st;
    // A failed stat gives type 0, which the check reports as "is missing".
    if (!instance.stat(file, &st).ok()) return PartStatus{};
    return PartStatus{st.st_mode & S_IFMT, st.st_size};
  });
}
