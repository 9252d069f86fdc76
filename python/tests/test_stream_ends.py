"""Every way a stream cannot deliver ends the wait for a frame with its own
exception, promptly, from frames() and read_frame() alike.

Bus: boards with the serial numbers STALL, OVERFLOW, HANG (each fails at
frame 3), RAW (640x480x1), JPEG (1280x720, header-delimited) and GONE
(unplugged at frame 3; last, since it leaves the bus).
"""

import threading
import time

import pytest

import corvida
from conftest import config

SMALL_RAW = "[camera parameter]\nSIZE = 320, 240\nBIT_WIDTH = 8\nFORMAT = 0, 0\nI2C_ADDR = 0x10\n"
SMALL_JPEG = "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nFORMAT = 3, 0\nI2C_ADDR = 0x10\n"
TWO_BYTES = "[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nFORMAT = 1, 0\nI2C_ADDR = 0x10\n"


def config_file(tmp_path, text):
    path = tmp_path / "camera.cfg"
    path.write_text(text)
    return str(path)


def first_failure(camera, how):
    """Frames until the first exception, by frames() or by read_frame()."""
    frames = 0
    started = time.monotonic()
    try:
        if how == "frames":
            for _ in camera.frames(count=30, timeout=1):
                frames += 1
        else:
            for _ in range(30):
                camera.read_frame(timeout=1)
                frames += 1
    except corvida.Error as error:
        return error, frames, time.monotonic() - started
    raise AssertionError("no exception")


# A board's fault strikes once (its frames are counted from power-on), so
# each fault is met by one of the two ways; mismatches by both.
@pytest.mark.parametrize("serial, cfg, cls, frames, how", [
    ("RAW", SMALL_RAW, corvida.FrameMismatchError, 0, "frames"),             # frames longer
    ("RAW", SMALL_RAW, corvida.FrameMismatchError, 0, "read_frame"),
    ("RAW", "fhd-raw16.cfg", corvida.FrameMismatchError, 0, "frames"),       # frames shorter
    ("RAW", "fhd-raw16.cfg", corvida.FrameMismatchError, 0, "read_frame"),
    ("JPEG", SMALL_JPEG, corvida.FrameMismatchError, 0, "frames"),           # JPEG frames longer
    ("JPEG", SMALL_JPEG, corvida.FrameMismatchError, 0, "read_frame"),
    ("RAW", TWO_BYTES, corvida.FrameMismatchError, 0, "frames"),            # wrong format mode
    ("RAW", "hd-jpeg.cfg", corvida.FrameMismatchError, 0, "frames"),        # JPEG on raw
    ("RAW", "hd-jpeg.cfg", corvida.FrameMismatchError, 0, "read_frame"),
    ("JPEG", "vga-raw8.cfg", corvida.FrameMismatchError, 0, "frames"),      # raw on JPEG
    ("STALL", "vga-raw8.cfg", corvida.EndpointStallError, 3, "frames"),
    ("OVERFLOW", "vga-raw8.cfg", corvida.DeviceError, 3, "read_frame"),
    ("HANG", "vga-raw8.cfg", corvida.TimeoutError, 3, "frames"),
])
def test_each_cause_has_its_exception(tmp_path, serial, cfg, cls, frames, how):
    path = config_file(tmp_path, cfg) if "\n" in cfg else config(cfg)
    with corvida.open(path, serial=serial) as camera:
        error, received, seconds = first_failure(camera, how)
        assert type(error) is cls, error
        assert isinstance(error, corvida.StreamError) or cls is corvida.TimeoutError
        # Three frames at 30 a second, then the cause (the silent board: one
        # second of waiting).
        assert seconds < 2.5
        assert received <= frames
        assert not camera.streaming
        if cls is corvida.FrameMismatchError:
            assert seconds < 2
            assert error.name == "USB_CAMERA_FRAME_MISMATCH_ERROR"
            if cfg == "hd-jpeg.cfg":
                assert "do not start as JPEG" in str(error) and "format_mode 3" in str(error)
            else:
                assert error.received_size != error.expected_size and error.expected_size > 0
                assert str(error.expected_size) in str(error) and str(error.received_size) in str(error)
        if cls is corvida.DeviceError:
            assert "LIBUSB_ERROR_OVERFLOW" in str(error)


def test_a_stop_from_another_thread_ends_a_wait_without_limit():
    with corvida.open(config("vga-raw8.cfg"), serial="HANG") as camera:
        stopper = threading.Timer(0.5, camera.stop)
        started = time.monotonic()
        stopper.start()
        frames = sum(1 for _ in camera.frames())  # no time-out: only the stop ends it
        stopper.join()
        assert frames <= 3 and time.monotonic() - started < 2
        assert not camera.streaming


def test_an_unplug_is_a_disconnect():
    camera = corvida.open(config("vga-raw8.cfg"), serial="GONE")
    with pytest.raises(corvida.DisconnectedError) as failure:
        for _ in range(30):
            camera.read_frame(timeout=5)
    assert failure.value.name == "USB_CAMERA_UNPLUGGED_ERROR"
    camera.close()
