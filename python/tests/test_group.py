"""Camera groups.

Bus: two default boards streaming 640x480 at 30 frames per second, G-A with
a free-running clock 50 ppm fast and 1.5 s ahead, G-B 50 ppm slow.
"""

import os
import signal
import threading
import time

import pytest

import corvida
from conftest import assert_pattern, config


def test_sets_are_tuples_of_frames_taken_together():
    with corvida.open_group(config("vga-raw8.cfg"), serials=["G-A", "G-B"]) as group:
        assert len(group) == 2
        assert group.names == ["camera 0 (serial G-A)", "camera 1 (serial G-B)"]
        sets = list(group.sets(count=20))
        assert not group.running
        stats = group.statistics()
    assert len(sets) == 20 and stats["sets"] == 20
    for a, b in sets:
        assert_pattern(a.array)
        assert_pattern(b.array)
        assert abs(a.time_ns - b.time_ns) <= stats["tolerance"] * 1e9
    assert 0.015 < stats["tolerance"] < 0.018
    first = stats["cameras"][0]
    assert first["matched"] == 20 and first["name"] == "camera 0 (serial G-A)"
    assert abs(first["clock_offset"] - 1.5) < 0.01
    assert group.closed


def test_trigger_mode_gives_one_set_per_trigger():
    group = corvida.open_group([config("vga-raw8.cfg")] * 2, boards=[0, 1])
    try:
        group.set_trigger_mode(True)
        group.start()
        with pytest.raises(corvida.StreamError):
            group.set_trigger_mode(False)  # not while it runs
        for _ in range(5):
            assert group.trigger() >= 0
            frames = group.next_set(timeout=5)
            assert len(frames) == 2
        with pytest.raises(corvida.TimeoutError):
            group.next_set(timeout=0.3)
        assert group.statistics()["triggers"] == 5
    finally:
        group.close()
    group.close()


def test_bad_arguments_and_boards():
    with pytest.raises(ValueError):
        corvida.open_group(config("vga-raw8.cfg"), boards=[0], serials=["G-A"])
    with pytest.raises(TypeError):
        corvida.open_group(config("vga-raw8.cfg"), boards=["0"])
    with pytest.raises(ValueError):
        corvida.open_group([])
    with pytest.raises(corvida.NoBoardError) as failure:
        corvida.open_group(config("vga-raw8.cfg"), boards=[0, 7])
    assert "camera 1 (board 7)" in str(failure.value)
    with corvida.open_group(config("vga-raw8.cfg")) as group:
        assert len(group) == 2
        with pytest.raises(corvida.StreamError):
            group.next_set()  # not started


def test_ctrl_c_ends_a_group_bring_up_inside_its_pauses(tmp_path):
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    path = tmp_path / "pauses.cfg"
    path.write_text(text + "\n[register parameter]\n" + "DELAY = 60000\n" * 1000)
    started = time.monotonic()
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        corvida.open_group(str(path), serials=["G-A", "G-B"])
    timer.join()
    assert time.monotonic() - started < 2
    # Both boards were closed: the group opens again.
    with corvida.open_group(config("vga-raw8.cfg"), serials=["G-A", "G-B"]) as group:
        assert len(group) == 2
