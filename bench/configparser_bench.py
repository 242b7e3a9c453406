#!/usr/bin/env python3
"""Reads each install cache given with Python's configparser (no
interpolation, keys kept as written) and prints MiB/s of CPU time, the mean
over the reads."""
import configparser
import sys
import time


def read(path):
    parser = configparser.RawConfigParser(strict=False, delimiters=("=",))
    parser.optionxform = str
    with open(path, encoding="latin-1") as f:
        # The general section has no header, as in an install cache.
        parser.read_string("[General]\n" + f.read())
    return parser


# The statistic Google Benchmark gives the C++ readers: the mean CPU time per
# read over at least 0.3 s of reads (and at least 3 reads).
for path in sys.argv[1:]:
    size = len(open(path, "rb").read())
    runs = 0
    start = time.process_time()
    while runs < 3 or time.process_time() - start < 0.3:
        read(path)
        runs += 1
    mean = (time.process_time() - start) / runs
    print(f"{path}\t{size}\t{mean * 1e6:.0f} us CPU (mean)\t{size / mean / 1048576:.1f} MiB/s\t{runs} runs")
