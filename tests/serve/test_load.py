"""Load: 20 preview viewers, one viewer that never reads and 4 RTSP clients
for 60 s. The camera keeps its rate, no frame is damaged, the server's
memory stays flat and the stalled viewer holds nobody up.

Bus: board 0 vga-raw8 (CAM-A) at 30 frames per second.
"""

import io
import os
import time

import numpy as np
from PIL import Image

from serve_support import PreviewReader, RtspClient, Server, assert_board_picture, config

SECONDS = 60
VIEWERS = 20
VIEWER_FPS = 5


def delivered_rate(server, seconds):
    _, before = server.json("GET", "/api/boards/0/stats")
    start = time.monotonic()
    time.sleep(seconds)
    _, after = server.json("GET", "/api/boards/0/stats")
    return (after["frames_delivered"] - before["frames_delivered"]) / (time.monotonic() - start)


def test_viewers_and_rtsp_clients_do_not_slow_the_camera():
    # No rate limit: the test's 25 clients all come from one address.
    server = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0")
    try:
        time.sleep(1)  # past the stream's start
        quiet_rate = delivered_rate(server, 8)
        assert quiet_rate > 25

        path = "/api/boards/0/preview?fps=%d" % VIEWER_FPS
        viewers = [PreviewReader(server, path, SECONDS) for _ in range(VIEWERS)]
        stalled = PreviewReader(server, path, SECONDS, read=False)
        clients = [RtspClient(server.rtsp["vga-raw8"], SECONDS) for _ in range(4)]
        for worker in viewers + [stalled] + clients:
            worker.start()
        time.sleep(10)  # everyone connected, the encoder and buffers warm
        rss_start = server.rss_kib()
        # Meanwhile stills, checked byte for byte against the board's picture.
        stills = 0
        _, before = server.json("GET", "/api/boards/0/stats")
        start = time.monotonic()
        while time.monotonic() - start < SECONDS - 15:
            status, _, content = server.request("GET", "/api/boards/0/still")
            assert status == 200
            assert_board_picture(np.asarray(Image.open(io.BytesIO(content)), dtype=np.uint8).tobytes())
            stills += 1
            time.sleep(2)
        _, after = server.json("GET", "/api/boards/0/stats")
        busy_rate = (after["frames_delivered"] - before["frames_delivered"]) / (time.monotonic() - start)
        rss_end = server.rss_kib()
        _, stats = server.json("GET", "/api/boards/0/stats")
        for worker in viewers + [stalled] + clients:
            worker.join(SECONDS)

        print("figures: camera %.2f fps quiet, %.2f fps loaded; viewers got %d..%d pictures; rtsp clients %s frames; "
              "skipped %d; rss %d -> %d KiB" % (quiet_rate, busy_rate, min(v.pictures for v in viewers),
                                                max(v.pictures for v in viewers), [c.frames for c in clients],
                                                stats["preview_frames_skipped"], rss_start, rss_end))
        # The camera's rate with the viewers is that without them.
        assert abs(busy_rate - quiet_rate) <= 0.05 * quiet_rate, (quiet_rate, busy_rate)
        # No damaged frame: none cut or malformed on the way in (a frame the
        # loaded host's virtual board skipped shows in the rate above), and
        # every still was whole.
        damaged = ("dropped_wrong_length", "dropped_no_start")
        assert [stats[k] for k in damaged] == [before[k] for k in damaged] == [0, 0], stats
        assert stills >= 10
        # Every viewer, beside the stalled one, got whole pictures at its rate.
        for viewer in viewers:
            assert viewer.error is None and viewer.damaged == 0
            assert viewer.pictures >= 0.8 * VIEWER_FPS * SECONDS, [v.pictures for v in viewers]
        assert stats["preview_frames_skipped"] > 0  # the stalled viewer's
        for client in clients:
            assert client.errors == [] and client.frames >= 0.5 * quiet_rate * SECONDS, (client.frames,
                                                                                           client.errors)
        # Memory: flat once everyone is connected (not measurable under the
        # address sanitizer, which holds freed memory back).
        if not os.environ.get("CORVIDA_TEST_SANITIZED"):
            assert rss_end - rss_start < max(8192, rss_start // 20), (rss_start, rss_end)
    finally:
        assert server.stop() == 0
