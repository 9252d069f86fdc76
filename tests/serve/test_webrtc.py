"""WebRTC viewers: WHEP signalling refusals and sessions, and headless
Chromium playing the board page over WebRTC (raw and JPEG boards) with the
latency read from the picture, beside the MJPEG preview's.

Bus: board 0 vga-raw8 (CAM-A, the scene with its strip, 30 fps), board 1
hd-jpeg (CAM-C).
"""

import re

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from serve_support import Server, config, start_chromium, stop_chromium

# An offer as a browser makes it, trimmed: H.264 in packetization modes 0
# and 1 (constrained baseline in mode 1 at payload type 108) beside VP8.
OFFER = """v=0
o=- 1 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
m=video 9 UDP/TLS/RTP/SAVPF 96 104 102 108
c=IN IP4 0.0.0.0
a=ice-ufrag:abcd
a=ice-pwd:abcdefghijklmnopqrstuvwx
a=ice-options:trickle
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:actpass
a=mid:0
a=recvonly
a=rtcp-mux
a=rtpmap:96 VP8/90000
a=rtpmap:104 H264/90000
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:102 H264/90000
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:108 H264/90000
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtcp-fb:108 nack pli
""".replace("\n", "\r\n")

SDP = {"Content-Type": "application/sdp"}


@pytest.fixture(scope="module")
def server():
    s = Server("--config", config("vga-raw8.cfg"), "--config", config("hd-jpeg.cfg"))
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def browser():
    # Chromium leaves the loopback interface out of WebRTC unless told.
    driver, profile = start_chromium(console_log=True, flags=["--allow-loopback-in-peer-connection",
                                                              "--autoplay-policy=no-user-gesture-required"])
    yield driver
    stop_chromium(driver, profile)


def whep(server, board, body, headers=SDP):
    return server.request("POST", "/api/boards/%d/whep" % board, raw=body.encode(), headers=headers)


@pytest.mark.parametrize("body, headers, status", [
    (OFFER, {"Content-Type": "application/json"}, 415),
    ("not an offer", SDP, 400),
    (OFFER.replace("packetization-mode=1", "packetization-mode=0"), SDP, 406),
    (re.sub(r"a=(rtpmap|fmtp):10[248] [^\r]*\r\n", "", OFFER), SDP, 406),
], ids=["not SDP", "garbage", "H.264 mode 0 only", "VP8 only"])
def test_offers_the_server_cannot_answer_are_refused(server, body, headers, status):
    got, _, content = whep(server, 0, body, headers)
    assert got == status, content[:300]


def test_a_session_answers_with_the_offered_payload_type_and_ends_once(server):
    status, headers, answer = whep(server, 0, OFFER)
    assert status == 201, answer[:300]
    assert headers["Content-Type"].startswith("application/sdp")
    location = headers["Location"]
    assert re.fullmatch(r"/api/boards/0/whep/\d+", location)
    text = answer.decode()
    # The constrained baseline format in mode 1, sent only, with the
    # server's own loopback candidates (it listens on 127.0.0.1).
    assert re.search(r"^m=video \d+ UDP/TLS/RTP/SAVPF 108\r$", text, re.M), text
    assert "a=sendonly" in text
    candidates = re.findall(r"^a=candidate:\S+ \d+ UDP \d+ (\S+) \d+ typ host", text, re.M | re.I)
    assert candidates and set(candidates) == {"127.0.0.1"}, text
    status, body = server.json("GET", "/api/boards/0/stats")
    assert body["webrtc_viewers"] == 1

    assert server.request("DELETE", location)[0] == 200
    assert server.request("DELETE", location)[0] == 404
    assert server.json("GET", "/api/boards/0/stats")[1]["webrtc_viewers"] == 0
    assert server.request("GET", location)[0] == 405


