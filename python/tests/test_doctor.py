"""The host check from Python, and a stream start the kernel's usbfs limit
refuses.

Bus: boards D-A and D-B on one USB 2 bus, under a usbfs limit of 3 MiB
(each sample configuration pins a 4 MiB transfer ring).
"""

import pytest

import corvida
from conftest import config


def test_doctor_judges_the_rings_against_the_limit(tmp_path):
    report = corvida.doctor(config("vga-raw8.cfg"), record_dir=tmp_path)
    assert report["verdict"] == "fail" and report["exit_status"] == 2
    assert report["usbfs_memory_mb"] == 3
    assert [b["serial"] for b in report["boards"]] == ["D-A", "D-B"]
    memory = [f for f in report["findings"] if f["area"] == "memory"]
    assert memory[0]["verdict"] == "fail" and "usbfs_memory_mb" in memory[0]["fix"]
    record = [f for f in report["findings"] if f["area"] == "record"]
    assert record[0]["verdict"] in ("ok", "warning") and record[0]["subject"].endswith(str(tmp_path))


def test_stream_beyond_the_limit_names_it():
    with corvida.open(config("vga-raw8.cfg"), serial="D-A") as camera:
        with pytest.raises(corvida.StreamError) as refused:
            next(iter(camera.frames(count=1)))
    assert refused.value.name == "CORVIDA_USBFS_MEMORY_LIMIT", refused.value
    assert "usbfs_memory_mb" in str(refused.value)
