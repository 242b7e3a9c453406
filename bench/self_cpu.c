/* Preloaded into coresetup or install by bench/coresetup.sh and
 * bench/programs.sh: at exit, appends the CPU time the process used itself
 * (children excluded) to $SELF_CPU_LOG, in microseconds. Only a process named
 * $SELF_CPU_NAME (default "coresetup") reports; every other process that
 * inherits the preload stays silent. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

__attribute__((destructor)) static void reportSelfCpu(void) {
  const char* log = getenv("SELF_CPU_LOG");
  const char* name = getenv("SELF_CPU_NAME");
  if (name == NULL) name = "coresetup";
  if (log == NULL || strcmp(program_invocation_short_name, name) != 0) return;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return;
  long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
            ru.ru_stime.tv_usec;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fprintf(f, "%ld\n", us);
  fclose(f);
}
