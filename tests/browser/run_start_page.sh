#!/usr/bin/env bash
# Runs start_page.test.mjs against a real CGI host:
#   tests/browser/run_start_page.sh LAID_OUT_ROOT
# LAID_OUT_ROOT is a server root laid out by `cmake --install` (CTest passes
# build/e2e-server-root). The script copies it into a private temporary
# directory and configures it with coresetup, the instance https-www on a free
# loopback port. It turns that instance's security on and gives the root a
# certificate database whose token password is made up for this run, serves
# the CGI programs with scripts/cgi-host.sh on another free port and runs the
# browser test, which starts https-www through startall.
#
# At the end it stops https-www and the host and removes everything it made;
# a process still running from the temporary directory after that fails the
# run. A missing lighttpd, node, Chromium (CHROMIUM, default
# /usr/bin/chromium), node_modules or certutil is a failure, not a skip:
# scripts/install-deps.sh installs them.
set -euo pipefail

# shellcheck source=host_lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/host_lib.sh"

[ $# -eq 1 ] || host_fail "usage: $0 LAID_OUT_ROOT"
laidOut=$1
host_require_tools "$laidOut" bin/https/bin/coresetup bin/https/bin/lanternd-wdog \
  bin/https/httpadmin/bin/startall
command -v certutil >/dev/null || host_fail "certutil is not installed; run scripts/install-deps.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/start-page.XXXXXX")
# Started by root, the daemon serves as the server user, which must reach
# the instance through this directory.
chmod 755 "$work"
root=$work/root
cleanup() {
  local status=$?
  if [ -x "$root/https-www/stop" ]; then
    "$root/https-www/stop" >"$work/stop.log" 2>&1 ||
      { echo "$host_runner: $root/https-www/stop failed: $(cat "$work/stop.log")" >&2; status=1; }
  fi
  host_stop
  host_no_leftovers "$work" || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

host_configure_root "$laidOut" "$root" "$work/coresetup.log"

# https-www now needs the password of the root's internal token to start.
conf=$root/https-www/config/tessel.conf
[ "$(grep -cx 'Security off' "$conf")" = 1 ] || host_fail "$conf has no single line \"Security off\""
sed -i 's/^Security off$/Security on/' "$conf"
# A new password each run, with a blank and characters that a form has to
# encode, so that the secret checks cannot match by accident and a wrong
# decoding shows.
password="t0ken pw&a=%41+$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077 && printf '%s\n' "$password" >"$work/token.pw")
certutil -N -d "sql:$root/alias" -f "$work/token.pw" >"$work/certutil.log" 2>&1 ||
  host_fail "certutil -N failed: $(cat "$work/certutil.log")"
rm -f "$work/token.pw"

hostDir=$work/host
host_start "$root" "$HOST_PORT" "$hostDir" "$work/host.log"

status=0
CGI_BASE_URL=http://127.0.0.1:$HOST_PORT SERVER_ROOT=$root \
  ADMIN_NAME=$HOST_ADMIN_NAME ADMIN_PASSWORD=$HOST_ADMIN_PASSWORD HOST_STATE_DIR=$hostDir \
  INSTANCE_PORT=$HOST_HTTP_PORT TOKEN_PASSWORD=$password CHROMIUM=$HOST_CHROMIUM \
  node "$HOST_LIB_DIR/start_page.test.mjs" || status=$?
host_result $status "$hostDir" || status=$?
exit $status
