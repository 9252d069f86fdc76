"""Frames: raw 8- and 16-bit pictures, JPEG, the stream's life, threads,
time-outs, trigger and single frames.

Bus: as for test_camera.py.
"""

import io
import os
import threading
import time

import numpy as np
import pytest
from PIL import Image

import corvida
from conftest import assert_pattern, config, frame_number


@pytest.mark.parametrize("cfg, board, shape, dtype, bits", [
    ("vga-raw8.cfg", 0, (480, 640), np.dtype("u1"), 8),
    ("fhd-raw16.cfg", 1, (1080, 1920), np.dtype("<u2"), 16),
])
def test_raw_frames_equal_the_board_picture(cfg, board, shape, dtype, bits):
    with corvida.open(config(cfg), board=board) as camera:
        frames = list(camera.frames(count=3))
        frame_bytes = camera.frame_bytes
    assert len(frames) == 3
    for frame in frames:
        assert frame.size == frame_bytes
        assert frame.array.shape == shape and frame.array.dtype == dtype
        assert (frame.height, frame.width, frame.bits_per_pixel) == (shape[0], shape[1], bits)
        assert frame.size == frame.array.nbytes and frame.jpeg is None
        assert_pattern(frame.array)
        # The counter is the board's number of this very picture.
        assert frame.counter & 0xFF == frame_number(int(frame.array.reshape(-1).view(np.uint8)[0]))
    steps = [(b.counter - a.counter) & 0xFFFF for a, b in zip(frames, frames[1:])]
    assert all(0 < step < 16 for step in steps)


def test_jpeg_frames_decode():
    with corvida.open(config("hd-jpeg.cfg"), board=2) as camera:
        frame = camera.read_frame(timeout=5)
        assert camera.frame_bytes is None
    assert frame.array is None and frame.jpeg[:2] == b"\xff\xd8" and len(frame.jpeg) == frame.size
    assert frame.counter is None  # a header-delimited stream carries no counter
    picture = Image.open(io.BytesIO(frame.jpeg))
    picture.load()
    assert picture.size == (1280, 720)


def test_frames_are_copies_that_outlive_the_frame_ring():
    # More frames than the library's ring has slots: a view into a slot
    # would have been overwritten by a later frame.
    with corvida.open(config("vga-raw8.cfg")) as camera:
        arrays = [frame.array for frame in camera.frames(count=9)]
        arrays[0][0, 0] ^= 0xFF  # writable, and nobody else's
        arrays[0][0, 0] ^= 0xFF
    for array in arrays:
        assert array.flags.owndata or array.base is not None
        assert_pattern(array)


def test_stream_starts_and_stops_with_the_iteration():
    with corvida.open(config("vga-raw8.cfg")) as camera:
        assert not camera.streaming
        for _ in camera.frames(count=2):
            assert camera.streaming
        assert not camera.streaming
        for _ in camera.frames():
            break  # leaving the loop ends the iteration
        assert not camera.streaming
        # A stream started by the caller keeps running.
        camera.start()
        assert len(list(camera.frames(count=2))) == 2
        assert camera.read_frame() is not None and camera.streaming
        camera.stop()
        assert not camera.streaming


def test_a_capture_thread_while_the_main_thread_reads_statistics():
    with corvida.open(config("vga-raw8.cfg")) as camera:
        received = []

        def capture():
            for frame in camera.frames(timeout=5):
                received.append(frame)

        worker = threading.Thread(target=capture)
        worker.start()
        # The main thread keeps running Python code (the GIL is free while
        # the worker waits for frames), and statistics do not wait for the
        # worker's capture.
        readings = []
        deadline = time.monotonic() + 10
        while len(received) < 10 and time.monotonic() < deadline:
            readings.append(camera.statistics().frames_delivered)
            time.sleep(0.002)
        assert camera.streaming
        # Other calls take their turn between the worker's waits.
        assert camera.read_sensor(0x70) == 0
        camera.stop()  # ends the worker's iteration
        worker.join(timeout=5)
        assert not worker.is_alive()
        assert len(received) >= 10 and len(readings) > 10
        assert readings == sorted(readings) and readings[-1] > 0
        stats = camera.statistics()
        assert stats.frames_delivered >= len(received) and stats.frames_dropped == 0
        assert stats.time_base == 1 and stats.bytes_received >= 307200 * len(received)
        # Board time stamps convert to the real-time clock.
        assert all(abs(f.time_ns - time.time_ns()) < 60e9 for f in received)
        camera.reset_statistics()
        assert camera.statistics().frames_delivered == 0


