/* Preloaded into coresetup by bench/coresetup.sh: at exit, appends the CPU
 * time the process used itself (children excluded) to $SELF_CPU_LOG, in
 * microseconds. Every other process that inherits the preload stays silent. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

__attribute__((destructor)) static void reportSelfCpu(void) {
  const char* log = getenv("SELF_CPU_LOG");
  if (log == NULL || strcmp(program_invocation_short_name, "coresetup") != 0) return;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return;
  long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
            ru.ru_stime.tv_usec;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fprintf(f, "%ld\n", us);
  fclose(f);
}
