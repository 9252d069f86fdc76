#!/usr/bin/python3
"""Brings a camera up from a configuration file and saves frames.

    capture_frames.py CONFIG_FILE [-n FRAMES] [-o FOLDER] [--board N | --serial TEXT]

Raw frames are saved as 8- or 16-bit grey PNG files (PIL) and, with --npy,
also as NumPy .npy files; JPEG frames as the .jpg files the board sent.
Against a virtual board:

    build/sim/corvida-vboard -- env PYTHONPATH=build/python \\
        /usr/bin/python3 examples/python/capture_frames.py configs/vga-raw8.cfg
"""

import argparse
import os
import sys

import numpy as np
from PIL import Image

import corvida


def save(frame, path_stem, npy):
    if frame.jpeg is not None:
        path = path_stem + ".jpg"
        with open(path, "wb") as f:
            f.write(frame.jpeg)
        return path
    path = path_stem + ".png"
    # uint8 arrays become 8-bit grey PNG files, uint16 arrays 16-bit ones.
    Image.fromarray(frame.array).save(path)
    if npy:
        np.save(path_stem + ".npy", frame.array)
    return path


def main():
    parser = argparse.ArgumentParser(description="Save frames of a Corvida camera.")
    parser.add_argument("config", help="camera configuration file")
    parser.add_argument("-n", "--frames", type=int, default=5, help="number of frames (default 5)")
    parser.add_argument("-o", "--output", default="frames", help="folder for the files (default ./frames)")
    parser.add_argument("--board", type=int, help="board index (default 0)")
    parser.add_argument("--serial", help="serial number of the board instead of an index")
    parser.add_argument("--npy", action="store_true", help="also save raw frames as .npy files")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for each frame")
    args = parser.parse_args()

    os.makedirs(args.output, exist_ok=True)
    try:
        with corvida.open(args.config, board=args.board, serial=args.serial) as camera:
            info = camera.info
            print("board %s: generation %d, USB %d, firmware %s" %
                  (info.serial, info.generation, info.usb_speed, info.firmware or "?"))
            for number, frame in enumerate(camera.frames(count=args.frames, timeout=args.timeout), 1):
                path = save(frame, os.path.join(args.output, "frame_%06d" % number), args.npy)
                print("frame %d: %dx%d, %d bytes, time stamp %d -> %s" %
                      (number, frame.width, frame.height, frame.size, frame.timestamp, path))
    except corvida.Error as error:
        print("capture_frames: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
