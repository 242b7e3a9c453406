/* Preloaded into a program by bench/programs.sh: at exit, appends to
 * $PHASE_CPU_LOG the CPU time (user + system, in microseconds) the process
 * spent between this library's constructor and its destructor, that is from
 * just before main() to exit, without the exec, the dynamic loader and the
 * teardown, and without children. Only a process named $PHASE_CPU_NAME
 * reports; the shells and perl children that inherit the preload stay
 * silent. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static struct timespec start;

static long elapsedMicroseconds(const struct timespec* from) {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return (now.tv_sec - from->tv_sec) * 1000000L + (now.tv_nsec - from->tv_nsec) / 1000;
}

static int isMeasured(void) {
  const char* name = getenv("PHASE_CPU_NAME");
  return name != NULL && getenv("PHASE_CPU_LOG") != NULL &&
         strcmp(program_invocation_short_name, name) == 0;
}

__attribute__((constructor)) static void markStart(void) {
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
}

__attribute__((destructor)) static void reportPhase(void) {
  if (!isMeasured()) return;
  long us = elapsedMicroseconds(&start);
  FILE* f = fopen(getenv("PHASE_CPU_LOG"), "a");
  if (f == NULL) return;
  fprintf(f, "%ld\n", us);
  fclose(f);
}
