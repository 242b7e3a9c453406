#!/usr/bin/env bash
# Runs console.test.mjs against a real CGI host:
#   tests/browser/run_console.sh LAID_OUT_ROOT
# LAID_OUT_ROOT is a server root laid out by `cmake --install` (CTest passes
# build/e2e-server-root). The script copies it into a private temporary
# directory, configures it with coresetup (the instance https-www on a free
# loopback port, stopped), serves the CGI programs with scripts/cgi-host.sh
# on another free port and runs the browser test, which writes its
# screenshots to console-screenshots/ of the current directory, so a test run
# leaves the checkout alone (SCREENSHOT_DIR=docs refreshes the copies docs/console.md shows).
#
# At the end it stops every instance and the host and removes everything it
# made; a process still running from the temporary directory after that fails
# the run. A missing lighttpd, node, Chromium (CHROMIUM, default
# /usr/bin/chromium) or node_modules is a failure, not a skip:
# scripts/install-deps.sh installs them.
set -euo pipefail

# shellcheck source=host_lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/host_lib.sh"

[ $# -eq 1 ] || host_fail "usage: $0 LAID_OUT_ROOT"
laidOut=$1
host_require_tools "$laidOut" bin/https/bin/coresetup bin/https/bin/lanternd-wdog \
  bin/https/httpadmin/bin/install bin/https/httpadmin/bin/index bin/https/httpadmin/bin/tutor

screenshots=${SCREENSHOT_DIR:-$PWD/console-screenshots}
mkdir -p "$screenshots"

work=$(mktemp -d "${TMPDIR:-/tmp}/console.XXXXXX")
# Started by root, the daemons serve as the server user, which must reach
# the instances through this directory.
chmod 755 "$work"
root=$work/root
cleanup() {
  local status=$?
  host_stop_instances "$root" "$work/stop.log"
  host_stop
  host_no_leftovers "$work" || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

host_configure_root "$laidOut" "$root" "$work/coresetup.log"

hostDir=$work/host
host_start "$root" "$HOST_PORT" "$hostDir" "$work/host.log"

status=0
CGI_BASE_URL=http://127.0.0.1:$HOST_PORT SERVER_ROOT=$root SCREENSHOT_DIR=$screenshots \
  ADMIN_NAME=$HOST_ADMIN_NAME ADMIN_PASSWORD=$HOST_ADMIN_PASSWORD CHROMIUM=$HOST_CHROMIUM \
  node "$HOST_LIB_DIR/console.test.mjs" || status=$?
host_result $status "$hostDir" || status=$?
exit $status
