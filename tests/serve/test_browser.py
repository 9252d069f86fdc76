"""Headless Chromium on a board page: the preview changes, and moving the
exposure slider writes the sensor's register.

Bus: board 0 vga-raw8 (CAM-A).
"""

import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from serve_support import Server, config, sensor_writes, start_chromium, stop_chromium

# A hash of what the preview shows now, drawn into a canvas.
PICTURE_HASH = """
const img = document.getElementById('preview');
if (!img.naturalWidth) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let h = 0;
for (let i = 0; i < d.length; i += 97) h = (h * 31 + d[i]) >>> 0;
return h;
"""


@pytest.fixture(scope="module")
def server():
    s = Server("--config", config("vga-raw8.cfg"))
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def browser():
    driver, profile = start_chromium()
    yield driver
    stop_chromium(driver, profile)


def test_the_board_page_shows_a_live_preview_and_moves_the_exposure(server, browser):
    # The MJPEG preview (WebRTC has tests of its own).
    page = "http://%s:%d/boards/0?transport=mjpeg" % (server.web.hostname, server.web.port)
    browser.get(page)
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    wait.until(lambda d: d.find_element(By.ID, "state").text == "streaming")

    # The preview changes: the board's picture moves from frame to frame.
    first = wait.until(lambda d: d.execute_script(PICTURE_HASH))
    wait.until(lambda d: d.execute_script(PICTURE_HASH) not in (None, first))

    # The statistics and the histogram are filled in.
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "[data-stat=frames_delivered] td:last-child").text not in ("", "0"))
    wait.until(lambda d: d.execute_script(
        "const g = document.getElementById('histogram').getContext('2d');"
        "return g.getImageData(0, 0, 512, 120).data.some((v, i) => i % 4 == 3 && v > 0);"))

    slider = browser.find_element(By.CSS_SELECTOR, "input[data-control=Exposure]")
    assert (slider.get_attribute("min"), slider.get_attribute("max")) == ("1", "1000")
    assert slider.accessible_name == "Exposure, 1 to 1000"
    start = int(slider.get_attribute("value"))
    slider.send_keys(Keys.ARROW_RIGHT * 3)
    wanted = start + 3
    wait.until(lambda d: "applied %d" % wanted in d.find_element(By.ID, "controls").text)
    deadline = time.monotonic() + 5
    while wanted not in sensor_writes(0, 0x3012):
        assert time.monotonic() < deadline, sensor_writes(0, 0x3012)
        time.sleep(0.1)
    assert sensor_writes(0, 0x3012)[-1] == wanted
