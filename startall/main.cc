/*
 * Entry point that returns whatever runStartall returns as the exit status.
 */
#include "startall/startall.h"

int main() { return runStartall(); }
