#include "coresetup/driver.h"

int main(int argc, char** argv) { return runCoresetup(argc, argv); }
