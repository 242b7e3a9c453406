#include "base/replace_file.h"

#include <unistd.h>

namespace {

// A file of our temporary name can only be left by a dead process that had
// our pid, so it is removed once.
FileDescriptor createTemporary(ReplaceDir& dir, const std::string& temporary, mode_t mode) {
  FileDescriptor file(dir.createNew(temporary, mode));
  if (!file.isOpen() && errno == EEXIST) {
    if (dir.remove(temporary) != 0) {
      errno = EEXIST;
      return file;
    }
    file = FileDescriptor(dir.createNew(temporary, mode));
  }
  return file;
}

}  // namespace

int replaceFileIn(ReplaceDir& dir, const std::string& name, const std::function<bool(int fd)>& write,
                  mode_t newMode, FileDescriptor* keptOpen, struct stat* old) {
  struct stat found;
  const bool hasOld = dir.lstat(name, &found) == 0;
  if (!hasOld && errno != ENOENT) return errno;
  if (old != nullptr && hasOld) *old = found;
  if (hasOld && !S_ISREG(found.st_mode)) return S_ISLNK(found.st_mode) ? ELOOP : kNotRegular;

  // Hidden, so that what lists a directory's files never takes a temporary
  // file a crash left for one of them.
  const size_t base = name.rfind('/') + 1;  // npos + 1 is 0
  const std::string temporary =
      name.substr(0, base) + "." + name.substr(base) + ".new-" + std::to_string(dir.processId());
  FileDescriptor file = createTemporary(dir, temporary, newMode);
  if (!file.isOpen()) return errno;
  // The old file's owner and mode are set before the text is written, so the
  // text is never readable by more than the old file allowed.
  bool isDone = !hasOld || ((!dir.isRoot() || ::fchown(file.get(), found.st_uid, found.st_gid) == 0) &&
                            ::fchmod(file.get(), found.st_mode & 07777) == 0);
  isDone = isDone && write(file.get()) && dir.fsync(file.get()) == 0;
  // A failed close can be the first sign that the data never reached the disk.
  if (!keptOpen) isDone = file.reset() == 0 && isDone;
  if (isDone && dir.rename(temporary, name) == 0) {
    if (keptOpen) *keptOpen = std::move(file);
    return 0;
  }
  const int err = errno != 0 ? errno : EIO;
  dir.remove(temporary);
  return err;
}
