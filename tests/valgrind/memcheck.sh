#!/usr/bin/env bash
# Runs one full coresetup, one install from the command line, one startall
# (with a token password checked through NSS) and larkinctl's status, check
# and snapshot under valgrind's memcheck on a private copy of a laid-out
# server root. Fails on any invalid access or definitely lost block in our
# programs; what NSS's own libraries keep until exit is not ours to judge.
#
#   tests/valgrind/memcheck.sh LAID_OUT_ROOT
set -euo pipefail
laid_out=$1
command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
# Started by root, the daemon serves as the server user, which must reach
# the instance through this directory.
chmod 755 "$work"
root=$work/root
cleanup() {
  [ -x "$root/https-www/stop" ] && "$root/https-www/stop" >/dev/null 2>&1 || true
  [ -x "$root/https-vg/stop" ] && "$root/https-vg/stop" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$laid_out" "$root"

free_port() {
  perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1")->sockport'
}
www_port=$(free_port)
"$(dirname "$0")/../../scripts/example-cache.sh" "$root" HttpPort="$www_port" AdminPort=8888 \
  AdminPassword=vg-admin-pw >"$root/setup/install.inf"

# memcheck NAME PROGRAM ARGS...: the program's output goes to WORK/NAME.out
# and WORK/NAME.err, valgrind's report to WORK/NAME.vg.
memcheck() {
  local name=$1
  shift
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --suppressions="$(dirname "$0")/nss.supp" \
      --show-leak-kinds=definite --log-file="$work/$name.vg" "$@" \
      >"$work/$name.out" 2>"$work/$name.err"; then
    echo "memcheck: $name failed under valgrind:" >&2
    cat "$work/$name.vg" "$work/$name.err" >&2
    return 1
  fi
  echo "memcheck: $name clean"
}

memcheck coresetup "$root/bin/https/bin/coresetup" -s -f "$root/setup/install.inf"

OVQS_SERVER_HOME=$root memcheck install "$root/bin/https/httpadmin/bin/install" \
  -s vg.example.com -p "$(free_port)" -i vg -u nobody -d "$root/docs" -J /usr/lib/jvm/default

# https-www needs its token password; https-vg starts without one.
sed -i 's/^Security off$/Security on/' "$root/https-www/config/tessel.conf"
printf 'vg token pw\n' > "$work/pw"
certutil -N -d "sql:$root/alias" -f "$work/pw"
body='a=vg+token+pw'
printf '%s' "$body" | REQUEST_METHOD=POST CONTENT_LENGTH=${#body} TARNIC_ROOT=$root \
  SCRIPT_NAME=/https-admserv/bin/startall memcheck startall \
  "$root/bin/https/httpadmin/bin/startall"
grep -q 'All servers started successfully' "$work/startall.out" || {
  echo "memcheck: startall did not start both servers:" >&2
  cat "$work/startall.out" "$work/startall.err" >&2
  exit 1
}

# larkinctl reads both running servers, tests their configuration and takes
# a snapshot of one backup store.
larkinctl=$root/bin/https/bin/larkinctl
memcheck larkinctl-status "$larkinctl" status --json
memcheck larkinctl-check "$larkinctl" check
memcheck larkinctl-snapshot "$larkinctl" backups vg snapshot -m memcheck
