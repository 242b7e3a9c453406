#!/usr/bin/env bash
# Every figure of bench/README.md in one run, each beside its peer: whole
# programs alternate with their peers round by round (bench/alternate.py).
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
  # One allocator setting for every reader: glibc's heap trimming between
  # iterations (a free at the top of the heap that returns memory, then page
  # faults to get it back) otherwise decides the large-file figures, and
  # hits whichever reader happens to free at the top.
  export GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824
  echo "== libraries (Google Benchmark; rates are MiB/s of CPU time, mean per iteration; $GLIBC_TUNABLES)"
  "$B/library_bench" --benchmark_min_time=0.3
  "$B/library_bench" --write-inputs "$work"
  echo "== install cache: Python configparser on the same files, same statistic (mean CPU per read over 0.3 s)"
  python3 bench/configparser_bench.py "$work"/keys-*.inf "$work"/size-*.inf
  unset GLIBC_TUNABLES
  ;;
peers)
  "$B/library_bench" --write-inputs "$work"
  echo "== token replacement, 50 MB template: token replacer vs sed vs envsubst"
  set -a; . "$work/tokens.env"; set +a
  vars=$(sed 's/=.*//; s/^/$/' "$work/tokens.env" | tr '\n' ' ')
  # Alternating, round by round (bench/alternate.py runs each with LC_ALL=C).
  (cd "$work" && python3 "$OLDPWD/bench/alternate.py" --warmup 1 --rounds 7 \
    token_replacer="'$B/token_cli' template.tpl out.larkin tokens.args" \
    sed="sed -f tokens.sed template.tpl > out.sed" \
    envsubst="envsubst '$vars' < template.env > out.env")
  cmp "$work/out.larkin" "$work/out.sed"
  echo "== SHA-1 of 100 MiB: builder's SHA-1 vs sha1sum"
  (cd "$work" && python3 "$OLDPWD/bench/alternate.py" --warmup 1 --rounds 7 \
    sha1_cli="'$B/sha1_cli' sha1.bin" sha1sum="sha1sum sha1.bin")
  [ "$("$B/sha1_cli" "$work/sha1.bin" | cut -c1-40)" = "$(sha1sum "$work/sha1.bin" | cut -c1-40)" ]
  ;;
programs)
  BUILD=$build bash bench/programs.sh
  ;;
esac
done
