"""Boards, opening, identity, registers, user data, controls, closing and
argument checks.

Bus: board 0 the default board (serial CAM-A), board 1 a generation-3 board
on USB 3 (04B4:03F2, 1920x1080x2, serial CAM-B), board 2 a JPEG board
(04B4:03F1, serial CAM-C), board 3 a default board that sends no frames
(serial SILENT).
"""

import errno
import gc
import os

import pytest

import corvida
from conftest import assert_pattern, config, node_events, wait_released

VGA = config("vga-raw8.cfg")


def test_list_boards_gives_index_ids_speed_and_serial():
    boards = corvida.list_boards()
    assert [(b.index, b.vendor_id, b.product_id, b.speed, b.serial) for b in boards] == [
        (0, 0x52CB, 0x52CB, "high", "CAM-A"),
        (1, 0x04B4, 0x03F2, "super", "CAM-B"),
        (2, 0x04B4, 0x03F1, "super", "CAM-C"),
        (3, 0x52CB, 0x52CB, "high", "SILENT"),
    ]
    assert boards[0].release == 0x0100


@pytest.mark.parametrize("cfg, how, serial, generation, usb_speed", [
    ("vga-raw8.cfg", {}, "CAM-A", 2, 2),
    ("fhd-raw16.cfg", {"board": 1}, "CAM-B", 3, 3),
    ("hd-jpeg.cfg", {"serial": "CAM-C"}, "CAM-C", 3, 3),
    ("vga-raw8.cfg", {"serial": "SILENT"}, "SILENT", 2, 2),
])
def test_open_by_index_and_serial(cfg, how, serial, generation, usb_speed):
    with corvida.open(config(cfg), **how) as camera:
        info = camera.info
        assert (info.serial, info.generation, info.usb_speed) == (serial, generation, usb_speed)
        assert info.firmware == "3.20"
        assert (info.cpld_version, info.cpld_date) == (0x23, "2022-01-01")


def test_registers_and_user_data():
    with corvida.open(VGA) as camera:
        # Board logic scratch register, 8-bit address and value.
        camera.write_register(0x46, 4, 0x5A, mode=corvida.I2C_MODE_8_8)
        assert camera.read_register(0x46, 4, mode=corvida.I2C_MODE_8_8) == 0x5A
        # The sensor with the file's I2C mode (16-bit address and value).
        camera.write_sensor(0x3012, 0x0123)
        assert camera.read_sensor(0x3012) == 0x0123
        assert camera.read_register(0x10, 0x3012) == 0x0123
        # More than one request's worth of user data, and the serial number.
        data = bytes(range(7, 107))
        camera.write_user_data(0x200, data)
        assert camera.read_user_data(0x200, len(data)) == data
        assert camera.read_user_data(0x3F0, 16) == b"CAM-A".ljust(16, b"\0")


def test_controls_list_and_set_by_name():
    with corvida.open(VGA) as camera:
        assert [(c.name, c.minimum, c.maximum, c.step, c.default) for c in camera.controls] == [
            ("Exposure", 1, 1000, 1, 256), ("Gain", 0, 63, 1, 16), ("Test pattern", 0, 255, 1, 0)]
        assert camera.set_control("TEST PATTERN", 300) == 255  # clamped to the maximum
        assert camera.read_sensor(0x70) == 255
        assert camera.set_control("test pattern", 7) == 7
        assert camera.read_sensor(0x70) == 7
        # The sensor register changes the picture.
        assert_pattern(camera.read_frame(timeout=5).array, brightness=7)
        with pytest.raises(corvida.ControlError) as failure:
            camera.set_control("Focus", 1)
        assert failure.value.status == 0xFF85


