"""Viewers at once: 10 WebRTC viewers (GStreamer's webrtcbin, signalled by
WHEP as a browser is) and 10 MJPEG viewers at the preview's top rate, beside
one MJPEG viewer that never reads, for 60 s. The camera keeps its rate, every
viewer gets its full rate whatever the others do, and the server's CPU time
per added viewer is reported (measured, not asserted).

Bus: board 0 vga-raw8 (CAM-A, the scene with its strip) at 30 frames per
second.
"""

import time

from serve_support import PreviewReader, Server, WhepClient, config, process_cpu_seconds

SECONDS = 60
WEBRTC = 10
MJPEG = 10
MJPEG_FPS = 15
WINDOW = 8  # seconds of each CPU measurement


def measure(server, seconds=WINDOW):
    """(camera frames per second, server CPU in cores) over seconds."""
    _, before = server.json("GET", "/api/boards/0/stats")
    cpu = process_cpu_seconds(server.proc.pid)
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    _, after = server.json("GET", "/api/boards/0/stats")
    return ((after["frames_delivered"] - before["frames_delivered"]) / elapsed,
            (process_cpu_seconds(server.proc.pid) - cpu) / elapsed)


def connect(server, count):
    clients = [WhepClient(server) for _ in range(count)]
    deadline = time.monotonic() + 20
    while not all(c.connected() and c.frames > 0 for c in clients):
        assert time.monotonic() < deadline, [(c.connected(), c.frames) for c in clients]
        time.sleep(0.05)
    return clients


def test_ten_webrtc_and_ten_mjpeg_viewers_hold_their_rates():
    # No rate limit: every viewer comes from one address; the stalled viewer
    # stays for the whole test instead of being closed after 15 s.
    server = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0", "--idle-timeout", "300")
    webrtc, mjpeg = [], []
    try:
        server.wait_streaming()
        time.sleep(1)  # past the stream's start
        rate, cpu = {}, {}
        rate["quiet"], cpu["quiet"] = measure(server)
        webrtc += connect(server, 1)
        time.sleep(2)
        rate["webrtc 1"], cpu["webrtc 1"] = measure(server)
        webrtc += connect(server, WEBRTC - 1)
        time.sleep(2)
        rate["webrtc %d" % WEBRTC], cpu["webrtc %d" % WEBRTC] = measure(server)
        path = "/api/boards/0/preview?fps=%d" % MJPEG_FPS
        stalled = PreviewReader(server, path, SECONDS + 4 * WINDOW, read=False)
        mjpeg.append(PreviewReader(server, path, SECONDS + 4 * WINDOW))
        for viewer in [stalled] + mjpeg:
            viewer.start()
        time.sleep(2)
        rate["+ mjpeg 1"], cpu["+ mjpeg 1"] = measure(server)
        mjpeg += [PreviewReader(server, path, SECONDS + 2 * WINDOW) for _ in range(MJPEG - 1)]
        for viewer in mjpeg[1:]:
            viewer.start()
        time.sleep(2)

        # All of them for SECONDS: what each viewer got meanwhile.
        got_webrtc = [c.frames for c in webrtc]
        got_mjpeg = [v.pictures for v in mjpeg]
        rate["all"], cpu["all"] = measure(server, SECONDS)
        got_webrtc = [c.frames - n for c, n in zip(webrtc, got_webrtc)]
        got_mjpeg = [v.pictures - n for v, n in zip(mjpeg, got_mjpeg)]
        _, stats = server.json("GET", "/api/boards/0/stats")

        per_webrtc = (cpu["webrtc %d" % WEBRTC] - cpu["webrtc 1"]) / (WEBRTC - 1)
        per_mjpeg = (cpu["all"] - cpu["+ mjpeg 1"]) / (MJPEG - 1)
        print("\nserver CPU (cores) and camera rate (frames/s), %d s windows:" % WINDOW)
        for phase in cpu:
            print("  %-12s %.3f cores  %.2f fps" % (phase, cpu[phase], rate[phase]))
        print("figures: the encoder (first WebRTC viewer) %.3f cores; each added WebRTC viewer %.4f cores "
              "(%.2f x the quiet server's); the first MJPEG viewer %.3f; each added MJPEG viewer %.4f (%.2f x); "
              "per viewer over %d s: WebRTC %d..%d frames, MJPEG %d..%d pictures; stalled viewer skipped %d" % (
                  cpu["webrtc 1"] - cpu["quiet"], per_webrtc, per_webrtc / cpu["quiet"],
                  cpu["+ mjpeg 1"] - cpu["webrtc %d" % WEBRTC], per_mjpeg, per_mjpeg / cpu["quiet"], SECONDS,
                  min(got_webrtc), max(got_webrtc), min(got_mjpeg), max(got_mjpeg),
                  stats["preview_frames_skipped"]))

        # The camera's rate with every viewer is that without any.
        assert abs(rate["all"] - rate["quiet"]) <= 0.05 * rate["quiet"], rate
        assert stats["webrtc_viewers"] == WEBRTC and stats["preview_viewers"] == MJPEG + 1, stats
        # Every viewer got (nearly) every frame at its rate: none was held
        # up by another, the stalled one included.
        for frames in got_webrtc:
            assert frames >= 0.9 * rate["quiet"] * SECONDS, got_webrtc
        for viewer, pictures in zip(mjpeg, got_mjpeg):
            assert viewer.error is None and viewer.damaged == 0
            assert pictures >= 0.8 * MJPEG_FPS * SECONDS, got_mjpeg
        assert stats["preview_frames_skipped"] > 0  # the stalled viewer's
    finally:
        for client in webrtc:
            client.close()
        for viewer in mjpeg + ([stalled] if "stalled" in locals() else []):
            viewer.stop_flag.set()
        assert server.stop() == 0
