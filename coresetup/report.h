#ifndef CORESETUP_REPORT_H_
#define CORESETUP_REPORT_H_

class InstallLog;

// How coresetup tells of a failure: a FATAL entry in the install log, then
// the same message after "ERROR: " on standard error.
void reportError(InstallLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// How coresetup tells of something the operator should know: an INFO entry
// in the install log, then the same message on standard error.
void reportNote(InstallLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// How coresetup tells of something it changed on its own: a WARNING entry
// in the install log, then the same message after "WARNING: " on standard
// error. The run goes on.
void reportWarning(InstallLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // CORESETUP_REPORT_H_
