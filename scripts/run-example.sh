#!/usr/bin/env bash
# Sets everything up, builds, lays out a server root in ./example-root (or
# below /tmp, see below) and
# configures it with `coresetup -s -f` from the bundled example install cache.
# Then starts the new HTTP instance the way the administration server does,
# through the startall CGI program, shows it answering on 127.0.0.1 and stops
# it again. Last, it serves the administration console for the root
# (scripts/cgi-host.sh on the cache's AdminPort) and prints its address and
# the administrator's name.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"

root=$PWD/example-root
# Started by root, the server drops to its account (the cache's HollisUserID),
# which must reach the document root and logs. A checkout in a private home
# directory is out of its reach: the example root then goes below /tmp. So
# it does when a directory above the checkout is not root's: the console
# host (cgi-host.sh) refuses a password file that another account could
# replace.
user=$(sed -n 's/^HollisUserID=[[:space:]]*//p' examples/install.inf)
isRootsUpToSlash() {
  local dir=$1
  while [ "$(stat -c %u -- "$dir")" = 0 ]; do
    [ "$dir" != / ] || return 0
    dir=$(dirname "$dir")
  done
  return 1
}
if runuser -u "$user" -- test -x "$PWD" && isRootsUpToSlash "$(pwd -P)"; then
  rm -rf "$root"
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/example-root.XXXXXX")
  chmod 755 "$root"
  echo "== $PWD is out of reach of $user, or not root's; laying out the example in $root"
fi
cmake --install build --prefix "$root" >/dev/null
# The example names /opt/larkin as its server root; point it at ours.
scripts/example-cache.sh "$root" > "$root/setup/install.inf"

echo "== coresetup -s -f $root/setup/install.inf"
status=0
"$root/bin/https/bin/coresetup" -s -f "$root/setup/install.inf" || status=$?
echo "== exit status: $status"
echo "== server root:"
(cd "$root" && find . -path ./bin -prune -o -print | sort | sed 's|^\./||' | grep -v '^\.$')
for f in setup/setup.log setup/installed.pkg; do
  if [ -f "$root/$f" ]; then
    echo "== $f"
    cat "$root/$f"
  fi
done
[ "$status" -eq 0 ] || exit "$status"

port=$(sed -n 's/^HttpPort=[[:space:]]*//p' "$root/setup/install.inf")
echo "== startall (REQUEST_METHOD=GET: start every instance, no page)"
REQUEST_METHOD=GET TARNIC_ROOT=$root "$root/bin/https/httpadmin/bin/startall"
echo "== GET http://127.0.0.1:$port/"
if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
  printf 'GET / HTTP/1.0\r\n\r\n' >&3
  head -c 600 <&3
  echo
  exec 3<&-
else
  echo "(nothing answers on port $port; see $root/https-www/logs/errors)"
fi
echo "== $root/https-www/stop"
"$root/https-www/stop"

adminPort=$(sed -n 's/^AdminPort=[[:space:]]*//p' "$root/setup/install.inf")
adminName=$(sed -n 's/^AdminName=[[:space:]]*//p' "$root/setup/install.inf")
echo "== the administration console"
hostOut=$(mktemp)
if ./scripts/cgi-host.sh "$root" "$adminPort" >"$hostOut" 2>&1; then
  sed -n 's/^cgi-host: stop with: /   stop it with: /p' "$hostOut"
else
  echo "   (the host did not start: $(cat "$hostOut"))"
  echo "   start it with: ./scripts/cgi-host.sh $root PORT"
fi
echo "   open http://127.0.0.1:$adminPort/https-admserv/bin/index"
echo "   and log in as the administrator \"$adminName\" (AdminName and AdminPassword of $root/setup/install.inf)"
