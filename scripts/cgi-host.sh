#!/usr/bin/env bash
# Serves the administration CGI programs of a server root with lighttpd, the
# way the administration server does: every program in
# ROOT/bin/https/httpadmin/bin/ answers at
# http://127.0.0.1:PORT/https-admserv/bin/NAME (the new-server form is
# .../bin/install), with TARNIC_ROOT=ROOT and SERVER_URL=http://127.0.0.1:PORT
# in its environment, and JAVA_HOME when this script has one.
#
# --tls serves https://127.0.0.1:PORT instead, with the certificate chain CERT
# and its private key KEY (PEM files; lighttpd-mod-openssl must be installed),
# and SERVER_URL says https.
#
#   scripts/cgi-host.sh ROOT PORT [--tls CERT KEY] [--foreground]
#
# ROOT is a laid-out server root (cmake --install build --prefix ROOT; run
# coresetup there first for a complete administration server). The script
# fills examples/cgi-host/lighttpd.conf.in into a private state directory,
# checks the result with `lighttpd -tt` and starts lighttpd, bound to
# 127.0.0.1 only.
#
# The state directory holds lighttpd.conf, lighttpd.pid, error.log and
# cgi-stderr.log (what the programs write to standard error). It is a fresh
# mktemp directory, or $CGI_HOST_DIR when set (created if missing). It is
# left in place after lighttpd ends, so the logs can be read.
#
# Without --foreground lighttpd detaches once it listens; the script prints the
# state directory and the URL; stop it with
#   kill "$(cat STATE_DIR/lighttpd.pid)"
# With --foreground the script becomes lighttpd (exec), so the caller owns the
# process: SIGTERM or SIGINT stops it.
#
# Every request needs the administrator's name and password (HTTP Basic), as
# recorded in ROOT/setup/console/admpw, root's copy of the administrator's
# admpw line that coresetup writes and `larkinctl admin-password` changes.
# The script refuses to start without that file, and when an account other
# than root could replace it: it, or a directory above it, not root's or
# writable by group or others (a root-owned sticky directory such as /tmp
# excepted). lighttpd reads it on each request, so a new password takes
# effect at once.
#
# lighttpd keeps the account it is started with (normally root): the programs
# need root to hand new instances to their server user.
set -euo pipefail

usage() {
  echo "usage: $0 ROOT PORT [--tls CERT KEY] [--foreground]" >&2
  exit 2
}
fail() {
  echo "cgi-host: $*" >&2
  exit 1
}

[ $# -ge 2 ] || usage
rootArg=$1
port=$2
shift 2
foreground=no
scheme=http
tlsCert=
tlsKey=
while [ $# -gt 0 ]; do
  case $1 in
    --foreground) foreground=yes; shift ;;
    --tls)
      [ $# -ge 3 ] && [ -z "$tlsCert" ] || usage
      scheme=https
      tlsCert=$2
      tlsKey=$3
      shift 3
      ;;
    *) usage ;;
  esac
done
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
  fail "not a port number: $port"
fi

[ -d "$rootArg" ] || fail "no such server root: $rootArg"
root=$(cd "$rootArg" && pwd -P)
# The root lands inside double-quoted lighttpd strings.
case $root in
  *'"'* | *'\'* | *[[:cntrl:]]*) fail "cannot serve a server root whose path holds '\"', '\\' or a control character: $root" ;;
esac
cgiDir=$root/bin/https/httpadmin/bin
[ -d "$cgiDir" ] || fail "$root is not a laid-out server root: $cgiDir is missing"

# lighttpd reads the password file on every request, as root, to decide who
# may run programs as root. So it is root's own copy (coresetup and
# `larkinctl admin-password` write it), never https-admserv/config/admpw,
# which the administration server's account owns and could replace; and
# no account but root may be able to replace it or any directory above it.
consoleAdmpw=$root/setup/console/admpw
accountAdmpw=$root/https-admserv/config/admpw
if [ ! -e "$consoleAdmpw" ] && [ ! -L "$consoleAdmpw" ]; then
  if [ -s "$accountAdmpw" ]; then
    fail "$consoleAdmpw is missing: $root was configured by an older coresetup, which wrote the administrator's password only to $accountAdmpw, a file the administration server's account can replace; run '$root/bin/https/bin/larkinctl admin-password' as root to set the password the host checks"
  fi
  fail "$consoleAdmpw is missing or empty: run coresetup on $root first; the host lets in only the administrator recorded there"
fi

