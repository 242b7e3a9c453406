/*
 * Entry point of the help CGI; its exit status is runTutor's.
 */
#include "console/tutor.h"

int main() { return runTutor(); }
