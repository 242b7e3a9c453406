#ifndef PRODUCT_DAEMON_STANDIN_STOP_H_
#define PRODUCT_DAEMON_STANDIN_STOP_H_

// Stopping the server of an instance, as its `stop` script asks the
// daemon's program to do (lanternd-wdog -s INSTANCE_DIR SECONDS): the pid
// file logs/pid is read (only a regular file, never through a link, without
// waiting on a FIFO), the process it names must be the instance's own
// server (serverroot/running.h), gets SIGTERM and is waited for until it
// has ended. The process is held by a pidfd from before the check on, so a
// pid reused meanwhile is never signalled, and the wait is woken by the end
// itself, not by a clock. The messages and exit statuses are the script's:
//
//   NAME is not running                          0  (no pid file, or not a regular file)
//   NAME is not running (stale PIDFILE ignored)  0  (no such process, or not the instance's)
//   stop: PIDFILE does not hold a process id     1  (on standard error)
//   stop: cannot end NAME (pid PID)              1  (on standard error)
//   stop: NAME (pid PID) did not end within ...  1  (on standard error)
//   NAME stopped                                 0
//
// Error convention: the exit status above, with its line on `out` or `err`.

#include <cstdio>
#include <string>

int stopServer(const std::string& instanceDir, int seconds, std::FILE* out, std::FILE* err);

#endif  // PRODUCT_DAEMON_STANDIN_STOP_H_