@pytest.mark.parametrize("cfg, board", [("vga-raw8.cfg", 0), ("hd-jpeg.cfg", 2)])
def test_a_slow_reader_loses_frames_counted(cfg, board):
    # A reader that takes a tenth of a second per frame of a 30 fps board
    # (a marker and a header stream): frames are taken in meanwhile, so the
    # ones it cannot take are dropped from the full queue and counted, not
    # lost unseen in the board's memory (which a header stream cannot tell).
    with corvida.open(config(cfg), board=board) as camera:
        taken = 0
        for frame in camera.frames(count=8):
            taken += 1
            time.sleep(0.1)
        stats = camera.statistics()
    assert taken == 8
    assert stats.dropped_queue_full > 0, stats
    assert stats.frames_delivered >= taken


def test_time_out_on_a_silent_board_stops_the_stream():
    with corvida.open(config("vga-raw8.cfg"), serial="SILENT") as camera:
        started = time.monotonic()
        with pytest.raises(corvida.TimeoutError) as failure:
            camera.read_frame(timeout=0.5)
        assert time.monotonic() - started < 3
        assert isinstance(failure.value, TimeoutError) and failure.value.name == "USB_CAMERA_NO_FRAME_YET"
        assert not camera.streaming
        assert camera.read_sensor(0x70) == 0  # still usable
        started = time.monotonic()
        with pytest.raises(corvida.TimeoutError):
            camera.single_frame(timeout=0.5)
        assert time.monotonic() - started < 3


@pytest.mark.parametrize("trigger", [True, False])
def test_single_frames(trigger):
    with corvida.open(config("vga-raw8.cfg")) as camera:
        if trigger:
            camera.trigger_mode = True
            camera.trigger()
        frame = camera.single_frame(timeout=2)
        assert_pattern(frame.array)
        assert frame.counter & 0xFF == frame_number(int(frame.array[0, 0]))
        if trigger:
            camera.trigger_mode = False
        with pytest.raises(ValueError):
            camera.start()
            camera.single_frame()


@pytest.mark.parametrize("cfg, board, fmt, suffix", [
    ("vga-raw8.cfg", 0, "auto", ".png"),
    ("fhd-raw16.cfg", 1, "png", ".png"),
    ("fhd-raw16.cfg", 1, "pgm", ".pgm"),
    ("hd-jpeg.cfg", 2, "auto", ".jpg"),
])
def test_frames_save_as_image_files(cfg, board, fmt, suffix, tmp_path):
    with corvida.open(config(cfg), board=board) as camera:
        frame = camera.read_frame(timeout=5)
    path = tmp_path / ("frame" + suffix)
    frame.save(path, fmt)
    if frame.jpeg is not None:
        assert path.read_bytes() == frame.jpeg
    elif suffix == ".pgm":
        header = b"P5\n%d %d\n65535\n" % (frame.width, frame.height)
        data = path.read_bytes()
        assert data.startswith(header)
        assert np.array_equal(np.frombuffer(data[len(header):], dtype=">u2").reshape(frame.array.shape), frame.array)
    else:
        assert np.array_equal(np.array(Image.open(path)).astype(frame.array.dtype), frame.array)
    assert os.listdir(tmp_path) == [path.name]  # no temporary file left


def test_saving_reports_bad_formats_and_paths(tmp_path):
    with corvida.open(config("vga-raw8.cfg")) as camera:
        frame = camera.read_frame(timeout=5)
    with pytest.raises(ValueError):
        frame.save(tmp_path / "frame.gif", "gif")
    with pytest.raises(FileNotFoundError):
        frame.save(tmp_path / "missing" / "frame.png")


