"""The board page as a viewer, one board of each kind in headless Chromium
over WebRTC: frames advance, the latency readout, zoom, the pixel under the
pointer at full depth, the plots, the frame description, recording on the
server and the file offered; the picture shown against the board's own.

Bus: board 0 raw 8-bit (CAM-A), board 1 raw 12 bits in 16 (CAM-B), board 2
JPEG (CAM-C), board 3 Bayer RGGB 8-bit (CAM-D); the raw boards draw the
scene with its strip.
"""

import io
import os
import re
import shutil
import subprocess
import tempfile

import numpy as np
import pytest
from PIL import Image
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from serve_support import Server, config, start_chromium, stop_chromium

# name: (sample configuration, serial, replaced lines, added lines)
BOARDS = {
    "raw8": ("vga-raw8.cfg", "CAM-A", {}, ""),
    "raw16": ("fhd-raw16.cfg", "CAM-B", {"SIZE": "640, 480", "BIT_WIDTH": "12"}, ""),
    "jpeg": ("hd-jpeg.cfg", "CAM-C", {}, ""),
    "bayer": ("vga-raw8.cfg", "CAM-D", {}, "PIXEL_LAYOUT = bayer_rggb\n"),
}
# The rows of the strip: the picture below them is the scene.
STRIP_ROWS = 8


