// sha1_cli FILE: prints the file's SHA-1 as sha1sum does, read in 64 KiB
// blocks through the builder's SHA-1, so it can be timed beside sha1sum.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "builder/sha1.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: sha1_cli FILE\n", stderr);
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  SHA1Context ctx;
  https_SHA1_Begin(&ctx);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (n == 0) break;
    https_SHA1_Update(&ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[SHA1_LENGTH];
  unsigned int length = 0;
  if (!https_SHA1_End(&ctx, digest, &length, sizeof digest)) return 1;
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
  std::printf("  %s\n", argv[1]);
  return 0;
}
