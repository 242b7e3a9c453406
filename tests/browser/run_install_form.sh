#!/usr/bin/env bash
# Runs install_form.test.mjs against a real CGI host:
#   tests/browser/run_install_form.sh LAID_OUT_ROOT
# LAID_OUT_ROOT is a server root laid out by `cmake --install` (CTest passes
# build/e2e-server-root). The script copies it into a private temporary
# directory, configures it with coresetup, serves its CGI programs with
# scripts/cgi-host.sh on a free loopback port, runs the browser test and stops
# the host again. Everything it made is removed at the end.
#
# A missing lighttpd, node, Chromium (CHROMIUM, default /usr/bin/chromium) or
# node_modules is a failure, not a skip: scripts/install-deps.sh installs them.
set -euo pipefail

# shellcheck source=host_lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/host_lib.sh"

[ $# -eq 1 ] || host_fail "usage: $0 LAID_OUT_ROOT"
laidOut=$1
host_require_tools "$laidOut" bin/https/bin/coresetup bin/https/httpadmin/bin/install

work=$(mktemp -d "${TMPDIR:-/tmp}/install-form.XXXXXX")
# Started by root, the daemon serves as the server user, which must reach
# the instance through this directory.
chmod 755 "$work"
cleanup() {
  host_stop
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
host_configure_root "$laidOut" "$root" "$work/coresetup.log"

hostDir=$work/host
host_start "$root" "$HOST_PORT" "$hostDir" "$work/host.log"

status=0
CGI_BASE_URL=http://127.0.0.1:$HOST_PORT SERVER_ROOT=$root \
  ADMIN_NAME=$HOST_ADMIN_NAME ADMIN_PASSWORD=$HOST_ADMIN_PASSWORD CHROMIUM=$HOST_CHROMIUM \
  node "$HOST_LIB_DIR/install_form.test.mjs" || status=$?
host_result $status "$hostDir" || status=$?
exit $status
