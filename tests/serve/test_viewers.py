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
    time.sleep(2)  # past their start
    return clients


def test_ten_webrtc_and_ten_mjpeg_viewers_hold_their_rates():
    # No rate limit: every viewer comes from one address; the stalled viewer
    # stays for the whole test instead of being closed after 15 s.
    server = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0", "--idle-timeout", "300")
    webrtc, mjpeg, stalled = [], [], []
    path = "/api/boards/0/preview?fps=%d" % MJPEG_FPS

    def add_mjpeg(count, read=True):
        viewers = [PreviewReader(server, path, 600, read=read) for _ in range(count)]
        for viewer in viewers:
            viewer.start()
        time.sleep(2)
        return viewers

    def drop(viewers, keep):
        for viewer in viewers[keep:]:
            if isinstance(viewer, WhepClient):
                viewer.close()
            else:
                viewer.stop_flag.set()
        del viewers[keep:]
        time.sleep(2)

    try:
        server.wait_streaming()
        time.sleep(1)  # past the stream's start
        # Each level of viewers is measured on the way up and again on the
        # way down, so that a change in the machine's load meanwhile reaches
        # both sides of each difference.
        rate, cpu = {}, {}

        def level(name, seconds=WINDOW):
            r, c = measure(server, seconds)
            rate.setdefault(name, []).append(r)
            cpu.setdefault(name, []).append(c)

        level("quiet")
        webrtc += connect(server, 1)
        level("webrtc 1")
        webrtc += connect(server, WEBRTC - 1)
        level("webrtc 10")
        stalled += add_mjpeg(1, read=False)
        mjpeg += add_mjpeg(1)
        level("+ mjpeg 1")
        mjpeg += add_mjpeg(MJPEG - 1)

        # All of them for SECONDS: what each viewer got meanwhile.
        got_webrtc = [c.frames for c in webrtc]
        got_mjpeg = [v.pictures for v in mjpeg]
        level("all", SECONDS)
        got_webrtc = [c.frames - n for c, n in zip(webrtc, got_webrtc)]
        got_mjpeg = [v.pictures - n for v, n in zip(mjpeg, got_mjpeg)]
        _, stats = server.json("GET", "/api/boards/0/stats")
        viewers = (stats["webrtc_viewers"], stats["preview_viewers"])
        errors = [(v.error, v.damaged) for v in mjpeg if v.error is not None or v.damaged]

        drop(mjpeg, 1)
        level("+ mjpeg 1")
        drop(mjpeg, 0)
        drop(stalled, 0)
        level("webrtc 10")
        drop(webrtc, 1)
        level("webrtc 1")
        drop(webrtc, 0)
        level("quiet")

        mean = {name: sum(values) / len(values) for name, values in cpu.items()}
        per_webrtc = (mean["webrtc 10"] - mean["webrtc 1"]) / (WEBRTC - 1)
        per_mjpeg = (cpu["all"][0] - mean["+ mjpeg 1"]) / (MJPEG - 1)
        print("\nserver CPU (cores) and camera rate (frames/s), up and down:")
        for name in cpu:
            print("  %-10s %s cores  %s fps" % (name, " ".join("%.3f" % c for c in cpu[name]),
                                              " ".join("%.2f" % r for r in rate[name])))
        print("figures: the encoder (first WebRTC viewer) %.3f cores; each added WebRTC viewer %.4f cores "
              "(%.3f x the quiet server's); the first MJPEG viewer %.3f; each added MJPEG viewer %.4f (%.3f x); "
              "per viewer over %d s: WebRTC %d..%d frames, MJPEG %d..%d pictures; stalled viewer skipped %d" % (
                  mean["webrtc 1"] - mean["quiet"], per_webrtc, per_webrtc / mean["quiet"],
                  mean["+ mjpeg 1"] - mean["webrtc 10"], per_mjpeg, per_mjpeg / mean["quiet"], SECONDS,
                  min(got_webrtc), max(got_webrtc), min(got_mjpeg), max(got_mjpeg),
                  stats["preview_frames_skipped"]))

        # The camera's rate with every viewer is that without any.
        quiet = rate["quiet"][0]
        assert abs(rate["all"][0] - quiet) <= 0.05 * quiet, rate
        assert viewers == (WEBRTC, MJPEG + 1), stats
        # Every viewer got (nearly) every frame at its rate: none was held
        # up by another, the stalled one included.
        for frames in got_webrtc:
            assert frames >= 0.9 * quiet * SECONDS, got_webrtc
        assert errors == []
        for pictures in got_mjpeg:
            assert pictures >= 0.8 * MJPEG_FPS * SECONDS, got_mjpeg
        assert stats["preview_frames_skipped"] > 0  # the stalled viewer's
    finally:
        for viewer in webrtc + mjpeg + stalled:
            if isinstance(viewer, WhepClient):
                viewer.close()
            else:
                viewer.stop_flag.set()
        assert server.stop() == 0
