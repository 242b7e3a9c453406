#!/usr/bin/env bash
# Every figure of bench/README.md in one run, each beside its peer.
# Builds its own Release tree in build-bench/ (SETUP_BENCH=ON).
#   bash bench/run.sh [library|peers|programs]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-bench-deps.sh
build=${BUILD:-build-bench}
jobs=${JOBS:-2}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSETUP_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
B=$PWD/$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
parts=("$@")
[ ${#parts[@]} -ne 0 ] || parts=(library peers programs)
echo "== machine: $(nproc) cores, $(uname -r), load: $(uptime | sed 's/.*load/load/')"

for part in "${parts[@]}"; do
case $part in
library)
  echo "== libraries (Google Benchmark; rates are MiB/s of CPU time)"
  "$B/library_bench" --benchmark_min_time=0.3
  ;;
peers)
  "$B/library_bench" --write-inputs "$work"
  echo "== install cache: Python configparser on the same files"
  python3 bench/configparser_bench.py "$work"/keys-*.inf "$work"/size-*.inf
  echo "== token replacement, 50 MB template: token replacer vs sed vs envsubst"
  set -a; . "$work/tokens.env"; set +a
  vars=$(sed 's/=.*//; s/^/$/' "$work/tokens.env" | tr '\n' ' ')
  (cd "$work" && hyperfine --warmup 1 --runs 5 \
    -n token_replacer "'$B/token_cli' template.tpl out.larkin tokens.args" \
    -n sed "sed -f tokens.sed template.tpl > out.sed" \
    -n envsubst "envsubst '$vars' < template.env > out.env")
  cmp "$work/out.larkin" "$work/out.sed"
  echo "== SHA-1 of 100 MiB: builder's SHA-1 vs sha1sum"
  (cd "$work" && hyperfine -N --warmup 1 --runs 5 -n sha1_cli "'$B/sha1_cli' sha1.bin" \
    -n sha1sum "sha1sum sha1.bin")
  [ "$("$B/sha1_cli" "$work/sha1.bin" | cut -c1-40)" = "$(sha1sum "$work/sha1.bin" | cut -c1-40)" ]
  ;;
programs)
  BUILD=$build bash bench/programs.sh
  ;;
esac
done
