#!/usr/bin/env python3
"""Times commands against each other round by round in one process.

  alternate.py [--rounds N] [--warmup N] [--prepare CMD] [--rss] NAME=CMD...

Every round runs each command once, the order turned by one place per round
so that none always runs first; --prepare (untimed) runs before each timed
command, for example to lay out a fresh server root. Each command runs as
`/bin/sh -c CMD` with LC_ALL=C, so all of them pay the same start-up and
locale, and its output goes to /dev/null (a failure ends the run). Per
command: wall time (mean, standard deviation, median, minimum) and the CPU
of the command and its children. With --rss, each runs under GNU time and
the peak resident set of the command (the largest of its processes) is
given instead of times: a child of this process would inherit Python's
own peak at its exec, so it is measured one process further down. The
first command is "ours":
for every other one the ratio is its time over ours, given both as the
median of the per-round ratios (what alternating buys: both ran under the
same load) and as the ratio of the medians.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_timed(command, env, rss_file=None):
    argv = ["/bin/sh", "-c", command]
    if rss_file:
        argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file] + argv
    null = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=null)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"alternate: failed ({status}): {command}")
    rss = int(open(rss_file).read().split()[-1]) if rss_file else 0
    return wall, usage.ru_utime + usage.ru_stime, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("--prepare", default=None)
    parser.add_argument("--rss", action="store_true")
    parser.add_argument("commands", nargs="+", metavar="NAME=CMD")
    args = parser.parse_args()
    named = [c.split("=", 1) for c in args.commands]
    env = dict(os.environ, LC_ALL="C")
    results = {name: [] for name, _ in named}
    rss_file = None
    if args.rss:
        rss_dir = tempfile.mkdtemp()
        rss_file = os.path.join(rss_dir, "rss")
    for round_ in range(args.warmup + args.rounds):
        turn = round_ % len(named)
        for name, command in named[turn:] + named[:turn]:
            if args.prepare:
                subprocess.run(["/bin/sh", "-c", args.prepare], env=env, check=True)
            measured = run_timed(command, env, rss_file)
            if round_ >= args.warmup:
                results[name].append(measured)
    ours = named[0][0]
    if args.rss:
        for name, _ in named:
            peaks = [r for _, _, r in results[name]]
            print(f"{name}: peak RSS {max(peaks)} KiB (median {statistics.median(peaks):.0f}), "
                  f"{len(peaks)} rounds")
        mine = max(r for _, _, r in results[ours])
        for name, _ in named[1:]:
            theirs = max(r for _, _, r in results[name])
            print(f"ratio {ours} / {name} (peak RSS): {mine / theirs:.2f}")
        return
    for name, _ in named:
        walls = [w * 1000 for w, _, _ in results[name]]
        cpus = [c * 1000 for _, c, _ in results[name]]
        print(f"{name}: wall {statistics.mean(walls):.1f} ms ± {statistics.stdev(walls):.1f}, "
              f"median {statistics.median(walls):.1f}, min {min(walls):.1f}; "
              f"CPU (with children) {statistics.mean(cpus):.1f} ms; {len(walls)} rounds")
    mine = [w for w, _, _ in results[ours]]
    for name, _ in named[1:]:
        theirs = [w for w, _, _ in results[name]]
        per_round = statistics.median(t / o for t, o in zip(theirs, mine))
        of_medians = statistics.median(theirs) / statistics.median(mine)
        print(f"ratio {name} / {ours}: {per_round:.2f} (median of per-round ratios), "
              f"{of_medians:.2f} (ratio of medians); above 1: {ours} is faster")


if __name__ == "__main__":
    main()