def test_viewers_per_board_are_bounded(server):
    sessions = []
    try:
        while len(sessions) < 16:
            status, headers, content = whep(server, 1, OFFER)
            assert status == 201, content[:300]
            sessions.append(headers["Location"])
        status, _, content = whep(server, 1, OFFER)
        assert status == 503, content[:300]
    finally:
        for location in sessions:
            server.request("DELETE", location)
    assert server.json("GET", "/api/boards/1/stats")[1]["webrtc_viewers"] == 0


def latency(browser):
    return browser.execute_script("return meter.summary();")


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


@pytest.mark.parametrize("board", [0, 1], ids=["raw", "jpeg"])
def test_the_board_page_plays_webrtc(server, browser, board):
    browser.get("http://127.0.0.1:%d/boards/%d" % (server.web.port, board))
    wait = WebDriverWait(browser, 20, poll_frequency=0.2)
    wait.until(lambda d: d.find_element(By.ID, "transport").text.startswith("WebRTC"))
    assert not browser.find_element(By.ID, "live").get_attribute("hidden")
    # Frames advance: the video's clock runs and frames are presented.
    frames = "return document.getElementById('live').getVideoPlaybackQuality().totalVideoFrames;"
    first = wait.until(lambda d: d.execute_script(frames) or None)
    wait.until(lambda d: d.execute_script(frames) > first + 10)
    assert browser.find_element(By.ID, "latency").text != "-"
    assert console_errors(browser) == []


def test_latency_of_webrtc_and_mjpeg_from_the_picture(server, browser):
    figures = {}
    for transport, query in [("WebRTC", ""), ("MJPEG", "?transport=mjpeg")]:
        browser.get("http://127.0.0.1:%d/boards/0%s" % (server.web.port, query))
        wait = WebDriverWait(browser, 30, poll_frequency=0.2)
        wait.until(lambda d: d.find_element(By.ID, "transport").text.startswith(transport))
        # A few seconds of frames (the MJPEG preview runs at 5 per second).
        wanted = 90 if transport == "WebRTC" else 20
        summary = wait.until(lambda d: (latency(d) or {}).get("n", 0) >= wanted and latency(d))
        assert re.match(r"median \d+ ms, 95th percentile \d+ ms", browser.find_element(By.ID, "latency").text)
        figures[transport] = summary
        assert 0 <= summary["median"] <= summary["p95"] < 10000
    assert console_errors(browser) == []
    # Reported, not asserted (a loaded machine is no measurement).
    print("\nlatency, capture to display, loopback, VGA 30 fps:")
    for transport, s in figures.items():
        print("  %-6s median %5.0f ms  95th percentile %5.0f ms  (%d frames)" % (transport, s["median"], s["p95"],
                                                                                 s["n"]))


def test_the_page_fits_1280_by_800_and_zooms(server, browser):
    from selenium.webdriver.common.keys import Keys
    browser.set_window_size(1280, 800)
    try:
        browser.get("http://127.0.0.1:%d/boards/0" % server.web.port)
        wait = WebDriverWait(browser, 20, poll_frequency=0.2)
        wait.until(lambda d: d.find_element(By.ID, "transport").text.startswith("WebRTC"))
        # Picture and controls side by side, the first control in view.
        inner = browser.execute_script("return [innerWidth, innerHeight];")
        view = browser.find_element(By.ID, "view").rect
        slider = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#controls input[type=range]"))[0].rect
        assert slider["x"] >= view["x"] + view["width"], (view, slider)
        assert slider["y"] + slider["height"] <= inner[1] and slider["x"] + slider["width"] <= inner[0], (inner, slider)
        # Zoom and pan by keyboard, and back.
        picture = browser.find_element(By.ID, "view")
        picture.send_keys("+", "+", Keys.ARROW_RIGHT)
        assert browser.find_element(By.ID, "zoom").text == "1.6×"
        assert "scale(1.5625)" in browser.find_element(By.ID, "live").get_attribute("style")
        picture.send_keys("0")
        assert browser.find_element(By.ID, "zoom").text == "1×"
        # A streaming board has no state over its picture.
        assert browser.find_element(By.ID, "overlay").get_attribute("hidden")
    finally:
        browser.set_window_size(1280, 1000)
