"""Headless Chromium on a board page: the preview changes, and moving the
exposure slider writes the sensor's register.

Bus: board 0 vga-raw8 (CAM-A).
"""

import os
import shutil
import tempfile
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from serve_support import Server, config, sensor_writes

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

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
    profile = tempfile.mkdtemp(prefix="corvida-chromium-")
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--disable-dev-shm-usage"]:
        options.add_argument(flag)
    # The page is ready at DOMContentLoaded; its preview is a stream that
    # never finishes loading.
    options.page_load_strategy = "eager"
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The browser is no client of the virtual bus: it runs without the
    # launcher's preload library, which would serve its device files too.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def test_the_board_page_shows_a_live_preview_and_moves_the_exposure(server, browser):
    page = "http://%s:%d/boards/0" % (server.web.hostname, server.web.port)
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
    start = int(slider.get_attribute("value"))
    slider.send_keys(Keys.ARROW_RIGHT * 3)
    wanted = start + 3
    wait.until(lambda d: "applied %d" % wanted in d.find_element(By.ID, "controls").text)
    deadline = time.monotonic() + 5
    while wanted not in sensor_writes(0, 0x3012):
        assert time.monotonic() < deadline, sensor_writes(0, 0x3012)
        time.sleep(0.1)
    assert sensor_writes(0, 0x3012)[-1] == wanted
