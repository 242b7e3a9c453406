#!/usr/bin/env bash
# Checks the Debian package the build makes:
#   check_package.sh BUILD_DIR VERSION
# cpack builds it into a temporary directory; its control fields and file
# list are checked; dpkg installs it into a scratch root with a database of
# its own (never the host's /var/lib/dpkg or /opt); coresetup from that copy
# configures it from the example install cache (scripts/example-cache.sh,
# aimed at the copy and at free loopback ports) and the new instance answers. lintian's findings, where lintian is
# installed, are printed and do not fail the check: the package lays out a
# vendor tree under /opt, which Debian's own policy does not provide for.
set -euo pipefail
build=$1 version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
started=
cleanup() {
  if [ -n "$started" ]; then "$started/stop" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- build -----------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
arch=$(dpkg --print-architecture)
deb=$work/out/larkin-webserver_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"); it made: $(cd "$work/out" && ls ./*.deb 2>/dev/null)"

# --- control fields --------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = larkin-webserver ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
depends=$(field Depends)
# libc6 and libnss3 (linked by startall) are named only when dpkg-shlibdeps
# read the programs; perl and OpenLDAP's client library are named by the
# build for what runs or is loaded at run time.
for dep in libc6 libnss3 perl 'libldap-[^ ,]*'; do
  grep -qE "(^|, )$dep( \(|,|$)" <<<"$depends" || fail "Depends does not name $dep: $depends"
done
echo "Depends: $depends"

# Nothing runs at installation: the tree is complete as unpacked.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' |
          grep -E '^(preinst|postinst|prerm|postrm|config)$' || true)
[ -z "$scripts" ] || fail "the package carries maintainer scripts: $scripts"

# --- contents --------------------------------------------------------------
# A link is listed as "PATH -> TARGET" (the product's perl is one).
dpkg-deb --contents "$deb" | sed 's/ -> .*$//' | awk '{print $NF}' | sed 's|/$||' >"$work/contents"
for path in \
    ./opt/larkin/bin/https/bin/coresetup \
    ./opt/larkin/bin/https/bin/lanternd-wdog \
    ./opt/larkin/bin/https/bin/larkinctl \
    ./opt/larkin/bin/https/httpadmin/bin/install \
    ./opt/larkin/bin/https/httpadmin/bin/startall \
    ./opt/larkin/bin/https/httpadmin/bin/index \
    ./opt/larkin/bin/https/httpadmin/bin/tutor \
    ./opt/larkin/bin/https/httpadmin/html/install.html \
    ./opt/larkin/bin/https/httpadmin/html/tutor-index.html \
    ./opt/larkin/bin/https/httpadmin/icons/b-open.gif \
    ./opt/larkin/bin/https/httpadmin/css/admin.css \
    ./opt/larkin/bin/https/lib/libzedov-odaze40.so \
    ./opt/larkin/bin/https/install/misc/start \
    ./opt/larkin/bin/https/install/misc/server.xml.template \
    ./opt/larkin/bin/https/perl/perl \
    ./opt/larkin/man/man1/coresetup.1 \
    ./opt/larkin/man/man1/install.1 \
    ./opt/larkin/man/man1/startall.1 \
    ./opt/larkin/man/man1/larkinctl.1 \
    ./opt/larkin/share/bash-completion/completions/larkinctl \
    ./opt/larkin/setup; do
  grep -qxF "$path" "$work/contents" || fail "the package holds no $path"
done
outside=$(grep -vxE '\.|\./opt|\./opt/larkin(/.*)?' "$work/contents" || true)
[ -z "$outside" ] || fail "the package holds paths outside /opt/larkin: $outside"
# A pristine root: nothing coresetup makes is shipped.
configured=$(grep -E '^\./opt/larkin/(https-|setup/.)' "$work/contents" || true)
[ -z "$configured" ] || fail "the package holds a configured tree: $configured"

# --- install into a scratch root -------------------------------------------
scratch=$work/scratch
admin=$scratch/var/lib/dpkg
mkdir -p "$admin/updates" "$admin/info" "$admin/triggers"
: >"$admin/status"
# Its dependencies are installed on this host, not in the empty scratch
# database, hence --force-depends.
if ! dpkg --root="$scratch" --log="$work/dpkg.log" --force-depends \
          -i "$deb" >"$work/dpkg.out" 2>&1; then
  cat "$work/dpkg.out" >&2
  fail "dpkg --root could not install the package"
fi
status=$(dpkg-query --admindir="$admin" -W -f='${Status}' larkin-webserver)
[ "$status" = "install ok installed" ] || fail "scratch database says '$status'"
# What dpkg recorded as installed lies under /opt/larkin, and nothing else
# appeared in the scratch root.
listed=$(grep -vxE '/\.|/opt|/opt/larkin(/.*)?' "$admin/info/larkin-webserver.list" || true)
[ -z "$listed" ] || fail "dpkg installed paths outside /opt/larkin: $listed"
stray=$(cd "$scratch" && find . -mindepth 1 \
          -not -path './opt' -not -path './opt/larkin' -not -path './opt/larkin/*' \
          -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
          -not -path './var/lib/dpkg/*')
[ -z "$stray" ] || fail "installing wrote outside /opt/larkin: $stray"

# --- configure the installed tree ------------------------------------------
root=$scratch/opt/larkin
# The server user must reach the document root through the temporary tree.
chmod 755 "$work" "$scratch" "$scratch/opt"
httpPort=$(freePort)
adminPort=$(freePort)
"$repo/scripts/example-cache.sh" "$root" HttpPort="$httpPort" AdminPort="$adminPort" \
    StartOnBoot=no HollisUserID=nobody >"$work/install.inf"
serverId=$(sed -n 's/^HttpServerID=[[:space:]]*//p' "$work/install.inf")
if ! "$root/bin/https/bin/coresetup" -s -f "$work/install.inf" >"$work/coresetup.out" 2>&1; then
  cat "$work/coresetup.out" >&2
  fail "coresetup from the installed tree failed"
fi
for path in https-admserv/start https-admserv/config/server.xml \
            "$serverId/start" "$serverId/stop" "$serverId/config/server.xml" \
            setup/setup.log; do
  [ -e "$root/$path" ] || fail "coresetup made no $path in the installed tree"
done

# The new instance starts from the installed tree and answers on loopback.
started=$root/$serverId
"$root/$serverId/start" >"$work/start.out" 2>&1 || { cat "$work/start.out" >&2; fail "$serverId/start failed"; }
answer=
for _ in $(seq 50); do
  if answer=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$httpPort/"); then break; fi
  sleep 0.1
done
[ "$answer" = 200 ] || fail "the started instance answers '$answer' on port $httpPort"
"$root/$serverId/stop" >/dev/null 2>&1 || fail "$serverId/stop failed"
started=

# --- lintian ---------------------------------------------------------------
if command -v lintian >/dev/null; then
  echo "lintian findings (not checked):"
  lintian --tag-display-limit 0 "$deb" 2>&1 || true
fi
echo "check_package: $(basename "$deb") passes"
