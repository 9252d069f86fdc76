#!/usr/bin/python3
"""Sets per second of `corvida record --all` against `corvida capture --all
-f none` (the same group capture, nothing written) on two virtual boards
sending 1920 x 1080 x 2-byte frames as fast as the host reads. Start-up
(bring-up, the first sets) is left out by timing runs of N and 3N sets; the
two take turns in each of R rounds, and the ratio is the median of the
rounds' ratios, lowest and highest in brackets (1.00 = recording costs the
group nothing). The recordings go to FOLDER (default /dev/shm when present,
so the storage is not the limit), and are removed.

    bench/record/group-record.py [BUILD] [--sets N] [--runs R] [--dir FOLDER]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = os.path.join(ROOT, "configs", "fhd-raw16.cfg")
BOARD = ["--vendor", "0x04B4", "--product", "0x03F2", "--speed", "super", "--size", "1920x1080", "--bpp", "2",
         "--fps", "0"]


def run(build, folder, mode, sets):
    out = os.path.join(folder, "group")
    args = (["record", "--all", "-n", str(sets), "-o", out, "-q", CONFIG] if mode == "record" else
            ["capture", "--all", "-n", str(sets), "-f", "none", "-q", CONFIG])
    command = ([os.path.join(build, "sim", "corvida-vboard")] + BOARD + ["--serial", "A", "--board"] + BOARD +
               ["--serial", "B", "--", os.path.join(build, "tools", "corvida")] + args)
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    shutil.rmtree(out, ignore_errors=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), result.stdout[-1000:], result.stderr[-2000:]))
    return seconds


def spread(values):
    return "%.2f [%.2f..%.2f]" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sets", type=int, default=15, help="N (default 15)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    folder = tempfile.mkdtemp(prefix="group-record-", dir=args.dir)
    rate = {"record": [], "capture": []}
    try:
        for r in range(args.runs):
            # A different order each round: neither is always first.
            for mode in (("record", "capture") if r % 2 == 0 else ("capture", "record")):
                short = run(build, folder, mode, args.sets)
                long = run(build, folder, mode, 3 * args.sets)
                rate[mode].append(2 * args.sets / max(long - short, 1e-6))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d rounds of %d and %d sets of 2 boards" % (args.runs, args.sets, 3 * args.sets))
    print("record --all: %s sets per second; capture --all: %s" % (spread(rate["record"]), spread(rate["capture"])))
    print("ratio record / capture, sets per second: %s" %
          spread([a / b for a, b in zip(rate["record"], rate["capture"])]))


if __name__ == "__main__":
    main()
