"""The JSON interface, stills and RTSP on three boards.

Bus: board 0 vga-raw8 (CAM-A), board 1 fhd-raw16 (CAM-B), board 2 hd-jpeg
(CAM-C); the server serves them in that order with --allow-registers.
"""

import io

import numpy as np
import pytest
from PIL import Image

from serve_support import Server, assert_board_picture, config, rtsp_frames, sensor_writes

JSON = {"Content-Type": "application/json"}


@pytest.fixture(scope="module")
def server():
    s = Server("--config", config("vga-raw8.cfg"), "--config", config("fhd-raw16.cfg"),
               "--config", config("hd-jpeg.cfg"), "--allow-registers")
    yield s
    assert s.stop() == 0


# method, path, JSON body (or raw bytes), extra headers, status, a check of the answer
CASES = [
    ("GET", "/api", None, {}, 200, lambda a: [b["serial"] for b in a["boards"]] == ["CAM-A", "CAM-B", "CAM-C"]),
    ("GET", "/api/boards", None, {}, 200, lambda a: [b["format"] for b in a] == ["gray8", "gray16", "jpeg"]),
    ("GET", "/api/boards/1", None, {}, 200,
     lambda a: a["identity"]["firmware"] == "3.20" and a["width"] == 1920 and a["bits_per_pixel"] == 16),
    ("GET", "/api/boards/CAM-C", None, {}, 200, lambda a: a["id"] == 2),  # by serial number
    ("GET", "/api/boards/3", None, {}, 404, lambda a: "no board" in a["error"]),
    ("GET", "/api/boards/x/stats", None, {}, 404, None),
    ("GET", "/api/nothing", None, {}, 404, None),
    # The host check: the three boards, each held by this server once it has
    # opened them (busy is a warning, never a failure).
    ("GET", "/api/doctor", None, {}, 200,
     lambda a: a["exit_status"] in (0, 1) and [b["serial"] for b in a["boards"]] == ["CAM-A", "CAM-B", "CAM-C"]
     and all(b["state"] in (0, 1) for b in a["boards"])),
    ("PUT", "/api/doctor", {}, {}, 405, None),
    ("DELETE", "/api/boards/0", None, {}, 405, None),
    ("DELETE", "/api/boards/0", None, JSON, 405, None),
    ("GET", "/api/boards/0/stats", None, {}, 200, lambda a: a["frames_delivered"] > 0),
    ("GET", "/api/boards/0/controls", None, {}, 200,
     lambda a: [(c["name"], c["min"], c["max"]) for c in a][:2] == [("Exposure", 1, 1000), ("Gain", 0, 63)]),
    ("GET", "/api/boards/0/controls/gain", None, {}, 200, lambda a: a["name"] == "Gain"),
    ("GET", "/api/boards/0/controls/Iris", None, {}, 404, lambda a: "Iris" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", {"value": 40}, {}, 200, lambda a: a["value"] == 40),
    ("PUT", "/api/boards/0/controls/setGain", {"value": 63}, {}, 200, lambda a: a["value"] == 63),
    ("POST", "/api/boards/0/controls/Gain", {"value": 5}, {}, 405, lambda a: "GET, PUT" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", {"value": 64}, {}, 422, lambda a: "0 to 63" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", {"value": -1}, {}, 422, None),
    ("PUT", "/api/boards/0/controls/Gain", {"value": 1.5}, {}, 400, lambda a: "integer" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", {"value": "3"}, {}, 400, None),
    ("PUT", "/api/boards/0/controls/Gain", {"level": 3}, {}, 400, lambda a: "value" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", [3], {}, 400, None),
    ("PUT", "/api/boards/0/controls/Gain", b"{value: 3", JSON, 400, lambda a: "not JSON" in a["error"]),
    ("PUT", "/api/boards/0/controls/Gain", b"", JSON, 400, None),
    ("PUT", "/api/boards/0/controls/Gain", b'{"value": 3}', {"Content-Type": "text/plain"}, 415, None),
    ("PUT", "/api/boards/0/controls/Gain", b'{"value": 3}', {}, 415, None),
    ("PUT", "/api/boards/0/controls/Gain", {"value": 3}, {"Origin": "http://evil.example"}, 403, None),
    ("PUT", "/api/boards/0/controls/Gain", b'{"value": 3, "pad": "' + b"x" * 20000 + b'"}', JSON, 413, None),
    ("PUT", "/api/boards/0/controls/Iris", {"value": 3}, {}, 404, None),
    ("GET", "/api/boards/0/registers/sensor/0x305E", None, {}, 200, lambda a: a["value"] == 63),
    # The sensor's widths are its configured mode's (16-bit values here): refused, not cut to 0x0000.
    ("PUT", "/api/boards/0/registers/sensor/0x305E", {"value": 0x10000}, {}, 422, None),
    ("PUT", "/api/boards/0/registers/i2c/0x46/4?mode=8_8", {"value": 0x5A}, {}, 200, lambda a: a["value"] == 0x5A),
    ("GET", "/api/boards/0/registers/i2c/0x46/4?mode=8_8", None, {}, 200, lambda a: a["value"] == 0x5A),
    ("PUT", "/api/boards/0/registers/i2c/0x46/4?mode=8_8", {"value": 0x100}, {}, 422, None),
    ("GET", "/api/boards/0/registers/i2c/0x46/0x100?mode=8_8", None, {}, 422, None),
    ("GET", "/api/boards/0/registers/i2c/0x46/4", None, {}, 400, lambda a: "mode" in a["error"]),
    ("GET", "/api/boards/0/registers/i2c/0x46/4?mode=9_9", None, {}, 400, None),
    ("GET", "/api/boards/0/registers/i2c/0x80/4?mode=8_8", None, {}, 404, None),
    ("GET", "/api/boards/0/registers/sensor/ten", None, {}, 404, None),
    ("GET", "/api/boards/0/histogram", None, {}, 200, lambda a: len(a["bins"]) == 256 and sum(a["bins"]) == 640 * 480),
    ("GET", "/api/boards/2/histogram", None, {}, 200, lambda a: a["valid"] and sum(a["bins"]) > 0),
    # Colour boards add a histogram per channel; grey and this JPEG board none.
    ("GET", "/api/boards/1/histogram", None, {}, 200, lambda a: a["channels"] == [] and a["bits_per_pixel"] == 16),
    # The latest frame: marker streams carry a frame counter.
    ("GET", "/api/boards/0/frame", None, {}, 200,
     lambda a: a["number"] > 0 and a["counter"] is not None and a["host_time_ns"] > 0 and a["bytes"] == 640 * 480),
    ("GET", "/api/boards/0/pixel?x=640&y=0", None, {}, 422, lambda a: "640 x 480" in a["error"]),
    ("GET", "/api/boards/0/pixel?x=1", None, {}, 400, lambda a: "?x=X&y=Y" in a["error"]),
    ("GET", "/api/boards/2/pixel?x=10&y=10", None, {}, 200, lambda a: len(a["channels"]) in (1, 3)),
    ("GET", "/api/boards/0/history", None, {}, 200, lambda a: "sequence_gap" in a["causes"]),
    # Recording needs --record-dir.
    ("GET", "/api/boards/0/record", None, {}, 200, lambda a: a["active"] is False),
    ("POST", "/api/boards/0/record", {}, {}, 403, lambda a: "--record-dir" in a["error"]),
    ("PUT", "/api/boards/0/record", {}, {}, 405, lambda a: "GET, POST, DELETE" in a["error"]),
    ("GET", "/api/boards/0/recordings/board0.cvr", None, {}, 404, None),
    ("GET", "/api/boards/0/preview?fps=100", None, {}, 422, lambda a: a["error"] == "fps takes 0.1 to 15"),
    ("GET", "/api/boards/0/still?format=png", None, {}, 400, lambda a: "colour" in a["error"]),
    ("GET", "/api/boards/0/preview?fps=abc", None, {}, 422, None),
    ("POST", "/api/boards/0/still", None, JSON, 405, None),
    ("GET", "/api/boards/0/start", None, {}, 405, None),
    ("GET", "/api/../etc/passwd", None, {}, 404, None),
    ("GET", "/static/../../CMakeLists.txt", None, {}, 404, None),
    ("GET", "/static/serve.gresource.xml", None, {}, 404, None),
    ("GET", "/boards/7", None, {}, 404, None),
]


@pytest.mark.parametrize("method, path, body, headers, status, check", CASES,
                         ids=["%s %s %d" % (c[0], c[1][:60], c[4]) for c in CASES])
def test_api_answers(server, method, path, body, headers, status, check):
    import json
    raw = body if isinstance(body, bytes) else None
    got, answer_headers, content = server.request(method, path, None if raw is not None else body, headers, raw=raw)
    assert got == status, content[:300]
    answer = json.loads(content)
    if status >= 400:
        assert answer["status"] == status and answer["error"]
    if check is not None:
        assert check(answer), answer


def test_pages_are_served(server):
    for path, needle in [("/", b"Camera boards"), ("/boards/1", b"histogram"), ("/static/board.js", b"preview"),
                         ("/favicon.ico", b"<svg")]:
        status, headers, content = server.request("GET", path)
        assert status == 200 and needle in content, path


def test_a_control_set_through_the_api_reaches_the_sensor(server):
    status, answer = server.json("PUT", "/api/boards/0/controls/Exposure", {"value": 777})
    assert status == 200 and answer["value"] == 777
    assert sensor_writes(0, 0x3012)[-1] == 777
    status, controls = server.json("GET", "/api/boards/0/controls")
    assert [c["value"] for c in controls if c["name"] == "Exposure"] == [777]


def test_stills_are_the_frames_at_full_depth(server):
    status, headers, content = server.request("GET", "/api/boards/1/still")
    assert status == 200 and headers["Content-Type"] == "image/png"
    picture = Image.open(io.BytesIO(content))
    assert picture.size == (1920, 1080) and picture.mode.startswith("I")
    samples = np.asarray(picture, dtype=np.uint32)
    assert samples.max() > 255  # 16-bit samples, not scaled to 8 bits
    # Back to the bytes the board sent: 16-bit samples, least significant byte first.
    assert_board_picture(samples.astype("<u2").tobytes())

    status, headers, content = server.request("GET", "/api/boards/0/still")
    assert status == 200 and headers["Content-Type"] == "image/png"
    assert_board_picture(np.asarray(Image.open(io.BytesIO(content)), dtype=np.uint8).tobytes())

    status, headers, content = server.request("GET", "/api/boards/2/still")
    assert status == 200 and headers["Content-Type"] == "image/jpeg" and content[:2] == b"\xff\xd8"
    assert Image.open(io.BytesIO(content)).size == (1280, 720)


def test_pixel_values_are_the_still_at_full_depth(server):
    for board, bits in [(0, 8), (1, 16)]:
        assert server.json("POST", "/api/boards/%d/stop" % board, {})[0] == 200
        try:
            # Stopped, the latest frame stays: the still and the pixels are
            # of one frame.
            _, _, content = server.request("GET", "/api/boards/%d/still" % board)
            still = np.asarray(Image.open(io.BytesIO(content)), dtype=np.uint32)
            for x, y in [(0, 0), (5, 3), (still.shape[1] - 1, still.shape[0] - 1)]:
                status, pixel = server.json("GET", "/api/boards/%d/pixel?x=%d&y=%d" % (board, x, y))
                assert status == 200, pixel
                assert pixel["channels"] == [{"name": "", "value": int(still[y, x])}], (x, y)
                assert pixel["bits"] == bits
        finally:
            server.json("POST", "/api/boards/%d/start" % board, {})


def test_start_and_stop(server):
    status, answer = server.json("POST", "/api/boards/2/stop", {})
    assert status == 200 and answer["state"] == "stopped"
    _, before = server.json("GET", "/api/boards/2/stats")
    import time
    time.sleep(0.5)
    _, after = server.json("GET", "/api/boards/2/stats")
    assert after["frames_published"] == before["frames_published"]
    status, answer = server.json("POST", "/api/boards/2/start", {})
    assert status == 200 and answer["state"] == "streaming"
    deadline = time.monotonic() + 5
    while server.json("GET", "/api/boards/2/stats")[1]["frames_published"] == after["frames_published"]:
        assert time.monotonic() < deadline, "no frame after the restart"
        time.sleep(0.1)


def test_rtsp_clients_decode_100_frames_of_two_boards(server):
    assert rtsp_frames(server.rtsp["vga-raw8"], 100) == [(640, 480)] * 100
    assert rtsp_frames(server.rtsp["hd-jpeg"], 100) == [(1280, 720)] * 100
