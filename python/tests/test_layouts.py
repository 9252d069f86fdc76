"""Pixel layouts: arrays shaped by the layout, holding the board's colour
bars, and a Bayer frame saved as a colour PNG with the bars' colours.

Bus (see CMakeLists.txt): four 64 x 32 boards sending colour bars, 0 as a
GRBG mosaic, 1 as YUYV (format mode 1), 2 as a pair side by side (mode 5),
3 as a pair one after the other with 12-bit samples (mode 6).
"""

import numpy as np
import pytest
from PIL import Image

import corvida

W, H = 64, 32
BARS = [(220, 30, 20), (25, 210, 35), (30, 40, 200), (230, 230, 230)]


def bar(x):
    return BARS[min(x // (W // 4), 3)]


def luma(c):
    return (299 * c[0] + 587 * c[1] + 114 * c[2] + 500) // 1000


def trunc(v):
    return int(v / 256)  # as C divides


def write_config(tmp_path, format_mode, bit_width, layout=None):
    text = ("[camera parameter]\nSIZE = %d, %d\nBIT_WIDTH = %d\nFORMAT = %d, 0\nI2C_ADDR = 0x10\n"
            % (W, H, bit_width, format_mode))
    if layout:
        text += "PIXEL_LAYOUT = %s\n" % layout
    path = tmp_path / "layout.cfg"
    path.write_text(text)
    return str(path)


def expected(layout):
    if layout == "bayer_grbg":
        a = np.zeros((H, W), np.uint8)
        for y in range(H):
            for x in range(W):
                a[y, x] = bar(x)["RGB".index("GRBG"[(y % 2) * 2 + x % 2])]
        return a
    if layout == "yuyv":
        a = np.zeros((H, W, 2), np.uint8)
        for x in range(W):
            r, g, b = bar(x)
            a[:, x, 0] = trunc(66 * r + 129 * g + 25 * b + 128) + 16
            a[:, x, 1] = (trunc(-38 * r - 74 * g + 112 * b + 128) if x % 2 == 0
                          else trunc(112 * r - 94 * g - 18 * b + 128)) + 128
        return a
    first = np.array([[luma(bar(x)) for x in range(W)]] * H)
    pair = np.stack([first, first[:, ::-1]])
    return pair.astype(np.uint8) if layout == "pair_side_by_side" else (pair * 16).astype("<u2")


@pytest.mark.parametrize("board, format_mode, bit_width, layout, shape, dtype", [
    (0, 0, 8, "bayer_grbg", (H, W), np.dtype("u1")),
    (1, 1, 8, None, (H, W, 2), np.dtype("u1")),
    (2, 5, 8, None, (2, H, W), np.dtype("u1")),
    (3, 6, 12, None, (2, H, W), np.dtype("<u2")),
])
def test_arrays_are_shaped_by_the_layout(tmp_path, board, format_mode, bit_width, layout, shape, dtype):
    name = layout or {1: "yuyv", 5: "pair_side_by_side", 6: "pair_stacked"}[format_mode]
    with corvida.open(write_config(tmp_path, format_mode, bit_width, layout), board=board) as camera:
        frames = list(camera.frames(count=2))
    for frame in frames:
        assert frame.layout == name
        assert frame.array.shape == shape and frame.array.dtype == dtype
        assert np.array_equal(frame.array, expected(name))


def test_bayer_frame_saves_as_a_colour_png_of_the_bars(tmp_path):
    with corvida.open(write_config(tmp_path, 0, 8, "bayer_grbg"), board=0) as camera:
        frame = next(iter(camera.frames(count=1)))
    frame.save(str(tmp_path / "mosaic.png"))
    frame.save(str(tmp_path / "colour.png"), "colour")
    with Image.open(tmp_path / "mosaic.png") as mosaic:
        assert mosaic.mode == "L"  # the mosaic as the sensor saw it
    with Image.open(tmp_path / "colour.png") as png:
        assert png.mode == "RGB" and png.size == (W, H)
        for i, colour in enumerate(BARS):
            for y in (0, H // 2, H - 1):
                assert png.getpixel((i * (W // 4) + W // 8, y)) == colour


def test_a_pickled_bayer_frame_keeps_its_layout(tmp_path):
    import pickle
    with corvida.open(write_config(tmp_path, 0, 8, "bayer_grbg"), board=0) as camera:
        frame = camera.read_frame(timeout=5)
    again = pickle.loads(pickle.dumps(frame))
    assert again.layout == "bayer_grbg" and np.array_equal(again.array, expected("bayer_grbg"))
    again.save(str(tmp_path / "bars.png"), "colour")
    picture = np.asarray(Image.open(tmp_path / "bars.png"))
    assert picture.shape == (H, W, 3)
    for x in (W // 8, 3 * W // 8, 5 * W // 8, 7 * W // 8):
        assert np.abs(picture[H // 2, x].astype(int) - bar(x)).max() <= 12
