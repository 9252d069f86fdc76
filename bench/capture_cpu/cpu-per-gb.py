#!/usr/bin/python3
"""CPU time per GB of 1920 x 1080 x 2-byte frames captured from a virtual
board sending as fast as they are read: the library's own capture loop
(library_capture), Python (frames() with and without a copy, and
read_frame_into), and the GStreamer element (corvidasrc ! fakesink).
Each capture is a process of its own, started by this script under the
virtual-board launcher, so the board's work is not counted; their CPU time
(user + system, resource.RUSAGE_CHILDREN) of a run of 2N frames less that
of a run of N frames (which leaves out start-up: loading Python, NumPy or
GStreamer, opening the board) is divided by the bytes of N frames and
printed as a ratio to the library's (medians of several runs). A ratio of
1.00 means no CPU spent beyond the library's.

    bench/capture_cpu/cpu-per-gb.py [BUILD] [--frames N] [--runs R]
"""
import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = os.path.join(ROOT, "configs", "fhd-raw16.cfg")
BOARD = ["--vendor", "0x04B4", "--product", "0x03F2", "--speed", "super", "--size", "1920x1080", "--bpp", "2",
         "--fps", "0"]
FRAME_BYTES = 1920 * 1080 * 2

PYTHON = """
import sys, numpy, corvida
mode, n = sys.argv[1], int(sys.argv[2])
total = 0
with corvida.open(sys.argv[3]) as camera:
    if mode == "into":
        buf = numpy.empty(1920 * 1080, numpy.uint16)
        for _ in range(n):
            total += camera.read_frame_into(buf).size
    else:
        for frame in camera.frames(count=n, copy=(mode == "copy")):
            total += frame.size
print(total)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    vboard = os.path.join(build, "sim", "corvida-vboard")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), GST_PLUGIN_PATH=os.path.join(build, "gst"))
    def captures(n):
        n = str(n)
        return {
            "library": [os.path.join(build, "bench", "capture_cpu", "library_capture"), CONFIG, n],
            "python, frames(copy=False)": [sys.executable, "-c", PYTHON, "view", n, CONFIG],
            "python, read_frame_into": [sys.executable, "-c", PYTHON, "into", n, CONFIG],
            "python, frames() (copies)": [sys.executable, "-c", PYTHON, "copy", n, CONFIG],
            "element, corvidasrc ! fakesink": ["gst-launch-1.0", "-q", "corvidasrc", "config=" + CONFIG,
                                               "framerate=30/1", "num-buffers=" + n, "!", "fakesink"],
        }

    # The launcher itself (which serves the board) is a child too: the
    # capture is timed from inside, as the launcher's child.
    timed = [sys.executable, "-c", "import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
             "stdout=subprocess.DEVNULL); u = resource.getrusage(resource.RUSAGE_CHILDREN); "
             "print(u.ru_utime + u.ru_stime, file=sys.stderr)"]

    def cpu(command):
        result = subprocess.run([vboard] + BOARD + ["--"] + timed + command, env=env, capture_output=True,
                                text=True, timeout=300)
        if result.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr))
        return float(result.stderr.strip().splitlines()[-1])

    short, long = captures(args.frames), captures(2 * args.frames)
    seconds = {}
    for name in short:
        seconds[name] = statistics.median(cpu(long[name]) - cpu(short[name]) for _ in range(args.runs))
    gigabytes = args.frames * FRAME_BYTES / 1e9
    base = seconds["library"] / gigabytes
    for name, cpu in seconds.items():
        print("%-34s %.3f s CPU per GB" % (name, cpu / gigabytes))
    for name, cpu in seconds.items():
        if name != "library":
            print("ratio %s / library, CPU per GB: %.2f" % (name, cpu / gigabytes / base))


if __name__ == "__main__":
    main()
