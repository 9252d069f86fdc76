"""OpenCV's GStreamer capture (cv2.CAP_GSTREAMER, Debian's python3-opencv)
on corvidasrc ! appsink: every frame at the board's rate, the board's own
pictures, 8-bit as they are and 16-bit through the documented recipe.

Bus (see CMakeLists.txt): 0 the VGA 8-bit board, 1 the 1080p 16-bit board,
both at 30 frames per second.
"""

import numpy as np
import pytest

from conftest import assert_pattern, config, frame_number

cv2 = pytest.importorskip("cv2", reason="needs python3-opencv")


def read(pipeline, count):
    capture = cv2.VideoCapture(pipeline, cv2.CAP_GSTREAMER)
    assert capture.isOpened(), pipeline
    rate = capture.get(cv2.CAP_PROP_FPS)
    frames = []
    for _ in range(count):
        ok, frame = capture.read()
        assert ok
        frames.append(frame)
    capture.release()
    return rate, frames


def assert_consecutive(frames):
    """Every frame the board made, none lost: the pictures' numbers step by one."""
    numbers = [frame_number(int(np.ascontiguousarray(f).view(np.uint8).reshape(-1)[0])) for f in frames]
    assert [(b - a) & 0xFF for a, b in zip(numbers, numbers[1:])] == [1] * (len(frames) - 1)


def test_8_bit_frames_every_one_at_the_board_rate():
    rate, frames = read("corvidasrc config=%s ! appsink" % config("vga-raw8.cfg"), 100)
    assert rate == 30
    for frame in frames:
        assert frame.shape == (480, 640) and frame.dtype == np.uint8
        assert_pattern(frame)
    assert_consecutive(frames)


def test_16_bit_frames_as_8_bit_lines_twice_as_wide():
    # OpenCV takes no GRAY16_LE: the same bytes relabelled as GRAY8 lines of
    # twice the width, viewed as little-endian 16-bit samples again.
    rate, frames = read("corvidasrc config=%s board=1 ! capssetter caps=video/x-raw,format=GRAY8,width=3840 "
                        "! appsink" % config("fhd-raw16.cfg"), 30)
    assert rate == 30
    for frame in frames:
        assert frame.shape == (1080, 3840) and frame.dtype == np.uint8
        samples = frame.view("<u2")
        assert samples.shape == (1080, 1920)
        assert_pattern(samples)
    assert_consecutive(frames)
