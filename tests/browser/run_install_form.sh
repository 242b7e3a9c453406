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

fail() {
  echo "run_install_form: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: $0 LAID_OUT_ROOT"
laidOut=$1
here=$(cd "$(dirname "$0")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
chromium=${CHROMIUM:-/usr/bin/chromium}

command -v lighttpd >/dev/null || fail "lighttpd is not installed; run scripts/install-deps.sh"
command -v node >/dev/null || fail "node is not installed; run scripts/install-deps.sh"
[ -x "$chromium" ] || fail "no Chromium at $chromium; run scripts/install-deps.sh"
[ -d "$here/node_modules/playwright-core" ] ||
  fail "$here/node_modules is missing; run scripts/install-deps.sh (npm ci in tests/browser)"
for program in bin/https/bin/coresetup bin/https/httpadmin/bin/install; do
  [ -x "$laidOut/$program" ] || fail "$laidOut/$program is missing; lay out the server root first"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/install-form.XXXXXX")
hostPid=
cleanup() {
  if [ -n "$hostPid" ]; then
    kill "$hostPid" 2>/dev/null || true
    wait "$hostPid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The copy runs as root and hands instances to nobody; its parent must stay
# traversable for that account like any server root's.
chmod 755 "$work"
root=$work/root
cp -a "$laidOut" "$root"

freePort() {
  node -e 'const s = require("net").createServer();
           s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
adminPort=$(freePort)
httpPort=$(freePort)
hostPort=$(freePort)

cache=$root/setup/install.inf
cat >"$cache" <<EOF
[General]
FullMachineName=www.example.com
ServerRoot=$root
HollisUserID=nobody

[WebServer]
Components=webcore, snmp
CompVersions=6:0:0:1:0
HttpDocRoot=$root/docs
HttpPort=$httpPort
HttpServerID=https-www
AdminPort=$adminPort
AdminSysUser=nobody
AdminName=admin
AdminPassword=browser-test-only
DefLang=en
StartOnBoot=no
EOF
chmod 600 "$cache"
"$root/bin/https/bin/coresetup" -s -f "$cache" >"$work/coresetup.log" 2>&1 ||
  fail "coresetup failed: $(cat "$work/coresetup.log")"

hostDir=$work/host
CGI_HOST_DIR=$hostDir "$repo/scripts/cgi-host.sh" "$root" "$hostPort" --foreground \
  >"$work/host.log" 2>&1 &
hostPid=$!

# Waits until the host accepts connections: lighttpd listens before it
# serves, and a host that died says why in its log.
ready=no
for _ in $(seq 1 300); do
  if ! kill -0 "$hostPid" 2>/dev/null; then
    fail "the CGI host ended: $(cat "$work/host.log" "$hostDir/error.log" 2>/dev/null)"
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$hostPort") 2>/dev/null; then
    ready=yes
    break
  fi
  sleep 0.1
done
[ $ready = yes ] || fail "the CGI host does not listen on 127.0.0.1:$hostPort"

status=0
CGI_BASE_URL=http://127.0.0.1:$hostPort SERVER_ROOT=$root CHROMIUM=$chromium \
  node "$here/install_form.test.mjs" || status=$?
# A sanitizer build's reports go to the programs' standard error, which the
# page never shows.
if grep -qE 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$hostDir/cgi-stderr.log" 2>/dev/null; then
  echo "run_install_form: a CGI program reported a sanitizer error" >&2
  status=1
fi
if [ $status -ne 0 ]; then
  for log in "$hostDir/error.log" "$hostDir/cgi-stderr.log"; do
    if [ -s "$log" ]; then
      echo "== $log" >&2
      cat "$log" >&2
    fi
  done
fi
exit $status
