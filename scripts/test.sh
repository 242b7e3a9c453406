#!/usr/bin/env bash
# Sets everything up, then builds and runs the whole suite twice: a plain
# build, and one with AddressSanitizer and UndefinedBehaviorSanitizer. Last,
# a clang build runs each libFuzzer target briefly over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -DSETUP_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DSETUP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

echo "== build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DSETUP_WERROR=ON -DSETUP_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzzers
(cd build-fuzz && ctest --output-on-failure -L fuzz)
