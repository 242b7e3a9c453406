#!/usr/bin/env bash
# Prints the example install cache, examples/install.inf, for the server root
# ROOT: /opt/larkin becomes ROOT, and each KEY=VALUE given replaces the line
# of that key. Every test and script that needs an install cache starts from
# here, so the example stays the one description of a working cache.
#
#   scripts/example-cache.sh ROOT [KEY=VALUE ...] > CACHE
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 ROOT [KEY=VALUE ...]" >&2; exit 2; }

# The text as a sed replacement: \, & and the delimiter | taken literally.
literal() {
  local text=${1//\\/\\\\}
  text=${text//&/\\&}
  printf '%s' "${text//|/\\|}"
}

args=(-e "s|/opt/larkin|$(literal "$1")|g")
shift
for pair in "$@"; do
  key=${pair%%=*}
  grep -q "^$key=" "$repo/examples/install.inf" || { echo "$0: the example has no key $key" >&2; exit 2; }
  args+=(-e "s|^$key=.*|$key=$(literal "${pair#*=}")|")
done
sed "${args[@]}" "$repo/examples/install.inf"
