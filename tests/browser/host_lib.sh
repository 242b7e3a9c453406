# shellcheck shell=bash
# Shell functions shared by the browser test runners (run_install_form.sh,
# run_start_page.sh), which source it:
#
#   . "$(dirname "$0")/host_lib.sh"
#
# It gives the tool check, free loopback ports, a server root configured by
# coresetup, and the lighttpd CGI host (scripts/cgi-host.sh --foreground) run
# as the runner's own child. HOST_LIB_DIR is tests/browser, HOST_REPO the
# repository and HOST_CHROMIUM the browser (CHROMIUM, default
# /usr/bin/chromium). Messages start with the runner's name.
# HOST_ADMIN_NAME and HOST_ADMIN_PASSWORD are the administrator that
# host_configure_root records, whom the host lets in; the runners export them
# as ADMIN_NAME and ADMIN_PASSWORD to the tests.

HOST_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
HOST_REPO=$(cd "$HOST_LIB_DIR/../.." && pwd -P)
HOST_CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
HOST_ADMIN_NAME='admin'
HOST_ADMIN_PASSWORD=browser-test-only
host_runner=$(basename "$0" .sh)
host_pid=

host_fail() {
  echo "$host_runner: $*" >&2
  exit 1
}

# host_require_tools LAID_OUT_ROOT PROGRAM...
# A missing lighttpd, node, Chromium or node_modules is a failure, not a skip:
# scripts/install-deps.sh installs them. Each PROGRAM is a path below the
# laid-out root that must be executable.
host_require_tools() {
  local laidOut=$1 program
  shift
  command -v lighttpd >/dev/null || host_fail "lighttpd is not installed; run scripts/install-deps.sh"
  command -v node >/dev/null || host_fail "node is not installed; run scripts/install-deps.sh"
  [ -x "$HOST_CHROMIUM" ] || host_fail "no Chromium at $HOST_CHROMIUM; run scripts/install-deps.sh"
  [ -d "$HOST_LIB_DIR/node_modules/playwright-core" ] ||
    host_fail "$HOST_LIB_DIR/node_modules is missing; run scripts/install-deps.sh (npm ci in tests/browser)"
  for program in "$@"; do
    [ -x "$laidOut/$program" ] || host_fail "$laidOut/$program is missing; lay out the server root first"
  done
}

# Prints a TCP port on 127.0.0.1 that nothing listens on right now.
host_free_port() {
  node -e 'const s = require("net").createServer();
           s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# host_configure_root LAID_OUT ROOT LOG
# Copies the laid-out root LAID_OUT to ROOT, writes ROOT/setup/install.inf,
# the example cache for ROOT with free loopback ports and the host's
# administrator (instance https-www, document root ROOT/docs, user nobody),
# and runs coresetup on it; coresetup's output goes to LOG. Sets
# HOST_HTTP_PORT (https-www's port) and HOST_PORT (a free one for the CGI
# host).
host_configure_root() {
  local laidOut=$1 root=$2 log=$3
  local cache=$root/setup/install.inf adminPort
  cp -a "$laidOut" "$root"
  adminPort=$(host_free_port)
  HOST_HTTP_PORT=$(host_free_port)
  HOST_PORT=$(host_free_port)
  "$HOST_REPO/scripts/example-cache.sh" "$root" HttpPort="$HOST_HTTP_PORT" AdminPort="$adminPort" \
    AdminName="$HOST_ADMIN_NAME" AdminPassword="$HOST_ADMIN_PASSWORD" >"$cache"
  chmod 600 "$cache"
  "$root/bin/https/bin/coresetup" -s -f "$cache" >"$log" 2>&1 ||
    host_fail "coresetup failed: $(cat "$log")"
}

# host_start ROOT PORT STATE_DIR LOG
# Starts the CGI host for ROOT on 127.0.0.1:PORT with its state (logs, pid
# file) in STATE_DIR and its own output in LOG, sets host_pid, and returns
# once the host accepts connections: lighttpd listens before it serves, and a
# host that died says why in its log.
host_start() {
  local root=$1 port=$2 state=$3 log=$4
  CGI_HOST_DIR=$state "$HOST_REPO/scripts/cgi-host.sh" "$root" "$port" --foreground >"$log" 2>&1 &
  host_pid=$!
  local _
  for _ in $(seq 1 300); do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      host_fail "the CGI host ended: $(cat "$log" "$state/error.log" 2>/dev/null)"
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  host_fail "the CGI host does not listen on 127.0.0.1:$port"
}

# host_stop_instances ROOT LOG
# Runs the stop script of every instance of ROOT but the administration
# server, its output appended to LOG; a stop that fails does not stop the
# others.
host_stop_instances() {
  local root=$1 log=$2 stop
  for stop in "$root"/https-*/stop; do
    [ -x "$stop" ] || continue
    case $stop in */https-admserv/stop) continue ;; esac
    "$stop" >>"$log" 2>&1 || true
  done
}

# Stops the host started by host_start, if any, and waits for it.
host_stop() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=
  fi
}

# host_no_leftovers DIR
# Fails, naming and ending them, when processes whose command line names DIR
# still run: everything a runner starts runs from below its work directory
# (the daemons with their instance's config, lighttpd with its state's).
host_no_leftovers() {
  local -a left
  mapfile -t left < <(pgrep -f -- "$1" || true)
  [ ${#left[@]} -eq 0 ] && return 0
  echo "$host_runner: processes left running:" >&2
  ps -o pid=,args= -p "$(IFS=,; echo "${left[*]}")" >&2 || true
  kill "${left[@]}" 2>/dev/null || true
  return 1
}

# host_result STATUS STATE_DIR
# Returns STATUS, or 1 when a CGI program reported a sanitizer error (a
# sanitizer build reports to the programs' standard error, which no page
# shows). On failure prints the host's logs.
host_result() {
  local status=$1 state=$2 log
  if grep -qE 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$state/cgi-stderr.log" 2>/dev/null; then
    echo "$host_runner: a CGI program reported a sanitizer error" >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$state/error.log" "$state/cgi-stderr.log"; do
      if [ -s "$log" ]; then
        echo "== $log" >&2
        cat "$log" >&2
      fi
    done
  fi
  return "$status"
}
