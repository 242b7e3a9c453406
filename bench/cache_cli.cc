// cache_cli FILE: reads an install cache once with the reader coresetup
// uses and exits, so that its peak memory can be set beside coresetup's.
#include <cstdio>

#include "setuplib/install_cache.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: cache_cli FILE\n", stderr);
    return 2;
  }
  InstallCache cache(argv[1]);
  if (cache.isEmpty()) {
    std::fprintf(stderr, "cache_cli: nothing read from %s\n", argv[1]);
    return 1;
  }
  std::printf("%d sections\n", cache.sectionCount());
  return 0;
}
