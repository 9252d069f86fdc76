"""Shared helpers of the binding tests.

The tests run under the virtual-board launcher, which builds the emulated
bus from its command line (see CMakeLists.txt beside this file): each test
file names the bus it expects in its docstring.
"""

import json
import os
import time

import numpy as np

CONFIG_DIR = os.environ.get("CORVIDA_CONFIG_DIR",
                            os.path.join(os.path.dirname(__file__), "..", "..", "configs"))


def config(name):
    return os.path.join(CONFIG_DIR, name)


# The board's test picture: byte i of frame n at brightness b is
# i + 3*(i >> 8) + 5*(i >> 16) + 17*n + b, modulo 256.
def pattern(number, size, brightness=0):
    i = np.arange(size, dtype=np.uint32)
    return ((i + 3 * (i >> 8) + 5 * (i >> 16) + 17 * number + brightness) & 0xFF).astype(np.uint8)


def frame_number(first_byte, brightness=0):
    """The frame number (modulo 256) of a picture starting with first_byte."""
    return ((first_byte - brightness) * 241) & 0xFF  # 241 = 17^-1 mod 256


def assert_pattern(array, brightness=0):
    """The array's bytes are one whole frame of the board's picture."""
    raw = np.ascontiguousarray(array).view(np.uint8).reshape(-1)
    expected = pattern(frame_number(int(raw[0]), brightness), raw.size, brightness)
    mismatches = np.flatnonzero(raw != expected)
    assert mismatches.size == 0, "first wrong byte at offset %d of %d" % (mismatches[0], raw.size)


def node_events(board):
    """(opens, closes) of a board's device node in the launcher's trace."""
    with open(os.environ["CORVIDA_TEST_TRACE"]) as f:
        events = [e["event"] for e in map(json.loads, f) if e.get("board") == board]
    return events.count("open"), events.count("close")


def wait_released(board, timeout=3.0):
    """Waits until every open of the board's device node has been closed
    (a close reaches the trace shortly after the program's); returns the
    (opens, closes) seen last."""
    deadline = time.monotonic() + timeout
    while True:
        opens, closes = node_events(board)
        if opens == closes or time.monotonic() > deadline:
            return opens, closes
        time.sleep(0.02)
