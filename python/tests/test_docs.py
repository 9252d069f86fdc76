"""The Python examples of docs/python.md and examples/python/, run as
written, each against a virtual board that fits its configuration file.

Runs outside the launcher: it starts one per example.
"""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import CONFIG_DIR, assert_pattern

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
VBOARD = os.environ["CORVIDA_VBOARD"]
# The ramp picture: the frames are checked byte for byte.
BOARDS = {
    "vga-raw8.cfg": ["--pattern", "ramp"],
    "fhd-raw16.cfg": ["--pattern", "ramp", "--vendor", "0x04B4", "--product", "0x03F2", "--speed", "super", "--size", "1920x1080",
                      "--bpp", "2"],
    "hd-jpeg.cfg": ["--vendor", "0x04B4", "--product", "0x03F1", "--speed", "super", "--size", "1280x720",
                    "--jpeg"],
}


def doc_examples():
    with open(os.path.join(ROOT, "docs", "python.md")) as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def board_for(text):
    names = [name for name in BOARDS if name in text]
    assert len(names) == 1, "an example uses exactly one sample configuration"
    return BOARDS[names[0]]


def run(args, cwd, boards):
    result = subprocess.run([VBOARD] + boards + ["--", sys.executable] + args, cwd=cwd, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture
def workdir(tmp_path):
    # The examples name the sample configurations as configs/NAME.
    os.symlink(os.path.abspath(CONFIG_DIR), tmp_path / "configs")
    return tmp_path


def test_the_docs_have_the_promised_examples():
    examples = doc_examples()
    assert len(examples) >= 4
    assert any("threading" in e for e in examples) and any("Image" in e and "np.save" in e for e in examples)


@pytest.mark.parametrize("number", range(len(doc_examples())))
def test_doc_example_runs(number, workdir):
    code = doc_examples()[number]
    run(["-c", code], workdir, board_for(code))
    if "frame.png" in code:
        assert_pattern(np.array(Image.open(workdir / "frame.png")))
        assert_pattern(np.load(workdir / "frame.npy"))
        assert (workdir / "frame.pgm").read_bytes().startswith(b"P5\n640 480\n255\n")
    if "frame.jpg" in code:
        assert Image.open(workdir / "frame.jpg").size == (1280, 720)


@pytest.mark.parametrize("cfg, suffix, dtype", [
    ("vga-raw8.cfg", ".png", np.uint8),
    ("fhd-raw16.cfg", ".png", np.uint16),
    ("hd-jpeg.cfg", ".jpg", None),
])
def test_example_script_saves_frames(cfg, suffix, dtype, workdir):
    script = os.path.join(ROOT, "examples", "python", "capture_frames.py")
    out = run([script, "-n", "2", "-o", "out", "--npy", "configs/" + cfg], workdir, BOARDS[cfg])
    assert out.count("frame ") == 2
    files = sorted(os.listdir(workdir / "out"))
    assert [f for f in files if f.endswith(suffix)] == ["frame_000001" + suffix, "frame_000002" + suffix]
    if dtype is not None:
        png = workdir / "out" / ("frame_000001" + suffix)
        assert png.read_bytes()[24] == np.dtype(dtype).itemsize * 8  # the PNG's bit depth
        picture = np.array(Image.open(png)).astype(dtype)  # PIL reads 16-bit grey as int32
        assert_pattern(picture.astype("<" + np.dtype(dtype).str[1:]))
        assert np.array_equal(np.load(workdir / "out" / "frame_000001.npy"), picture)
