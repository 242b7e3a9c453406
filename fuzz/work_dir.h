#ifndef FUZZ_WORK_DIR_H_
#define FUZZ_WORK_DIR_H_

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Creates a fresh private directory for one fuzzer's files and returns its
// path; aborts when that fails. The readers take paths, so every input goes
// through a file: the directory is put in memory (/dev/shm) where there is
// one, since a disk makes each run wait for its writes.
inline std::string makeFuzzWorkDir(const char* name) {
  struct stat st;
  std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/" + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    std::abort();
  }
  return pattern;
}

#endif  // FUZZ_WORK_DIR_H_
