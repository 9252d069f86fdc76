#!/usr/bin/python3
"""CPU per GB of 1920 x 1080 x 2-byte frames captured from a virtual board:
a raw libusb reader of the same stream (raw_capture: the same transfers,
nothing done with them), the library's own capture loop (library_capture),
Python (frames() with and without a copy, and read_frame_into), and the
GStreamer element (corvidasrc ! fakesink sync=false). The library is given
as a ratio to the raw reader, every other capture as a ratio to the library.

Each capture is a process of its own under the virtual-board launcher; the
launcher (which serves the board) is not counted. A capture's CPU time is
the user + system time of its process (resource.RUSAGE_CHILDREN, taken
inside the launcher); start-up (loading Python, NumPy or GStreamer, opening
the board) is left out by timing a run of 2N frames and a run of N frames
and dividing the difference by the bytes of N frames. The captures take
turns within each round, so a change in the machine's load reaches all of
them; the figures are medians over the rounds, the ratios medians of each
round's ratio to that round's library (its lowest and highest in brackets).

The board is paced (--fps, default 20, below what every capture keeps up
with here): every capture then spends the same time per frame waiting, and
none loses frames to a full transfer ring, so the difference is the work
done per frame. The sink does not synchronise to the clock (sync=false):
the library loop takes frames as they come, and so does the pipeline.

Most of the CPU time of a capture under the virtual board is the USB
emulation's in the capture's own process (umockdev's preload library: its
system calls and sleeps per transfer), the same for every capture and
noisy on a loaded machine; the user time is printed apart.
--instructions counts the instructions each capture executes per frame
instead (valgrind's cachegrind, 20 and 40 frames at 5 frames per second,
the fewest of each over the rounds): user space only, and much less
dependent on load than time. Every capture's memcpy is then held to glibc's
vector loop (a `rep movsb` copy counts as one instruction per byte under
cachegrind, while NumPy's and GStreamer's own copies are vector loops).

    bench/capture_cpu/cpu-per-gb.py [BUILD] [--frames N] [--runs R] [--fps F]
                                    [--only NAME ...] [--instructions]
NAME: raw, library, view, into, copy, element.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = os.path.join(ROOT, "configs", "fhd-raw16.cfg")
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

LABELS = {
    "raw": "raw reader",
    "library": "library",
    "view": "python, frames(copy=False)",
    "into": "python, read_frame_into",
    "copy": "python, frames() (copies)",
    "element": "element, corvidasrc ! fakesink",
}

# Runs the capture inside the launcher and prints its user and system time.
TIMED = [sys.executable, "-c", "import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
         "stdout=subprocess.DEVNULL); u = resource.getrusage(resource.RUSAGE_CHILDREN); "
         "print(u.ru_utime, u.ru_stime, file=sys.stderr)"]


# The board's product and the transfers the library makes for it
# (TRANS_LVL 128 of fhd-raw16.cfg: 256 KiB).
BOARD = "04b4:03f2"
TRANSFER_BYTES = 256 * 1024

# cachegrind counts each byte of a `rep movsb` copy as an instruction: glibc
# is held to its vector copy loop for every capture.
VECTOR_MEMCPY = "glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff"


def command(build, name, n):
    n = str(n)
    if name == "raw":
        return [os.path.join(build, "bench", "capture_cpu", "raw_capture"), BOARD, str(TRANSFER_BYTES), n]
    if name == "library":
        return [os.path.join(build, "bench", "capture_cpu", "library_capture"), CONFIG, n]
    if name == "element":
        return ["gst-launch-1.0", "-q", "corvidasrc", "config=" + CONFIG, "framerate=30/1", "num-buffers=" + n, "!",
                "fakesink", "sync=false"]
    return [sys.executable, "-c", PYTHON, name, n, CONFIG]


def run(build, env, fps, wrapper, program):
    board = ["--vendor", "0x04B4", "--product", "0x03F2", "--speed", "super", "--size", "1920x1080", "--bpp", "2",
             "--fps", str(fps)]
    result = subprocess.run([os.path.join(build, "sim", "corvida-vboard")] + board + ["--"] + wrapper + program,
                            env=env, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(program), result.stderr[-2000:]))
    return result.stderr


def cpu_seconds(build, env, fps, program):
    user, system = run(build, env, fps, TIMED, program).strip().splitlines()[-1].split()
    return float(user), float(system)


def instructions(build, env, fps, program):
    out = run(build, env, fps, ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"],
              program)
    found = re.findall(r"I\s+refs:\s+([\d,]+)", out)
    if not found:
        sys.exit("no instruction count from valgrind:\n" + out[-2000:])
    return int(found[-1].replace(",", ""))


def spread(values):
    return "%.2f (%.2f..%.2f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--frames", type=int, default=None, help="N (default 150; 20 with --instructions)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--fps", type=float, default=None, help="the board's pace (default 20; 5 with --instructions)")
    parser.add_argument("--only", nargs="+", choices=sorted(LABELS), default=None)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    # A registry of its own, built once before the runs: the shared one is
    # scanned again whenever a program with other plugin paths used it.
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), GST_PLUGIN_PATH=os.path.join(build, "gst"),
               GST_REGISTRY=os.path.join(build, "bench", "capture_cpu", "gst-registry.bin"))
    subprocess.run(["gst-inspect-1.0", "corvidasrc"], env=env, stdout=subprocess.DEVNULL, check=True)
    names = ["raw", "library"] + [n for n in (args.only or LABELS) if n not in ("raw", "library")]
    frames = args.frames or (20 if args.instructions else 150)
    fps = args.fps if args.fps is not None else (5 if args.instructions else 20)

    if args.instructions:
        env["GLIBC_TUNABLES"] = VECTOR_MEMCPY
        # What a run executes beyond its own work only grows (the USB
        # emulation waits in loops that a loaded host makes longer), so the
        # fewest instructions of each run length over the rounds are its work.
        short = {name: [] for name in names}
        long = {name: [] for name in names}
        for r in range(args.runs):
            for name in names[r % len(names):] + names[:r % len(names)]:
                short[name].append(instructions(build, env, fps, command(build, name, frames)))
                long[name].append(instructions(build, env, fps, command(build, name, 2 * frames)))
        per_frame = {name: (min(long[name]) - min(short[name])) / frames for name in names}
        print("%d rounds of %d and %d frames under cachegrind (memcpy: vector loop), board at %g frames per second" %
              (args.runs, frames, 2 * frames, fps))
        for name in names:
            print("%-34s instructions per frame: %.3f million (runs of %d frames: %s million)" %
                  (LABELS[name], per_frame[name] / 1e6, 2 * frames, spread([i / 1e6 for i in long[name]])))
        print("ratio library / raw reader, instructions per frame: %.3f" % (per_frame["library"] / per_frame["raw"]))
        for name in names[2:]:
            print("ratio %s / library, instructions per frame: %.3f" % (LABELS[name],
                                                                        per_frame[name] / per_frame["library"]))
        return

    gigabytes = frames * FRAME_BYTES / 1e9
    user = {name: [] for name in names}
    system = {name: [] for name in names}
    for r in range(args.runs):
        # A different order each round: none is always first after a pause.
        for name in names[r % len(names):] + names[:r % len(names)]:
            u1, s1 = cpu_seconds(build, env, fps, command(build, name, frames))
            u2, s2 = cpu_seconds(build, env, fps, command(build, name, 2 * frames))
            user[name].append((u2 - u1) / gigabytes)
            system[name].append((s2 - s1) / gigabytes)
    total = {name: [u + s for u, s in zip(user[name], system[name])] for name in names}
    print("%d rounds of %d and %d frames, board at %g frames per second" % (args.runs, frames, 2 * frames, fps))
    for name in names:
        print("%-34s CPU per GB: %s s (user %s, system %s)" % (LABELS[name], spread(total[name]), spread(user[name]),
                                                               spread(system[name])))
    for name in names[1:]:
        base = "raw" if name == "library" else "library"
        rounds = [t / b for t, b in zip(total[name], total[base])]
        users = [t / b for t, b in zip(user[name], user[base])]
        print("ratio %s / %s, CPU per GB: %s; user time only: %s" % (LABELS[name], LABELS[base], spread(rounds),
                                                                      spread(users)))


if __name__ == "__main__":
    main()