def test_frames_that_do_not_fit_the_configuration_are_named_counted_and_logged():
    # The board sends 640x480x1 frames; the file expects 1920x1080x2.
    messages = []
    corvida.set_log_handler(lambda level, text: messages.append((level, text)))
    try:
        with corvida.open(config("fhd-raw16.cfg"), board=0) as camera:
            with pytest.raises(corvida.FrameMismatchError) as failure:
                camera.read_frame(timeout=5)
            assert (failure.value.received_size, failure.value.expected_size) == (307200, 4147200)
            assert "1920 x 1080" in str(failure.value)
            assert not camera.streaming
            assert camera.statistics().dropped_wrong_length >= 3
    finally:
        corvida.set_log_handler(None)
    assert any(
        level == corvida.LOG_WARN and text.endswith(": dropped a frame of 307200 bytes; the configuration expects 4147200")
        for level, text in messages
    ), messages
    with pytest.raises(TypeError):
        corvida.set_log_handler("not callable")


def lent(array):
    """Whether the array views memory lent by the library (its last base is
    the capsule that gives the frame back), not a copy."""
    while isinstance(array, np.ndarray) and array.base is not None:
        array = array.base
    return type(array).__name__ == "PyCapsule"


def test_frames_without_a_copy_view_the_library_memory_while_held():
    with corvida.open(config("vga-raw8.cfg")) as camera:
        # More views held than the library lends (16): the rest are copies.
        frames = list(camera.frames(count=20, copy=False))
        views = [f for f in frames if lent(f.array)]
        assert len(views) == 16
        assert all(f.array.shape == (480, 640) for f in frames)
        # Still queued frames go on while the views are held.
        later = camera.read_frame(timeout=5, copy=False)
        assert not lent(later.array)
        del views, frames[:4]  # given back: lent again
        again = camera.read_frame(timeout=5, copy=False)
        assert lent(again.array)
        assert not lent(camera.read_frame(timeout=5).array)
    for frame in frames + [later, again]:  # held past the camera's close
        assert_pattern(frame.array)
    numbers = [frame_number(int(f.array[0, 0])) for f in frames]
    assert len(set(numbers)) == len(numbers)


def test_frames_into_an_array_of_the_caller():
    with corvida.open(config("vga-raw8.cfg")) as camera:
        buffer = np.empty((480, 640), np.uint8)
        for _ in range(3):
            frame = camera.read_frame_into(buffer, timeout=5)
            assert np.shares_memory(frame.array, buffer) and frame.array.shape == (480, 640)
            assert_pattern(buffer)
        with pytest.raises(ValueError, match="bytes"):
            camera.read_frame_into(np.empty(100, np.uint8), timeout=5)
        with pytest.raises(ValueError, match="contiguous"):
            camera.read_frame_into(np.empty((640, 480), np.uint8).T, timeout=5)
        assert_pattern(camera.read_frame(timeout=5).array)  # the refused frames did not stall the stream


def _same_frame(a, b):
    for name in ("timestamp", "width", "height", "bits_per_pixel", "bytes_per_pixel", "format_mode", "size",
                 "flagged", "time_ns", "counter", "layout"):
        assert getattr(a, name) == getattr(b, name), name
    if a.array is None:
        assert b.array is None and bytes(a.jpeg) == bytes(b.jpeg)
    else:
        assert b.jpeg is None and b.array.dtype == a.array.dtype and np.array_equal(a.array, b.array)


@pytest.mark.parametrize("cfg, board, copy", [
    ("vga-raw8.cfg", 0, True),
    ("vga-raw8.cfg", 0, False),  # lent: the arrays view the library's memory
    ("fhd-raw16.cfg", 1, True),
    ("hd-jpeg.cfg", 2, False),   # lent JPEG bytes are a memory view
])
def test_frames_pickle_and_copy_with_their_bytes_and_facts(cfg, board, copy, tmp_path):
    import copy as copying
    import pickle
    with corvida.open(config(cfg), board=board) as camera:
        frame = next(camera.frames(count=1, copy=copy))
    for other in (pickle.loads(pickle.dumps(frame)), copying.copy(frame), copying.deepcopy(frame)):
        _same_frame(frame, other)
    deep = copying.deepcopy(frame)
    if deep.array is not None:
        deep.array[0, 0] ^= 0xFF  # its own bytes
        assert not np.array_equal(deep.array, frame.array)
    # A frame from another process saves as the frame itself does.
    again = pickle.loads(pickle.dumps(frame))
    frame.save(str(tmp_path / "a"), "auto")
    again.save(str(tmp_path / "b"), "auto")
    names = sorted(os.listdir(tmp_path))
    assert len(names) == 2
    assert open(tmp_path / names[0], "rb").read() == open(tmp_path / names[1], "rb").read()