# Why an account other than root could replace PATH; nothing when none can.
# A directory of root's with the sticky bit (/tmp) is safe: no other account
# may rename or remove what root made in it.
foreign_writer() {
  local path=$1 owner mode
  if [ -L "$path" ]; then
    echo "$path is a symbolic link"
    return
  fi
  read -r owner mode < <(stat -c '%u %a' -- "$path") || {
    echo "$path cannot be examined"
    return
  }
  if [ "$owner" != 0 ]; then
    echo "$path belongs to uid $owner, not root"
  elif (( (8#$mode & 8#022) != 0 )) && ! { [ -d "$path" ] && (( (8#$mode & 8#1000) != 0 )); }; then
    echo "$path is writable by its group or others (mode $mode)"
  fi
}

checked=$consoleAdmpw
while :; do
  reason=$(foreign_writer "$checked")
  [ -z "$reason" ] || fail "will not authenticate against $consoleAdmpw: $reason; the file and every directory above it must be root's and writable by no other account, or that account could choose the administrator's password"
  [ "$checked" != / ] || break
  checked=$(dirname "$checked")
done
[ -f "$consoleAdmpw" ] && [ -s "$consoleAdmpw" ] ||
  fail "$consoleAdmpw is missing or empty: run coresetup on $root first, or '$root/bin/https/bin/larkinctl admin-password'; the host lets in only the administrator recorded there"

command -v lighttpd >/dev/null || fail "lighttpd is not installed (scripts/install-deps.sh installs it)"

here=$(cd "$(dirname "$0")/.." && pwd -P)
template=$here/examples/cgi-host/lighttpd.conf.in
launcher=$here/examples/cgi-host/cgi-launch
if [ ! -r "$template" ] || [ ! -x "$launcher" ]; then
  fail "missing $template or $launcher"
fi

if [ -n "${CGI_HOST_DIR:-}" ]; then
  mkdir -p "$CGI_HOST_DIR"
  state=$(cd "$CGI_HOST_DIR" && pwd -P)
else
  state=$(mktemp -d "${TMPDIR:-/tmp}/cgi-host.XXXXXX")
fi
case $state in
  *'"'* | *'\'* | *[[:cntrl:]]*) fail "unusable state directory: $state" ;;
esac
mkdir -p "$state/htdocs"

config=$(<"$template")
# Quoted replacements keep '&' literal (bash 5.2 patsub_replacement).
config=${config//@ROOT@/"$root"}
config=${config//@PORT@/"$port"}
config=${config//@STATE_DIR@/"$state"}
config=${config//@CGI_LAUNCHER@/"$launcher"}
config=${config//@ADMPW@/"$consoleAdmpw"}
config=${config//@SCHEME@/"$scheme"}
if [ $scheme = https ]; then
  for file in "$tlsCert" "$tlsKey"; do
    [ -f "$file" ] && [ -r "$file" ] || fail "cannot read the TLS file $file"
  done
  tlsCert=$(cd "$(dirname "$tlsCert")" && pwd -P)/$(basename "$tlsCert")
  tlsKey=$(cd "$(dirname "$tlsKey")" && pwd -P)/$(basename "$tlsKey")
  case $tlsCert$tlsKey in
    *'"'* | *'\'* | *[[:cntrl:]]*) fail "cannot use a TLS file whose path holds '\"', '\\' or a control character" ;;
  esac
  config+=$'\n'"server.modules += ( \"mod_openssl\" )"
  config+=$'\n'"ssl.engine  = \"enable\""
  config+=$'\n'"ssl.pemfile = \"$tlsCert\""
  config+=$'\n'"ssl.privkey = \"$tlsKey\""
fi
if [ -n "${JAVA_HOME:-}" ]; then
  case $JAVA_HOME in
    *'"'* | *'\'* | *[[:cntrl:]]*) fail "cannot pass JAVA_HOME holding '\"', '\\' or a control character" ;;
  esac
  config+=$'\n'"setenv.add-environment += ( \"JAVA_HOME\" => \"$JAVA_HOME\" )"
fi
printf '%s\n' "$config" > "$state/lighttpd.conf"

lighttpd -tt -f "$state/lighttpd.conf" >"$state/check.log" 2>&1 ||
  fail "lighttpd rejects $state/lighttpd.conf: $(cat "$state/check.log")"

if [ $foreground = yes ]; then
  exec lighttpd -D -f "$state/lighttpd.conf"
fi
lighttpd -f "$state/lighttpd.conf" || fail "lighttpd did not start; see $state/error.log"
echo "cgi-host: serving $root at $scheme://127.0.0.1:$port/https-admserv/bin/ (state in $state)"
echo "cgi-host: it asks for the administrator's name and password (from $consoleAdmpw)"
echo "cgi-host: the new-server form: $scheme://127.0.0.1:$port/https-admserv/bin/install"
echo "cgi-host: stop with: kill \"\$(cat '$state/lighttpd.pid')\""
