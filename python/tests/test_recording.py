"""Recordings read as NumPy arrays in place: frames written by 'corvida
record' from a 16-bit board are the board's pictures, the per-frame
metadata and the description come with them, and damaged files raise
RecordingError or open with what precedes the damage.

Bus: one board, 52CB:52CB streaming 1920x1080 two-byte pixels.
"""

import os
import subprocess
import tempfile

import numpy as np
import pytest

import corvida
from conftest import assert_pattern, config

TOOL = os.environ["CORVIDA_TOOL"]


@pytest.fixture(scope="module")
def recording_path():
    folder = tempfile.mkdtemp(prefix="corvida-recording-")
    path = os.path.join(folder, "fhd.cvr")
    run = subprocess.run([TOOL, "record", "-q", "-n", "6", "-o", path, config("fhd-raw16.cfg")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    yield path
    os.unlink(path)
    os.rmdir(folder)


def test_frames_are_the_board_pictures_without_a_copy(recording_path):
    with corvida.Recording(recording_path) as rec:
        assert len(rec) == 6
        frames = list(rec)
        meta = rec.metadata
        info = rec.info
        assert rec.summary["end"] == "closed"
        losses = rec.losses
    for i, frame in enumerate(frames):
        assert frame.array.shape == (1080, 1920) and frame.array.dtype == np.dtype("<u2")
        assert not frame.array.flags.writeable
        assert_pattern(frame.array)
        assert frame.counter == meta["counter"][i]
        assert frame.host_time_ns == meta["host_time_ns"][i]
        assert frame.size == 1920 * 1080 * 2
    # The arrays point into the file's mapping (no copy) and stay valid
    # after the recording is closed.
    assert np.shares_memory(frames[0].array, frames[0].data)
    assert frames[5].array.base is not None
    assert np.all(np.diff(meta["host_time_ns"]) > 0)
    # A loaded host may lose frames at the board: each one is a loss event.
    gaps = sum(loss["count"] for loss in losses if loss["cause"] == "sequence_gap")
    assert gaps == int(np.sum(np.diff(meta["counter"]) - 1))
    with open(config("fhd-raw16.cfg")) as f:
        assert info["config.text"] == f.read()
    assert info["camera.width"] == "1920" and info["stream.format"] == "marker"


def test_damaged_recordings(recording_path, tmp_path):
    with open(recording_path, "rb") as f:
        data = f.read()
    torn = tmp_path / "torn.cvr"
    torn.write_bytes(data[: len(data) - 1000])
    with corvida.Recording(str(torn)) as rec:
        assert len(rec) == 5
        assert rec.summary["end"] == "not_closed"
        assert_pattern(rec[4].array)
    with pytest.raises(corvida.RecordingError, match="damaged or torn"):
        corvida.Recording(str(torn), strict=True)
    not_one = tmp_path / "not.cvr"
    not_one.write_bytes(b"P5\n8 8\n255\n" + bytes(64))
    with pytest.raises(corvida.RecordingError, match="not a recording"):
        corvida.Recording(str(not_one))
    with pytest.raises(IndexError):
        corvida.Recording(recording_path)[6]


def test_export_mcap(recording_path, tmp_path):
    out = tmp_path / "fhd.mcap"
    counts = corvida.export_mcap([recording_path], out)
    assert counts["images"] == 6 and counts["cameras"] == 1
    # An image and a camera info per frame, and the loss events (a loaded
    # host may lose a frame of the board while recording).
    assert counts["messages"] == 2 * counts["images"] + counts["losses"]
    with corvida.Recording(recording_path) as rec:
        assert counts["losses"] == len(rec.losses)
    assert out.read_bytes()[:8] == b"\x89MCAP0\r\n"
    with pytest.raises(corvida.RecordingError, match="exists"):
        corvida.export_mcap([recording_path], out)
    assert corvida.export_mcap([recording_path], out, overwrite=True)["images"] == 6
