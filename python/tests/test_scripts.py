"""Control scripts of untrusted configuration files: what the script host
takes away stays away, and a script that runs away ends with a named error
while the camera keeps working.

Bus: one default board (serial CAM-A).
"""

import os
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
