/*
 * Runs install against the real system through PosixEnv and returns its status.
 */
#include "builder/env.h"
#include "install/dispatch.h"

int main(int argc, char** argv) {
  PosixEnv env;
  return runInstall(env, argc, argv);
}
