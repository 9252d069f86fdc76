"""A board unplugged while served shows as unplugged, the others go on, and
it streams again when it is plugged back in.

Bus: board 0 vga-raw8 (CAM-A) unplugged 3 s after the launcher starts and
plugged back in 3 s later, board 1 hd-jpeg (CAM-C).
"""

import time

from serve_support import Server, config


def test_an_unplugged_board_shows_as_unplugged_and_comes_back():
    server = Server("--config", config("vga-raw8.cfg"), "--config", config("hd-jpeg.cfg"))
    try:
        deadline = time.monotonic() + 15
        while server.json("GET", "/api/boards/0")[1]["state"] != "unplugged":
            assert time.monotonic() < deadline, server.json("GET", "/api/boards/0")[1]
            time.sleep(0.1)
        status, board = server.json("GET", "/api/boards/0")
        assert status == 200 and "unplugged" in board["reason"]
        assert board["stats"]["frames_delivered"] > 0  # the counts of the camera that went
        status, answer = server.json("PUT", "/api/boards/0/controls/Gain", {"value": 3})
        assert status == 503 and "unplugged" in answer["error"]
        for picture in ("still", "preview.jpg", "histogram"):  # no stale frame passes for the board's picture
            status, answer = server.json("GET", "/api/boards/0/" + picture)
            assert status == 503 and "unplugged" in answer["error"], picture
        # The other board streams on.
        _, before = server.json("GET", "/api/boards/1/stats")
        time.sleep(0.5)
        _, after = server.json("GET", "/api/boards/1/stats")
        assert server.json("GET", "/api/boards/1")[1]["state"] == "streaming"
        assert after["frames_published"] > before["frames_published"]

        # Plugged back in: found again by its serial number, with the
        # control values the server had set.
        status, answer = server.json("GET", "/api/boards/0/stats")
        published = answer["frames_published"]
        deadline = time.monotonic() + 15
        while server.json("GET", "/api/boards/0")[1]["state"] != "streaming":
            assert time.monotonic() < deadline, server.json("GET", "/api/boards/0")[1]
            time.sleep(0.1)
        while server.json("GET", "/api/boards/0/stats")[1]["frames_published"] <= published + 5:
            assert time.monotonic() < deadline, "no frames after the replug"
            time.sleep(0.1)
        assert server.json("GET", "/api/boards/0")[1]["serial"] == "CAM-A"
    finally:
        assert server.stop() == 0
