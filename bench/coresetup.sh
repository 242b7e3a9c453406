#!/usr/bin/env bash
# Whole-process benchmark of `coresetup -s -f` on the bundled example.
#
# 1. Wall time of a complete run, perl children included (hyperfine).
# 2. The CPU time coresetup spends itself, its perl and shell children
#    excluded, read with getrusage(RUSAGE_SELF) from a preloaded destructor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if ! command -v hyperfine >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target coresetup >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
cmake --install build-bench --prefix "$root" >/dev/null
sed "s|/opt/larkin|$root|g" examples/install.inf > "$work/install.inf"
reset="rm -rf '$root'/https-* '$root'/setup/installed.pkg '$root'/setup/setup.log '$root'/docs '$root'/httpacl '$root'/userdb '$root'/alias '$root'/startconsole"

echo "== coresetup, complete run"
hyperfine --warmup 2 --runs 20 --prepare "$reset" "'$root/bin/https/bin/coresetup' -s -f '$work/install.inf'"

echo "== coresetup's own CPU, children excluded (getrusage RUSAGE_SELF at exit)"
cc -O2 -shared -fPIC -o "$work/self_cpu.so" bench/self_cpu.c
: > "$work/self_cpu.log"
for i in $(seq 20); do
  eval "$reset"
  SELF_CPU_LOG="$work/self_cpu.log" LD_PRELOAD="$work/self_cpu.so" \
    "$root/bin/https/bin/coresetup" -s -f "$work/install.inf" 2>/dev/null
done
sort -n "$work/self_cpu.log" | awk '{v[NR]=$1; s+=$1} END {printf "mean %.2f ms, median %.2f ms, max %.2f ms over %d runs\n", s/NR/1000, v[int((NR+1)/2)]/1000, v[NR]/1000, NR}'
