#!/usr/bin/env bash
# Installs what the benchmarks need on top of scripts/install-deps.sh: Google
# Benchmark for the library figures, perf for the programs' own CPU,
# libinih as the peer install-cache reader, GNU time for peak memory, and the
# command-line peers (sed, envsubst, sha1sum, tar). Kept apart from the test dependencies so that CI stays lean.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

packages=(libbenchmark-dev linux-perf libinih-dev gettext-base sed coreutils tar python3 time)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A python3 from elsewhere (pyenv, a virtualenv) serves configparser as well.
if command -v python3 >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = python3 ] || kept+=("$p"); done
  missing=("${kept[@]}")
fi

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-bench-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-bench-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
