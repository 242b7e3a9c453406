#!/usr/bin/env bash
# Whole programs against the operator's shell alternative, bench/tree_script.sh
# (mkdir, sed, chmod, chown from a skeleton), which is first shown to lay out
# the same tree as the program:
#  1. coresetup -s -f on the bundled example: the administration server, the
#     first HTTP instance and the shared files of a fresh server root;
#  2. install from the command line: one more instance.
# For each: wall time of both (hyperfine), then the program's own CPU, its
# children excluded (see own_cpu below).
# Expects a built tree in $BUILD (bench/run.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
runs=${RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
cmake --install "$build" --prefix "$work/fresh" >/dev/null
sed "s|/opt/larkin|$root|g" examples/install.inf > "$work/install.inf"
java=/usr/lib/jvm/default-java

listing() { (cd "$1" && find . -mindepth 1 -printf '%p %m %u %g\n' | sort); }
paths() { (cd "$1" && find . -mindepth 1 | sort); }

# Lays the skeleton of what `$2` (a command) adds to the tree in $1, checks
# that the script lays out the same, and leaves the base tree in $work/base-$3.
prepare_script() {
  local base=$1 command=$2 name=$3
  shift 3
  rm -rf "$root" && cp -a "$base" "$root"
  eval "$command" >/dev/null 2>&1
  comm -13 <(paths "$base") <(paths "$root") | sed 's|^\./||' > "$work/$name.paths"
  bash bench/tree_script.sh --make-skeleton "$root" "$work/$name.paths" "$work/$name.skel" "$@"
  rm -rf "$work/$name.made" && mv "$root" "$work/$name.made"
  cp -a "$base" "$root"
  bash bench/tree_script.sh "$work/$name.skel" "$root" nobody "$@"
  echo "== $name: the script's tree against the program's"
  diff <(listing "$work/$name.made") <(listing "$root") && echo "same paths, modes, owners and groups"
  # Only times differ: the log's entries and the catalogue's copy times.
  diff -r -q "$work/$name.made" "$root" | grep -v 'setup.log\|backups.conf' \
    && { echo "contents differ" >&2; exit 1; }
  echo "same contents (apart from times in setup.log and backups.conf)"
}

# The program's own CPU, children excluded, two ways over separate runs:
# the whole process from exec to exit (perf stat --no-inherit, task-clock),
# and the part from just before main() to exit (bench/phase_cpu.c, preloaded),
# which leaves out the exec, the dynamic loader and the teardown.
cc -O2 -shared -fPIC -o "$work/phase_cpu.so" bench/phase_cpu.c
own_cpu() {
  local label=$1 command=$2 prepare=$3
  : > "$work/process.log"
  : > "$work/phase.log"
  for _ in $(seq "$runs"); do
    eval "$prepare" && sync
    eval "perf stat --no-inherit -x, -e task-clock -o '$work/perf.out' $command" >/dev/null 2>&1
    awk -F, '/task-clock/ {print $1}' "$work/perf.out" >> "$work/process.log"
    eval "$prepare" && sync
    eval "PHASE_CPU_NAME=$label PHASE_CPU_LOG='$work/phase.log' LD_PRELOAD='$work/phase_cpu.so' \
      $command" >/dev/null 2>&1
  done
  sort -n "$work/process.log" | awk -v l="$label" '{v[NR]=$1; s+=$1}
    END {printf "%s own CPU, exec to exit: mean %.2f ms, median %.2f ms, min %.2f, max %.2f over %d runs\n",
         l, s/NR, v[int((NR+1)/2)], v[1], v[NR], NR}'
  sort -n "$work/phase.log" | awk -v l="$label" '{v[NR]=$1/1000; s+=$1/1000}
    END {printf "%s own CPU, main to exit: mean %.2f ms, median %.2f ms, min %.2f, max %.2f over %d runs\n",
         l, s/NR, v[int((NR+1)/2)], v[1], v[NR], NR}'
}

core_cmd="'$root/bin/https/bin/coresetup' -s -f '$work/install.inf'"
prepare_script "$work/fresh" "$core_cmd" coresetup ROOT="$root" HOST=www.example.com \
  DOCROOT="$root/docs" HTTPPORT=8080 ADMINPORT=8888 SERVERID=https-www USER=nobody
fresh="rm -rf '$root' && cp -a '$work/fresh' '$root'"
core_script="bash bench/tree_script.sh '$work/coresetup.skel' '$root' nobody ROOT='$root' \
HOST=www.example.com DOCROOT='$root/docs' HTTPPORT=8080 ADMINPORT=8888 SERVERID=https-www USER=nobody"
echo "== coresetup -s -f vs tree_script.sh (load: $(cut -d' ' -f1-3 /proc/loadavg))"
hyperfine --warmup 2 --runs "$runs" --prepare "$fresh" -n coresetup "$core_cmd" \
  -n tree_script.sh "$core_script"
own_cpu coresetup "$core_cmd" "$fresh"

# install adds an instance to the server root as coresetup leaves it.
rm -rf "$root" && cp -a "$work/fresh" "$root" && eval "$core_cmd" >/dev/null 2>&1
mkdir -p "$root/docs2"
mv "$root" "$work/core"
# Exported rather than given through env(1), whose start perf would count.
export OVQS_SERVER_HOME=$root
install_cmd="'$root/bin/https/httpadmin/bin/install' -s www2.example.com -p 8091 -i www2 -u nobody -d '$root/docs2' -J $java"
prepare_script "$work/core" "$install_cmd" install ROOT="$root" HOST=www2.example.com \
  DOCROOT="$root/docs2" PORT=8091 SERVERID=https-www2 JAVA=$java USER=nobody
again="rm -rf '$root' && cp -a '$work/core' '$root'"
install_script="bash bench/tree_script.sh '$work/install.skel' '$root' nobody ROOT='$root' \
HOST=www2.example.com DOCROOT='$root/docs2' PORT=8091 SERVERID=https-www2 JAVA=$java USER=nobody"
echo "== install from the command line vs tree_script.sh (load: $(cut -d' ' -f1-3 /proc/loadavg))"
hyperfine --warmup 2 --runs "$runs" --prepare "$again" -n install "$install_cmd" \
  -n tree_script.sh "$install_script"
own_cpu install "$install_cmd" "$again"