def test_context_manager_closes_once_even_after_an_exception():
    opens_before, _ = wait_released(0)
    with pytest.raises(RuntimeError, match="boom"):
        with corvida.open(VGA) as camera:
            camera.start()
            raise RuntimeError("boom")
    assert camera.closed and not camera.streaming
    camera.close()  # again: nothing happens
    opens, closes = wait_released(0)
    assert opens > opens_before and closes == opens
    with pytest.raises(ValueError, match="closed"):
        camera.read_sensor(0x70)


def test_garbage_collection_closes_the_camera():
    camera = corvida.open(VGA)
    camera.start()
    del camera
    gc.collect()
    opens, closes = wait_released(0)
    assert closes == opens
    # The board is free again: a new camera streams from it.
    with corvida.open(VGA) as camera:
        assert_pattern(camera.read_frame(timeout=5).array)


def test_every_status_of_the_table_has_its_exception_class():
    from corvida._errors import _CLASS_BY_NAME, _CLASS_BY_PREFIX, _class_for
    assert corvida.STATUS_CODES["USB_CAMERA_DATA_LEN_ERROR"] == 0xFF24
    assert corvida.STATUS_CODES["CORVIDA_IMAGE_WRITE_ERROR"] == 0xFF91
    unclassified = [name for name in corvida.STATUS_CODES
                    if name != "USB_CAMERA_OK" and name not in _CLASS_BY_NAME
                    and not name.startswith(tuple(prefix for prefix, _ in _CLASS_BY_PREFIX))]
    assert unclassified == []
    assert _class_for("CORVIDA_BRINGUP_NO_BOARD") is corvida.NoBoardError
    assert _class_for("USB_CAMERA_I2C_STATUS_7_ERROR") is corvida.UsbError


def test_open_failures_raise_errors_with_status_and_text(tmp_path):
    broken = tmp_path / "broken.cfg"
    broken.write_text("[camera parameter]\nSIZE = 640, 480\n[board parameter\n")
    cases = [
        (lambda: corvida.open(tmp_path / "missing.cfg"), corvida.ConfigError, 0xFF81),
        (lambda: corvida.open(broken), corvida.ConfigError, 0xFF82),
        (lambda: corvida.open(VGA, board=9), corvida.NoBoardError, 0xFF84),
        (lambda: corvida.open(VGA, serial="NOSUCH"), corvida.NoBoardError, 0xFF84),
    ]
    for call, cls, status in cases:
        with pytest.raises(cls) as failure:
            call()
        error = failure.value
        assert isinstance(error, corvida.Error)
        assert error.status == status and error.text and error.name in str(error)
    with pytest.raises(corvida.ConfigError) as failure:
        corvida.open(broken)
    assert failure.value.line == 3
    unreadable = tmp_path / "unreadable.cfg"
    unreadable.write_text("[camera parameter]\nBIT_WIDTH = 8\nSIZE = 640, abc\n")
    with pytest.raises(corvida.ConfigError) as failure:
        corvida.open(unreadable)
    assert failure.value.line == 3 and failure.value.key == "SIZE" and "640, abc" in str(failure.value)
    # A value that does not read, above a line that does not read at all, is the first line in error.
    both = tmp_path / "both.cfg"
    both.write_text("[camera parameter]\nSIZE = 640, abc\n[board parameter\nBIT_WIDTH = 8\n")
    with pytest.raises(corvida.ConfigError) as failure:
        corvida.open(both)
    assert failure.value.line == 2 and "640, abc" in str(failure.value)


def test_a_missing_file_is_a_file_not_found_error_naming_the_reason(tmp_path):
    missing = tmp_path / "missing.cfg"
    with pytest.raises(FileNotFoundError) as failure:
        corvida.open(missing)
    error = failure.value
    assert isinstance(error, corvida.ConfigError) and error.name == "CORVIDA_BRINGUP_FILE_ERROR"
    assert error.errno == errno.ENOENT and error.filename == str(missing)
    assert "No such file or directory" in str(error) and str(missing) in str(error)


