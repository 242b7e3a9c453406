#!/usr/bin/env bash
# Sets everything up, builds, lays out a server root in ./example-root and
# configures it with `coresetup -s -f` from the bundled example install cache.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target coresetup

root=$PWD/example-root
rm -rf "$root"
cmake --install build --prefix "$root" >/dev/null
# The example names /opt/larkin as its server root; point it at ours.
sed "s|/opt/larkin|$root|g" examples/install.inf > "$root/setup/install.inf"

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
exit "$status"
