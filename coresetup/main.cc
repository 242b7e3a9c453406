/*
 * Runs coresetup on the POSIX platform and exits with its status.
 */
#include "builder/env.h"
#include "coresetup/driver.h"

int main(int argc, char** argv) {
  PosixEnv env;
  return runCoresetup(env, argc, argv);
}
