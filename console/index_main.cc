/*
 * Entry point of the console program, which hands control to runConsole.
 */
#include "console/console.h"

// The process exit status is whatever runConsole returns.
int main() { return runConsole(); }
