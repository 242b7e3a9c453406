#!/usr/bin/env bash
# Whole programs against the operator's shell alternative:
#  1. coresetup -s -f on the bundled example (wall time, own CPU);
#  2. install from the command line against bench/instance_tree.sh, a script
#     of mkdir, cp, sed, chmod and chown that lays out the same instance tree.
# Expects a built tree in $BUILD (bench/run.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
cmake --install "$build" --prefix "$root" >/dev/null
sed "s|/opt/larkin|$root|g" examples/install.inf > "$work/install.inf"
cc -O2 -shared -fPIC -o "$work/self_cpu.so" bench/self_cpu.c
summary() {
  sort -n "$1" | awk '{v[NR]=$1; s+=$1} END {printf "mean %.2f ms, median %.2f ms, max %.2f ms over %d runs\n", s/NR/1000, v[int((NR+1)/2)]/1000, v[NR]/1000, NR}'
}

reset="rm -rf '$root'/https-* '$root'/setup/installed.pkg '$root'/setup/setup.log '$root'/docs '$root'/httpacl '$root'/userdb '$root'/alias '$root'/startconsole"
echo "== coresetup -s -f, complete run (load: $(cut -d' ' -f1-3 /proc/loadavg))"
hyperfine --warmup 2 --runs 20 --prepare "$reset" "'$root/bin/https/bin/coresetup' -s -f '$work/install.inf'"
: > "$work/core.log"
for i in $(seq 20); do
  eval "$reset"
  SELF_CPU_LOG="$work/core.log" LD_PRELOAD="$work/self_cpu.so" \
    "$root/bin/https/bin/coresetup" -s -f "$work/install.inf" >/dev/null 2>&1
done
echo "coresetup's own CPU: $(summary "$work/core.log")"

# The server root as coresetup leaves it is where install adds instances.
eval "$reset"
"$root/bin/https/bin/coresetup" -s -f "$work/install.inf" >/dev/null 2>&1
cp -a "$root" "$work/base"
args=(-s www2.example.com -p 8091 -i www2 -u nobody -d "$root/docs2" -J /usr/lib/jvm/default-java)
mkdir -p "$root/docs2"
restore="rm -rf '$root' && cp -a '$work/base' '$root' && mkdir -p '$root/docs2'"
install_cmd="OVQS_SERVER_HOME='$root' '$root/bin/https/httpadmin/bin/install' ${args[*]}"
eval "$install_cmd" >/dev/null
inst=$(cd "$root" && ls -d https-*www2* | head -1)
cp -a "$root/$inst" "$work/reference"
bash bench/instance_tree.sh --make-skeleton "$work/reference" "$work/skel" "$root" "$inst" \
  www2.example.com 8091 nobody "$root/docs2" /usr/lib/jvm/default-java
script_cmd="bash bench/instance_tree.sh '$work/skel' '$root' '$inst' www2.example.com 8091 nobody '$root/docs2' /usr/lib/jvm/default-java"
eval "$restore"; eval "$script_cmd"
echo "== the script's tree against install's (paths, modes, owners; then contents)"
(cd "$work/reference" && find . -printf '%p %m %u\n' | sort) > "$work/tree.install"
(cd "$root/$inst" && find . -printf '%p %m %u\n' | sort) > "$work/tree.script"
diff "$work/tree.install" "$work/tree.script" && echo "same paths, modes and owners"
diff -r "$work/reference" "$root/$inst" >/dev/null && echo "same contents" || echo "contents differ (times in backups.conf)"
echo "== install from the command line vs instance_tree.sh (load: $(cut -d' ' -f1-3 /proc/loadavg))"
hyperfine --warmup 2 --runs 20 --prepare "$restore" -n install "$install_cmd" \
  -n instance_tree.sh "$script_cmd"
: > "$work/install.log"
for i in $(seq 20); do
  eval "$restore"
  SELF_CPU_NAME=install SELF_CPU_LOG="$work/install.log" LD_PRELOAD="$work/self_cpu.so" \
    bash -c "$install_cmd" >/dev/null 2>&1
done
echo "install's own CPU: $(summary "$work/install.log")"