def test_bad_arguments_raise_value_or_type_errors():
    with pytest.raises(TypeError):
        corvida.open(123)
    for kwargs, cls in [({"board": -1}, ValueError), ({"board": "0"}, TypeError), ({"board": 1.0}, TypeError),
                        ({"board": 0, "serial": "CAM-A"}, ValueError), ({"serial": ""}, ValueError),
                        ({"serial": 5}, TypeError)]:
        with pytest.raises(cls):
            corvida.open(VGA, **kwargs)
    with corvida.open(VGA) as camera:
        calls = [
            (lambda: camera.read_register(0x46, 4, mode=7), ValueError),
            (lambda: camera.read_register(0x100, 4), ValueError),
            (lambda: camera.write_sensor(0x10000, 0), ValueError),  # 16-bit register addresses
            (lambda: camera.write_sensor(0x3012, 0x10000), ValueError),  # 16-bit values
            (lambda: camera.write_sensor(-1, 0), ValueError),
            (lambda: camera.read_sensor("0x70"), TypeError),
            (lambda: camera.read_user_data(1000, 30), ValueError),
            (lambda: camera.read_user_data(-1, 4), ValueError),
            (lambda: camera.write_user_data(1020, b"12345"), ValueError),
            (lambda: camera.write_user_data(0, "text"), TypeError),
            (lambda: camera.set_control("Gain", 1.5), TypeError),
            (lambda: camera.frames(count=-1), ValueError),
            (lambda: camera.frames(timeout=0), ValueError),
            (lambda: camera.read_frame(timeout=-1), ValueError),
        ]
        for call, cls in calls:
            with pytest.raises(cls):
                call()
        # Nothing was sent for them: the camera still works.
        assert camera.read_register(0x46, 0, mode=corvida.I2C_MODE_8_8) == 0x23


def test_a_board_is_held_until_its_camera_closes():
    with corvida.open(VGA) as camera:
        with pytest.raises(corvida.BusyError) as failure:
            corvida.open(VGA)
        assert failure.value.status == 0xFFC1 and "busy" in str(failure.value)
        states = [(b.serial, b.state, b.busy) for b in corvida.list_boards()]
        assert states[0] == ("CAM-A", "busy", True)
        assert states[3] == ("SILENT", "free", False)
        assert camera.info.serial == "CAM-A"
    with corvida.open(VGA) as again:
        assert again.info.serial == "CAM-A"


def test_open_without_a_file_takes_the_boards_own_from_the_search_path(tmp_path, monkeypatch):
    import shutil
    shutil.copy(config("fhd-raw16.cfg"), tmp_path / "CAM-B.cfg")
    shutil.copy(VGA, tmp_path / "52cb-52cb.cfg")
    monkeypatch.setenv("CORVIDA_CONFIG_PATH", str(tmp_path))
    with corvida.open(serial="CAM-B") as camera:
        assert camera.info.serial == "CAM-B"
        assert camera.config == str(tmp_path / "CAM-B.cfg")
    with corvida.open() as camera:  # the first free board with a file
        assert camera.info.serial == "CAM-A"
        assert camera.config == str(tmp_path / "52cb-52cb.cfg")
    # No file of its own: the sample configuration named for its product.
    with corvida.open(board=2) as camera:
        assert camera.info.serial == "CAM-C"
        assert os.path.basename(camera.config) == "04b4-03f1.cfg"
        assert os.path.realpath(camera.config) == os.path.realpath(config("hd-jpeg.cfg"))


def test_import_without_the_extension_fails_saying_how_to_build_it(tmp_path):
    import shutil
    import subprocess
    import sys
    package = tmp_path / "corvida"
    package.mkdir()
    for name in os.listdir(os.path.dirname(corvida.__file__)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(os.path.dirname(corvida.__file__), name), package / name)
    run = subprocess.run([sys.executable, "-c", "import corvida"], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)}, cwd=str(tmp_path))
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "is not built" in run.stderr
    assert "cmake --build build --target corvida_python" in run.stderr
