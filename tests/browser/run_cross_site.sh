#!/usr/bin/env bash
# Runs cross_site.test.mjs against a real CGI host:
#   tests/browser/run_cross_site.sh LAID_OUT_ROOT
# LAID_OUT_ROOT is a server root laid out by `cmake --install` (CTest passes
# build/e2e-server-root). The script copies it into a private temporary
# directory and configures it with coresetup (the instance https-www on a free
# loopback port), checks that scripts/cgi-host.sh refuses to serve the root
# while root's copy of the administrator's password (setup/console/admpw) is
# missing, serves the CGI programs
# with scripts/cgi-host.sh on another free port, and once more over TLS
# (--tls, with a certificate made for this run) on a third, and runs the
# browser test.
#
# At the end it stops every instance and the host and removes everything it
# made; a process still running from the temporary directory after that fails
# the run. A missing lighttpd, node, Chromium (CHROMIUM, default
# /usr/bin/chromium), node_modules, openssl or lighttpd's TLS module is a
# failure, not a skip:
# scripts/install-deps.sh installs them.
set -euo pipefail

# shellcheck source=host_lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/host_lib.sh"

[ $# -eq 1 ] || host_fail "usage: $0 LAID_OUT_ROOT"
laidOut=$1
host_require_tools "$laidOut" bin/https/bin/coresetup bin/https/bin/lanternd-wdog \
  bin/https/httpadmin/bin/install bin/https/httpadmin/bin/startall

work=$(mktemp -d "${TMPDIR:-/tmp}/cross-site.XXXXXX")
# Started by root, the daemons serve as the server user, which must reach
# the instances through this directory.
chmod 755 "$work"
root=$work/root
cleanup() {
  local status=$?
  host_stop_instances "$root" "$work/stop.log"
  host_stop
  if [ -f "$work/tls/lighttpd.pid" ]; then
    kill "$(cat "$work/tls/lighttpd.pid")" 2>/dev/null || true
  fi
  host_no_leftovers "$work" || status=1
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

host_configure_root "$laidOut" "$root" "$work/coresetup.log"

# The host checks root's copy of the password, not the administration
# server's own admpw, which that server's account could replace.
admpw=$root/setup/console/admpw
[ -s "$admpw" ] || host_fail "coresetup wrote no $admpw"
mv "$admpw" "$work/admpw"
if CGI_HOST_DIR=$work/refused "$HOST_REPO/scripts/cgi-host.sh" "$root" "$HOST_PORT" >"$work/refused.log" 2>&1; then
  host_fail "cgi-host.sh served a root without $admpw"
fi
grep -qF "$admpw is missing" "$work/refused.log" ||
  host_fail "cgi-host.sh did not name the missing $admpw: $(cat "$work/refused.log")"
mv "$work/admpw" "$admpw"

hostDir=$work/host
host_start "$root" "$HOST_PORT" "$hostDir" "$work/host.log"

command -v openssl >/dev/null || host_fail "openssl is not installed; run scripts/install-deps.sh"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" \
  >"$work/openssl.log" 2>&1 || host_fail "openssl req failed: $(cat "$work/openssl.log")"
tlsPort=$(host_free_port)
CGI_HOST_DIR=$work/tls "$HOST_REPO/scripts/cgi-host.sh" "$root" "$tlsPort" \
  --tls "$work/tls.crt" "$work/tls.key" >"$work/tls.log" 2>&1 ||
  host_fail "the TLS host did not start: $(cat "$work/tls.log")"

status=0
CGI_BASE_URL=http://127.0.0.1:$HOST_PORT SERVER_ROOT=$root INSTANCE_PORT=$HOST_HTTP_PORT \
  TLS_BASE_URL=https://127.0.0.1:$tlsPort TLS_CA=$work/tls.crt \
  ADMIN_NAME=$HOST_ADMIN_NAME ADMIN_PASSWORD=$HOST_ADMIN_PASSWORD CHROMIUM=$HOST_CHROMIUM \
  node "$HOST_LIB_DIR/cross_site.test.mjs" || status=$?
host_result $status "$hostDir" || status=$?
exit $status
