#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the example need,
# then the browser test's node modules (tests/browser, from its lock file).
# Idempotent: quiet and quick when everything is already there.
#
# lighttpd hosts the administration CGI programs for the browser test
# (scripts/cgi-host.sh runs a private instance on a loopback port). The Debian
# package starts a system lighttpd on port 80 where the init system lets it;
# that daemon is of no use here, so a fresh install stops and disables it.
# lighttpd-mod-openssl serves the host over TLS (cgi-host.sh --tls); openssl
# makes the browser test's certificate and a new administrator password line.
#
# curl and procps (pgrep) let the end-to-end attack tests act as a local
# account against the host and find the server daemons it started. strace
# kills larkinctl remove before its system calls in its crash sweep.
#
# larkinctl runs diff and tar (both part of every Debian system, listed for
# clarity) and xmllint (libxml2-utils); its end-to-end test reads
# larkinctl's JSON with python3's parser.
#
# The manual pages are checked by rendering them with groff (groff-base; man
# from man-db shows them), the bash completion with shellcheck.
#
# The package test builds the Debian package with cpack, which computes its
# dependencies with dpkg-shlibdeps (dpkg-dev); lintian, if installed, is
# consulted too but is not installed here.
#
# systemd provides systemd-analyze and systemd-escape, with which the unit
# tests check the boot units; neither needs a running systemd.
#
# ansible-core runs the collection in ansible/ in its test (ansible-playbook,
# ansible-galaxy, ansible-doc, ansible-test's offline sanity checks). The test
# reaches its hosts over ssh: openssh-server gives it sshd and ssh-keygen to
# start private daemons on loopback ports (openssh-client, a dependency,
# the ssh they are reached with). Like lighttpd's, the system ssh service a
# fresh install may start is of no use here: it is stopped and disabled.
#
# nodejs and npm: a node from another source (NodeSource's nodejs package
# provides npm and conflicts with Debian's) counts as installed, so the script
# never swaps one node for another.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config
  libgtest-dev googletest
  libldap-dev libicu-dev libnss3-dev libnss3-tools
  perl libxml2-utils
  lighttpd lighttpd-mod-openssl openssl chromium nodejs npm
  curl procps strace
  diffutils tar python3
  valgrind
  groff-base man-db shellcheck
  dpkg-dev
  systemd
  clang-14 libclang-rt-14-dev
  ansible-core openssh-server
)

isInstalled() {
  case "$1" in
    nodejs) command -v node >/dev/null && return 0 ;;
    npm) command -v npm >/dev/null && return 0 ;;
  esac
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Stops a system service that its package's postinst may have started and
# keeps it from starting at boot.
stopSystemService() {
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    systemctl disable --now "$1" >/dev/null 2>&1 || true
  else
    invoke-rc.d "$1" stop >/dev/null 2>&1 || true
    update-rc.d "$1" disable >/dev/null 2>&1 || true
  fi
}

missing=()
for p in "${packages[@]}"; do
  isInstalled "$p" || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  case " ${missing[*]} " in
    *" lighttpd "*) stopSystemService lighttpd ;;
  esac
  case " ${missing[*]} " in
    *" openssh-server "*) stopSystemService ssh ;;
  esac
fi

if [ ! -d tests/browser/node_modules ]; then
  echo "install-deps: installing the browser test's node modules (npm ci)" >&2
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