@pytest.fixture(scope="module")
def folder():
    path = tempfile.mkdtemp(prefix="corvida-page-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def server(folder):
    args = []
    for name, (sample, serial, replaced, added) in BOARDS.items():
        with open(config(sample)) as f:
            text = f.read()
        for key, value in replaced.items():
            text = re.sub(r"^%s\s*=.*$" % key, "%s = %s" % (key, value), text, count=1, flags=re.M)
        text = text.replace("[camera parameter]\n", "[camera parameter]\n" + added, 1)
        path = os.path.join(folder, name + ".cfg")
        with open(path, "w") as f:
            f.write(text)
        args += ["--config", path, "--serial", serial]
    recordings = os.path.join(folder, "recordings")
    os.mkdir(recordings)
    s = Server(*args, "--record-dir", recordings)
    for board in range(len(BOARDS)):
        s.wait_streaming(board)
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def browser():
    driver, profile = start_chromium(console_log=True, flags=["--allow-loopback-in-peer-connection",
                                                              "--autoplay-policy=no-user-gesture-required",
                                                              "--window-size=1280,1000"])
    yield driver
    stop_chromium(driver, profile)


def still(server, board, colour):
    """The board's latest frame as the server's still (colour for Bayer), as an array."""
    status, _, content = server.request("GET", "/api/boards/%d/still%s" % (board, "?format=colour" if colour else ""))
    assert status == 200
    return np.asarray(Image.open(io.BytesIO(content)))


def shown_picture(browser, width, height):
    """The picture as the page shows it now, at the frame's size (a
    screenshot of the video, the letterbox of object-fit: contain cut off),
    and which of its rows the notice over it covers."""
    live = browser.find_element(By.ID, "live")
    shot = Image.open(io.BytesIO(live.screenshot_as_png)).convert("RGB")
    k = min(shot.width / width, shot.height / height)
    left, top = (shot.width - width * k) / 2, (shot.height - height * k) / 2
    shot = shot.crop((round(left), round(top), round(left + width * k), round(top + height * k)))
    covered = np.zeros(height, dtype=bool)
    notice = browser.find_element(By.ID, "overlay")
    if notice.is_displayed():
        start = (notice.rect["y"] - live.rect["y"] - top) / k
        end = start + notice.rect["height"] / k
        covered[max(0, int(start) - 2):max(0, int(end) + 3)] = True
    return np.asarray(shot.resize((width, height), Image.BILINEAR), dtype=np.float64), covered


def readout(browser):
    """(x, y, [values]) of the pixel readout, or None."""
    m = re.match(r"x (\d+), y (\d+): (.*) \((\d+) bits\)", browser.find_element(By.ID, "pixel").text)
    if not m:
        return None
    values = [int(v.split()[-1]) for v in m.group(3).split(", ")]
    return int(m.group(1)), int(m.group(2)), values, int(m.group(4))


def point_at(browser, dx, dy):
    """Moves the pointer to dx, dy CSS pixels from the picture's middle."""
    view = browser.find_element(By.ID, "view")
    ActionChains(browser).move_to_element(view).move_by_offset(dx, dy).perform()


@pytest.mark.parametrize("name", list(BOARDS))
def test_the_page_views_each_kind_of_board(server, browser, folder, name):
    board = list(BOARDS).index(name)
    browser.get("http://127.0.0.1:%d/boards/%d" % (server.web.port, board))
    wait = WebDriverWait(browser, 30, poll_frequency=0.2)
    wait.until(lambda d: d.find_element(By.ID, "transport").text.startswith("WebRTC"))

    # Frames advance, and the latency is read from the strip the board draws
    # into each picture.
    frames = "return document.getElementById('live').getVideoPlaybackQuality().totalVideoFrames;"
    first = wait.until(lambda d: d.execute_script(frames) or None)
    wait.until(lambda d: d.execute_script(frames) > first + 10)
    latency = re.compile(r"median \d+ ms")
    wait.until(lambda d: latency.match(d.find_element(By.ID, "latency").text))
    # Reported, not asserted (a loaded machine is no measurement).
    s = wait.until(lambda d: (lambda s: s and s["n"] >= 30 and s)(d.execute_script("return meter.summary();")))
    print("\n%s over WebRTC, capture to display: median %.0f ms, 95th percentile %.0f ms (%d frames)" %
          (name, s["median"], s["p95"], s["n"]))

    # The frame's description and the plots of the last seconds.
    info = wait.until(lambda d: re.match(r"number (\d+)(, counter \d+)?, board time \d+, host time 20\d\d-",
                                         d.find_element(By.ID, "frame-info").text))
    wait.until(lambda d: int(d.find_element(By.ID, "plot-rate").get_attribute("data-samples") or 0) >= 2)
    _, history = server.json("GET", "/api/boards/%d/history" % board)
    assert max(s["frames_per_second"] for s in history["samples"]) > 10, history["samples"][-3:]

    # Stopped, the board's last picture stays: the pixels, the still and the
    # picture shown are of one frame.
    assert server.json("POST", "/api/boards/%d/stop" % board, {})[0] == 200
    try:
        colour = name == "bayer"
        picture = still(server, board, colour)
        full = still(server, board, False)
        height, width = picture.shape[:2]
        wait.until(lambda d: d.find_element(By.ID, "state").text == "stopped")
        assert not browser.find_element(By.ID, "overlay").get_attribute("hidden")

        # The pixel under the pointer, at full depth: the still's sample
        # (Bayer: the mosaic's, with its site colour; JPEG: the decoded
        # colour, within the decoders' rounding).
        last = [(None, None)]

        def pixel_at(dx, dy):
            point_at(browser, dx, dy)
            last[0] = wait.until(lambda d: readout(d) if readout(d) and readout(d)[:2] != last[0][:2] else None)
            return last[0]

        x, y, values, bits = pixel_at(60, 40)
        if name == "jpeg":
            assert np.abs(np.array(values) - full[y, x].astype(int)).max() <= 2, (values, full[y, x])
        else:
            assert values == [int(full[y, x])], (x, y, values, full[y, x])
            assert bits == {"raw8": 8, "raw16": 12, "bayer": 8}[name]
        if colour:
            assert ": %s %d " % ("RGB"[(y % 2) + (x % 2)], values[0]) in browser.find_element(By.ID, "pixel").text

        # Zoom by keyboard about the middle: the same point of the screen is
        # nearer the middle of the picture by the zoom.
        view = browser.find_element(By.ID, "view")
        view.send_keys("+", "+")
        assert browser.find_element(By.ID, "zoom").text == "1.6×"
        middle = pixel_at(0, 0)
        zoomed = pixel_at(60, 40)
        assert abs((zoomed[0] - middle[0]) * 1.5625 - (x - middle[0])) <= 3, (x, middle, zoomed)
        view.send_keys("0")
        assert browser.find_element(By.ID, "zoom").text == "1×"

        # The picture shown against the board's (below the strip): lossy
        # on the way (H.264), so near, not equal; colour boards in colour.
        shown, covered = shown_picture(browser, width, height)
        expected = picture.astype(np.float64)
        if expected.ndim == 2:
            expected = np.repeat(expected[:, :, None], 3, axis=2)
        if name == "raw16":
            expected = expected / 16  # 12 bits shown as 8
        rows = ~covered
        rows[:STRIP_ROWS] = False
        difference = np.abs(shown - expected)[rows].mean()
        assert difference < 12, difference
        if colour:
            assert (shown.max(axis=2) - shown.min(axis=2) > 60).mean() > 0.1
    finally:
        assert server.json("POST", "/api/boards/%d/start" % board, {})[0] == 200

    # Recording on the server: a second or so of frames, then the file
    # offered, a whole recording of them.
    wait.until(lambda d: d.find_element(By.ID, "state").text == "streaming")
    record = browser.find_element(By.ID, "record")
    record.click()
    wait.until(lambda d: re.match(r"Recording (\d+) frames", d.find_element(By.ID, "record-state").text)
               and int(re.match(r"Recording (\d+)", d.find_element(By.ID, "record-state").text).group(1)) >= 10)
    assert record.get_attribute("aria-pressed") == "true"
    record.click()
    link = wait.until(lambda d: d.find_element(By.ID, "record-file") if d.find_element(By.ID, "record-file")
                      .is_displayed() else None)
    written = int(re.match(r"Recorded (\d+) frames", browser.find_element(By.ID, "record-state").text).group(1))
    status, headers, content = server.request("GET", link.get_attribute("href").split(str(server.web.port), 1)[1])
    assert status == 200 and headers["Content-Disposition"] == 'attachment; filename="%s"' % link.text
    path = os.path.join(folder, link.text)
    with open(path, "wb") as f:
        f.write(content)
    tool = os.path.join(os.path.dirname(os.environ.get("CORVIDA_SERVE", "")), "corvida")
    if os.path.exists(tool):
        info = subprocess.run([tool, "rec", "info", path], capture_output=True, text=True, timeout=30)
        assert info.returncode == 0, info.stderr
        assert re.search(r"^  frames +%d " % written, info.stdout, re.M), info.stdout
        assert re.search(r"^  ended +closed normally$", info.stdout, re.M), info.stdout

    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == [], errors
