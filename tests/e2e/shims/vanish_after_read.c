/* Preloaded into a program under test: the first time the program opens the
 * file named by VANISH_AFTER_READ for reading, the file is removed as soon as
 * the program closes it again, as if another process deleted it between two
 * readings. Only fopen/fopen64 and fclose are wrapped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef FILE* OpenFunction(const char*, const char*);
typedef int CloseFunction(FILE*);

static FILE* watched;
static int done;

/* ISO C has no cast from dlsym's object pointer to a function pointer;
 * POSIX guarantees the representations match, so the bytes are copied. */
static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

static FILE* openWatched(const char* name, const char* path, const char* mode) {
  OpenFunction* real;
  void* symbol = next(name);
  memcpy(&real, &symbol, sizeof real);
  FILE* file = real(path, mode);
  const char* target = getenv("VANISH_AFTER_READ");
  if (file != NULL && !done && target != NULL && strcmp(path, target) == 0 && mode[0] == 'r') {
    watched = file;
  }
  return file;
}

FILE* fopen(const char* path, const char* mode) { return openWatched("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return openWatched("fopen64", path, mode); }

int fclose(FILE* file) {
  CloseFunction* real;
  void* symbol = next("fclose");
  memcpy(&real, &symbol, sizeof real);
  int result = real(file);
  if (file == watched && !done) {
    done = 1;
    unlink(getenv("VANISH_AFTER_READ"));
  }
  return result;
}
