"""Boards that come and go while the server runs: a board plugged in after
the start is served at the usual paths, a board without a configuration
file is not, and an unplugged board (streaming or stopped) shows as
unplugged and comes back as the same board.

Bus: board 0 CAM-A (640x480 one-byte pixels), board 1 CAM-L and board 2
OTHER plugged in later; CAM-A and CAM-L are unplugged and plugged back in.
Each event happens when the test makes its file in $CORVIDA_TEST_PLUG_DIR.
"""

import io
import os
import shutil
import time

import numpy as np
from PIL import Image

from serve_support import Server, assert_board_picture, config, rtsp_frames

PLUG_DIR = os.environ["CORVIDA_TEST_PLUG_DIR"]


def make(name):
    os.makedirs(PLUG_DIR, exist_ok=True)
    open(os.path.join(PLUG_DIR, name), "w").close()


def wait_for(what, check, seconds=30):
    """Polls check() until it returns something true; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def board(server, number):
    status, answer = server.json("GET", "/api/boards/%d" % number)
    assert status == 200, answer
    return answer


def published(server, number):
    return server.json("GET", "/api/boards/%d/stats" % number)[1]["frames_published"]


def streams(server, number):
    """True once board `number` streams and publishes frames."""
    if board(server, number)["state"] != "streaming":
        return False
    first = published(server, number)
    time.sleep(0.3)
    return published(server, number) > first


def rtsp_line(server, name):
    """The rtsp: address the server printed for board `name`."""
    deadline = time.monotonic() + 10
    while True:
        line = server.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        key, _, value = line.strip().partition(": ")
        if key == "rtsp" and value.endswith(" " + name):
            return value.split(" ", 1)[0]


def test_boards_plugged_in_later_are_served_and_come_back(tmp_path):
    for serial in ("CAM-A", "CAM-L"):
        shutil.copy(config("vga-raw8.cfg"), tmp_path / (serial + ".cfg"))
    env = {"CORVIDA_CONFIG_PATH": str(tmp_path), "XDG_CONFIG_HOME": str(tmp_path / "none")}
    server = Server(env=env, boards=1)
    try:
        assert [b["serial"] for b in server.json("GET", "/api/boards")[1]] == ["CAM-A"]

        # A board with a file and one without arrive.
        make("plug-L")
        make("plug-OTHER")
        wait_for("the late board is not listed", lambda: len(server.json("GET", "/api/boards")[1]) == 2)
        wait_for("the late board does not stream", lambda: streams(server, 1))
        late = board(server, 1)
        assert (late["name"], late["serial"], late["page"]) == ("CAM-L", "CAM-L", "/boards/1")
        assert server.json("GET", "/api/boards/CAM-L")[1]["id"] == 1
        assert server.request("GET", "/boards/1")[0] == 200
        status, headers, content = server.request("GET", "/api/boards/1/still")
        assert status == 200 and headers["Content-Type"] == "image/png"
        assert_board_picture(np.asarray(Image.open(io.BytesIO(content)), dtype=np.uint8).tobytes())
        url = rtsp_line(server, "CAM-L")
        assert url == late["rtsp"] and url.endswith("/board1")
        assert rtsp_frames(url, 10) == [(640, 480)] * 10

        # A stopped board does not notice its unplug by streaming: it is
        # told, and comes back stopped.
        assert server.json("POST", "/api/boards/0/stop", {})[0] == 200
        assert board(server, 0)["state"] == "stopped"
        make("unplug-A")
        gone = wait_for("the stopped board is not shown unplugged",
                        lambda: (lambda b: b if b["state"] == "unplugged" else None)(board(server, 0)))
        assert "unplugged" in gone["reason"]
        assert server.json("PUT", "/api/boards/0/controls/Gain", {"value": 3})[0] == 503
        make("replug-A")
        wait_for("the stopped board does not come back", lambda: board(server, 0)["state"] == "stopped")
        assert server.json("POST", "/api/boards/0/start", {})[0] == 200
        wait_for("the replugged board does not stream", lambda: streams(server, 0))

        # The late board, unplugged while streaming and plugged back in, is
        # the same board again, not a new one.
        make("unplug-L")
        wait_for("the late board is not shown unplugged", lambda: board(server, 1)["state"] == "unplugged")
        make("replug-L")
        wait_for("the late board does not come back", lambda: streams(server, 1))
        assert [(b["id"], b["serial"]) for b in server.json("GET", "/api/boards")[1]] == [(0, "CAM-A"),
                                                                                      (1, "CAM-L")]
    finally:
        server.proc.terminate()
        server.proc.wait(15)
        errors = server.proc.stderr.read()
        server.stop()
    assert server.proc.returncode == 0
    assert "board OTHER not served" in errors
    assert "board CAM-L arrived, served as board 1" in errors


def test_a_named_board_missing_at_the_start_is_served_when_it_arrives():
    """Bus (its own run): board 0 LATE, plugged in when the test says so."""
    server = Server("--config", config("vga-raw8.cfg"), "--serial", "LATE")
    try:
        missing = board(server, 0)
        assert missing["state"] == "unplugged" and "LATE" in missing["reason"]
        make("plug-LATE")
        wait_for("the named board does not stream once plugged in", lambda: streams(server, 0))
        assert board(server, 0)["serial"] == "LATE"
    finally:
        assert server.stop() == 0
