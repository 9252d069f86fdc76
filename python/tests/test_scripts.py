"""Control scripts of untrusted configuration files: what the script host
takes away stays away, and a script that runs away ends with a named error
while the camera keeps working.

Bus: one default board (serial CAM-A).
"""

import os
import signal
import threading
import time

import pytest

import corvida
from conftest import config


def hostile_config(tmp_path, body):
    """vga-raw8.cfg with one more control, Hostile, whose function has this body."""
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    text += ("\n[control parameter]\nCTRL_NAME = Hostile\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = setHostile\n"
             "======CODE_BLOCK_START======\nfunction setHostile(v)\n  %s\nend\n======CODE_BLOCK_END======\n" % body)
    path = tmp_path / "hostile.cfg"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("body, status", [
    ("os.execute('touch {witness}')", 0xFF87),          # the script's own error: os.execute is nil
    ("io.open('{witness}', 'w'):close()", 0xFF87),
    ("while true do end", 0xFFB1),                       # CORVIDA_SCRIPT_BUDGET_ERROR
    ("local t = {{}} while true do t[#t + 1] = {{}} end", 0xFFB1),
], ids=["shell", "file", "endless loop", "memory"])
def test_hostile_scripts_fail_with_a_named_error_and_the_camera_keeps_working(tmp_path, body, status):
    witness = tmp_path / "pwned"
    path = hostile_config(tmp_path, body.format(witness=witness))
    with corvida.open(path) as camera:
        started = time.monotonic()
        with pytest.raises(corvida.ControlError) as failure:
            camera.set_control("Hostile", 1)
        assert time.monotonic() - started < 10
        assert failure.value.status == status
        assert not os.path.exists(witness)
        assert camera.set_control("Test pattern", 5) == 5
        assert camera.read_sensor(0x70) == 5


def interrupt_soon(delay=0.5):
    """SIGINT to this process after delay seconds, as Ctrl-C sends it."""
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_ends_a_bring_up_inside_its_pauses_at_once(tmp_path):
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    path = tmp_path / "pauses.cfg"
    path.write_text(text + "\n[register parameter]\n" + "DELAY = 60000\n" * 1000)
    started = time.monotonic()
    timer = interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        corvida.open(str(path))
    timer.join()
    assert time.monotonic() - started < 2
    # The board was closed: it opens again.
    with corvida.open(config("vga-raw8.cfg")):
        pass


def test_ctrl_c_ends_a_control_script_at_once(tmp_path):
    # Slow per instruction: only the 5 s time budget would end it.
    path = hostile_config(tmp_path, "while true do local s = string.rep('x', 1 << 20) end")
    with corvida.open(path) as camera:
        started = time.monotonic()
        timer = interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            camera.set_control("Hostile", 1)
        timer.join()
        assert time.monotonic() - started < 2
        assert camera.set_control("Test pattern", 5) == 5


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo", "folder"])
def test_paths_that_are_not_regular_files_are_refused_at_once(tmp_path, kind):
    path = {"/dev/zero": "/dev/zero", "fifo": str(tmp_path / "fifo.cfg"), "folder": str(tmp_path)}[kind]
    if kind == "fifo":
        os.mkfifo(path)
    started = time.monotonic()
    with pytest.raises(corvida.ConfigError) as failure:
        corvida.open(path)
    assert time.monotonic() - started < 2
    assert "not a regular file" in str(failure.value)
