#!/usr/bin/env bash
# Whole programs against the operator's fastest fair alternative, each pair
# timed round by round in one driver (bench/alternate.py):
#  1. coresetup -s -f on the bundled example (the administration server, the
#     first HTTP instance and the shared files of a fresh server root), and
#  2. install from the command line (one more instance), each against
#     - copy+sed: `cp -a` of a skeleton of the files a reference run made,
#       then one `sed -i` that puts in the server root's path (the headline
#       peer), and
#     - tree_script.sh: mkdir, then a sed and a chmod per file (the script
#       the figures used before, kept as a second peer).
#     Both peers are first shown to lay out the same tree as the program.
#     Beside them, the floor the program's interface sets: the children it
#     must run (coresetup eight, install four `mkscript` runs through the
#     system shell and the product's perl), replayed as `sh -c 'perl -e 1'`,
#     that is with a mkscript that costs nothing.
#  3. one mkscript run, the product's command line, against `perl -e 1`;
#  4. startall starting 1, 10 and 100 instances (per-instance time);
#  5. coresetup -s peak memory on a 100 MB install cache against one reading
#     of it (bench/cache_cli);
#  6. stop of a running instance against its floor, SIGTERM and a spin
#     until the pid is gone, and restart against stop then start;
#  7. a GET with 1,000 idle connections open against none (idle_clients.py).
# Then the programs' own CPU, their children excluded (own_cpu below).
# Expects a built tree in $BUILD (bench/run.sh makes it). RUNS=n rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
runs=${RUNS:-20}
parts=${PARTS:-"trees mkscript startall memory stop idle cpu"}
work=$(mktemp -d)
# The servers run as the server's account, which must reach the root.
chmod 755 "$work"
cleanup() {
  # Servers a failed round may have left running.
  for stop in "$work"/root/https-*/stop; do [ -x "$stop" ] && "$stop" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
cmake --install "$build" --prefix "$work/fresh" >/dev/null
scripts/example-cache.sh "$root" > "$work/install.inf"
java=/usr/lib/jvm/default-java
alternate() { python3 bench/alternate.py --rounds "$runs" "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

listing() { (cd "$1" && find . -mindepth 1 -printf '%p %m %u %g\n' | sort); }
paths() { (cd "$1" && find . -mindepth 1 | sort); }

# The tree in $1 against the program's in $2: same paths, modes, owners and
# contents, apart from the times in setup.log and backups.conf.
same_tree() {
  diff <(listing "$2") <(listing "$1") && echo "same paths, modes, owners and groups"
  diff -r -q "$2" "$1" | grep -v 'setup.log\|backups.conf' \
    && { echo "contents differ" >&2; exit 1; }
  echo "same contents (apart from times in setup.log and backups.conf)"
}

# Runs `$2` (a command) on a copy of the tree $1 and lays out both peers'
# skeletons of what it added, in $work/$3.skel (tree_script.sh) and
# $work/$3.copy (copy+sed, with the server root's path as @@ROOT@@ in the
# files listed in $work/$3.sedlist); checks that each peer lays out the same
# tree as the program.
prepare_peers() {
  local base=$1 command=$2 name=$3
  shift 3
  rm -rf "$root" && cp -a "$base" "$root"
  eval "$command" >/dev/null 2>&1
  comm -13 <(paths "$base") <(paths "$root") | sed 's|^\./||' > "$work/$name.paths"
  bash bench/tree_script.sh --make-skeleton "$root" "$work/$name.paths" "$work/$name.skel" "$@"
  rm -rf "$work/$name.copy" && mkdir "$work/$name.copy"
  (cd "$root" && tar -c --no-recursion -T "$work/$name.paths") | (cd "$work/$name.copy" && tar -x -p --same-owner)
  (cd "$work/$name.copy" && grep -rlF -- "$root" . || true) > "$work/$name.sedlist"
  (cd "$work/$name.copy" && xargs -r -d '\n' sed -i "s|$root|@@ROOT@@|g" < "$work/$name.sedlist")
  rm -rf "$work/$name.made" && mv "$root" "$work/$name.made"
  echo "== $name: tree_script.sh's tree against the program's"
  cp -a "$base" "$root"
  bash bench/tree_script.sh "$work/$name.skel" "$root" nobody "$@"
  same_tree "$root" "$work/$name.made"
  echo "== $name: copy+sed's tree against the program's"
  rm -rf "$root" && cp -a "$base" "$root"
  eval "$(copy_sed "$name")"
  same_tree "$root" "$work/$name.made"
}

# The copy+sed peer's command for $1: one cp, one sed over the listed files.
copy_sed() {
  local files
  files=$(sed "s|^\./|'$root/|; s|\$|'|" "$work/$1.sedlist" | tr '\n' ' ')
  echo "cp -a '$work/$1.copy/.' '$root/' && sed -i 's|@@ROOT@@|$root|g' $files"
}

# $1 runs of the product's perl doing nothing, each through the system shell.
floor() {
  local i command=:
  for ((i = 0; i < $1; i++)); do command+="; /bin/sh -c \"'$root/bin/https/perl/perl' -e 1\""; done
  echo "$command"
}

core_cmd="'$root/bin/https/bin/coresetup' -s -f '$work/install.inf'"
fresh="rm -rf '$root' && cp -a '$work/fresh' '$root'"
install_cmd="'$root/bin/https/httpadmin/bin/install' -s www2.example.com -p 8091 -i www2 -u nobody -d '$root/docs2' -J $java"
again="rm -rf '$root' && cp -a '$work/core' '$root'"
# Exported rather than given through env(1), whose start would be counted.
export OVQS_SERVER_HOME=$root

# install adds an instance to the server root as coresetup leaves it.
make_core() {
  rm -rf "$root" "$work/core" && cp -a "$work/fresh" "$root" && eval "$core_cmd" >/dev/null 2>&1
  mkdir -p "$root/docs2"
  mv "$root" "$work/core"
}

trees() {
  prepare_peers "$work/fresh" "$core_cmd" coresetup ROOT="$root" HOST=www.example.com \
    DOCROOT="$root/docs" HTTPPORT=8080 ADMINPORT=8888 SERVERID=https-www USER=nobody
  core_script="bash bench/tree_script.sh '$work/coresetup.skel' '$root' nobody ROOT='$root' \
HOST=www.example.com DOCROOT='$root/docs' HTTPPORT=8080 ADMINPORT=8888 SERVERID=https-www USER=nobody"
  echo "== coresetup -s -f vs copy+sed vs tree_script.sh, alternating (load: $(load))"
  alternate --prepare "$fresh" coresetup="$core_cmd" copy+sed="$(copy_sed coresetup)" \
    tree_script.sh="$core_script" "children floor=$(floor 8)"

  make_core
  prepare_peers "$work/core" "$install_cmd" install ROOT="$root" HOST=www2.example.com \
    DOCROOT="$root/docs2" PORT=8091 SERVERID=https-www2 JAVA=$java USER=nobody
  install_script="bash bench/tree_script.sh '$work/install.skel' '$root' nobody ROOT='$root' \
HOST=www2.example.com DOCROOT='$root/docs2' PORT=8091 SERVERID=https-www2 JAVA=$java USER=nobody"
  echo "== install vs copy+sed vs tree_script.sh, alternating (load: $(load))"
  alternate --prepare "$again" install="$install_cmd" copy+sed="$(copy_sed install)" \
    tree_script.sh="$install_script" "children floor=$(floor 4)"
}

# One control script as the builder makes it, against perl's own start.
mkscript() {
  local misc=$work/fresh/bin/https/install/misc
  echo "== mkscript (the builder's command line for stop) vs perl -e 1, alternating (load: $(load))"
  alternate mkscript="'$work/fresh/bin/https/perl/perl' '$misc/mkscript' INSTANCE_DIR='$work/https-x' '$misc/stop' '$work/stop.out'" \
    "perl -e 1=/usr/bin/perl -e 1"
}

# startall (GET without query string: every instance, no page template) on
# roots with 1, 10 and 100 instances, all stopped again between rounds
# (untimed).
startall() {
  local n
  make_core
  for n in ${COUNTS:-1 10 100}; do
    rm -rf "$root" && cp -a "$work/core" "$root"
    local i
    for ((i = 2; i <= n; i++)); do
      "$root/bin/https/httpadmin/bin/install" -s "h$i.example.com" -p $((18000 + i)) -i "i$i" \
        -u nobody -d "$root/docs2" -J $java >/dev/null 2>&1
    done
    # The daemons end on SIGTERM and remove their pid files as they go.
    local stop_all="for p in '$root'/https-*/logs/pid; do [ -f \"\$p\" ] && kill -TERM \$(cat \"\$p\"); done; \
while ls '$root'/https-*/logs/pid >/dev/null 2>&1; do sleep 0.02; done"
    echo "== startall, $n instance(s) (load: $(load)); per instance: divide by $n"
    ( export REQUEST_METHOD=GET TARNIC_ROOT=$root SCRIPT_NAME=/https-admserv/bin/startall
      python3 bench/alternate.py --rounds "$((runs < 10 ? runs : 10))" --warmup 1 --prepare "$stop_all" \
        "startall-$n=$root/bin/https/httpadmin/bin/startall >/dev/null" )
    # Every instance really started: a start that failed would still let
    # startall end with status 0.
    eval "$stop_all"
    REQUEST_METHOD=GET TARNIC_ROOT=$root SCRIPT_NAME=/https-admserv/bin/startall \
      "$root/bin/https/httpadmin/bin/startall" > "$work/startall.page" 2> "$work/startall.err"
    local running
    running=$(ls "$root"/https-*/logs/pid 2>/dev/null | grep -vc https-admserv || true)
    [ "$running" -eq "$n" ] || { echo "only $running of $n started:" >&2; cat "$work/startall.err" >&2; exit 1; }
    eval "$stop_all"
  done
}

# Peak memory of coresetup -s on a 100 MB install cache: the example with
# 1,000 padding sections of 100 keys of 1,000 bytes, against one reading of
# the same file.
memory() {
  local big=$work/big.inf
  python3 - "$work/install.inf" "$big" <<'EOF'
import sys
text = open(sys.argv[1]).read()
value = ("abcdefghijklmnopqrstuvwxyz/0123456789" * 30)[:1000]
with open(sys.argv[2], "w") as out:
    out.write(text)
    for s in range(1000):
        out.write(f"\n[Padding{s}]\n")
        for k in range(100):
            out.write(f"Key{k}={value}\n")
EOF
  echo "== peak RSS: coresetup -s -f on a $(($(stat -c %s "$big") / 1000000)) MB cache vs one reading (load: $(load))"
  alternate --rounds 3 --warmup 0 --rss --prepare "$fresh" "coresetup=$root/bin/https/bin/coresetup -s -f '$big' 2>/dev/null" \
    "one reading=$B/cache_cli '$big'"
}

# stop and restart of the first instance, running again (untimed) before
# each command. The floor spins on /proc/PID/stat with shell builtins only
# until the process is gone or a zombie: the server's new parent may reap it
# late, and stop does not wait for that either.
spin_until_gone='while IFS= read -r s < /proc/$p/stat 2>/dev/null; do case $s in *") Z "*) break ;; esac; done'
stop() {
  make_core
  rm -rf "$root" && cp -a "$work/core" "$root"
  local inst=$root/https-www
  local running="'$inst/start' >/dev/null"
  echo "== stop vs SIGTERM and a spin until the pid is gone, alternating (load: $(load))"
  alternate --prepare "$running" stop="'$inst/stop'" \
    "floor=p=\$(cat '$inst/logs/pid'); kill -TERM \$p; $spin_until_gone"
  echo "== restart vs stop then start, alternating (load: $(load))"
  alternate --prepare "$running" restart="'$inst/restart'" "stop+start='$inst/stop' && '$inst/start'"
  "$inst/stop" >/dev/null
}

idle() {
  make_core
  rm -rf "$root" && cp -a "$work/core" "$root"
  "$root/https-www/start" >/dev/null
  local port
  port=$(sed -n 's/.*<LS [^>]*port="\([0-9]*\)".*/\1/p' "$root/https-www/config/server.xml")
  echo "== GET with 1,000 idle connections vs none, alternating (load: $(load))"
  python3 bench/idle_clients.py "$port" "$((runs < 10 ? runs : 10))"
  "$root/https-www/stop" >/dev/null
}

# The program's own CPU, children excluded, two ways over separate runs:
# the whole process from exec to exit (perf stat --no-inherit, task-clock),
# and the part from just before main() to exit (bench/phase_cpu.c, preloaded),
# which leaves out the exec, the dynamic loader and the teardown.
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

cpu() {
  cc -O2 -shared -fPIC -o "$work/phase_cpu.so" bench/phase_cpu.c
  own_cpu coresetup "$core_cmd" "$fresh"
  make_core
  own_cpu install "$install_cmd" "$again"
}

B=$PWD/$build/bench
for part in $parts; do "$part"; done
