#!/usr/bin/env python3
"""Reads each install cache given with Python's configparser (no
interpolation, keys kept as written) and prints MB/s of CPU time, best of N."""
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


for path in sys.argv[1:]:
    size = len(open(path, "rb").read())
    best = None
    runs = 0
    start = time.process_time()
    while runs < 3 or (time.process_time() - start < 1.0 and runs < 50):
        t0 = time.process_time()
        read(path)
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
        runs += 1
    print(f"{path}\t{size}\t{best * 1e6:.0f} us CPU\t{size / best / 1048576:.1f} MiB/s\t{runs} runs")
