#!/usr/bin/python3
"""Glass-to-glass latency of `corvida serve` on loopback, from the capture
time the virtual board draws into each picture (--strip) to the picture
decoded (or shown, in a browser), for each way of watching a board:

- rtsp:           a GStreamer client decoding the RTSP stream (rtspsrc
                  latency=0 ! rtph264depay ! avdec_h264), each frame read as
                  it leaves the decoder;
- webrtc:         a GStreamer WebRTC client (webrtcbin, signalled by WHEP),
                  decoding the same way;
- mjpeg:          a client reading the multipart JPEG preview at the board's
                  rate (the server is allowed 30 previews per second: every
                  frame is prepared as it comes) and decoding each picture
                  (PIL);
- browser-webrtc: headless Chromium on the board page, its own readout (the
                  strip read back from each frame it presents);
- browser-mjpeg:  the same page on the MJPEG preview at its default rate.

The transports take turns within each of R rounds (N frames each), so a
change in the machine's load reaches all of them. The baseline is the mjpeg
client: the server's shortest path (the picture it prepares for every
preview viewer, decoded at once); each transport's median is printed as a
ratio to that round's baseline median (the median of the rounds' ratios,
lowest and highest in brackets). Board: 640 x 480 grey 8-bit at 30 frames
per second, x264enc; browser and server on one host, so their clocks agree.

    bench/viewers/viewer-latency.py [BUILD] [--rounds R] [--frames N] [--no-browser]
"""
import argparse
import http.client
import io
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "serve"))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def rtsp_latencies(url, frames):
    import numpy as np
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    from serve_support import read_strip
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc name=src latency=0 protocols=tcp ! rtph264depay ! avdec_h264 ! videoconvert ! "
        "video/x-raw,format=GRAY8 ! appsink name=sink sync=false max-buffers=2 drop=true")
    pipeline.get_by_name("src").set_property("location", url)
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    latencies = []
    deadline = time.monotonic() + 30 + frames / 10
    skip = 15  # the stream's start
    try:
        while len(latencies) < frames and time.monotonic() < deadline:
            sample = sink.emit("try-pull-sample", 100 * Gst.MSECOND)
            if sample is None:
                continue
            now = time.time_ns()
            width = sample.get_caps().get_structure(0).get_value("width")
            buffer = sample.get_buffer()
            ok, info = buffer.map(Gst.MapFlags.READ)
            strip = read_strip(np.frombuffer(info.data, np.uint8, count=width, offset=3 * ((width + 3) & ~3)))
            buffer.unmap(info)
            if strip is not None and (skip := skip - 1) < 0:
                latencies.append((now - strip[1]) / 1e6)
    finally:
        pipeline.set_state(Gst.State.NULL)
    return latencies


def webrtc_latencies(server, frames):
    from serve_support import WhepClient
    client = WhepClient(server, decode=True)
    try:
        deadline = time.monotonic() + 30 + frames / 10
        while len(client.latencies) < frames + 15 and time.monotonic() < deadline:
            time.sleep(0.05)
        return client.latencies[15:]
    finally:
        client.close()


def mjpeg_latencies(server, frames, fps=30):
    import numpy as np
    from PIL import Image
    from serve_support import read_strip
    connection = http.client.HTTPConnection(server.web.hostname, server.web.port, timeout=10)
    connection.request("GET", "/api/boards/0/preview?fps=%d" % fps)
    response = connection.getresponse()
    latencies = []
    deadline = time.monotonic() + 30 + frames / fps
    try:
        while len(latencies) < frames and time.monotonic() < deadline:
            line = response.readline()
            if not line:
                break
            if line.lower().startswith(b"content-length:"):
                size = int(line.split(b":")[1])
                response.readline()
                picture = response.read(size)
                grey = np.asarray(Image.open(io.BytesIO(picture)).convert("L"))
                strip = read_strip(grey[3])
                if strip is not None:
                    latencies.append((time.time_ns() - strip[1]) / 1e6)
    finally:
        connection.close()
    return latencies[2:]


def browser_latencies(browser, server, query, frames):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    browser.get("http://127.0.0.1:%d/boards/0%s" % (server.web.port, query))
    wait = WebDriverWait(browser, 40, poll_frequency=0.2)
    transport = "MJPEG" if query else "WebRTC"
    wait.until(lambda d: d.find_element(By.ID, "transport").text.startswith(transport))
    # The page keeps the last 300 frames' latencies; a fresh page, the ones
    # of this round.
    summary = wait.until(lambda d: (d.execute_script("return meter.summary();") or {}).get("n", 0) >= frames and
                         d.execute_script("return meter.samples.slice();"))
    browser.get("about:blank")
    return summary


def inside(args):
    from serve_support import Server, config, start_chromium, stop_chromium
    server = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0", "--preview-fps", "30")
    browser = None
    try:
        server.wait_streaming()
        runs = {
            "mjpeg": lambda: mjpeg_latencies(server, args.frames),
            "rtsp": lambda: rtsp_latencies(server.rtsp["vga-raw8"], args.frames),
            "webrtc": lambda: webrtc_latencies(server, args.frames),
        }
        if not args.no_browser:
            try:
                browser, profile = start_chromium(flags=["--allow-loopback-in-peer-connection",
                                                         "--autoplay-policy=no-user-gesture-required"])
                runs["browser-webrtc"] = lambda: browser_latencies(browser, server, "", args.frames)
                # The page's MJPEG preview runs at 5 pictures per second.
                runs["browser-mjpeg"] = lambda: browser_latencies(browser, server, "?transport=mjpeg", 20)
            except Exception as e:  # no Chromium here: the clients only
                print("headless Chromium not available (%s): browser rows left out" % e)
        medians = {name: [] for name in runs}
        p95 = {name: [] for name in runs}
        ratios = {name: [] for name in runs}
        for round_number in range(args.rounds):
            for name, run in runs.items():
                values = run()
                if not values:
                    raise SystemExit("%s: no frame with a readable strip" % name)
                medians[name].append(statistics.median(values))
                p95[name].append(percentile(values, 0.95))
                print("round %d %-15s median %6.1f ms  95th percentile %6.1f ms  (%d frames)" % (
                    round_number + 1, name, medians[name][-1], p95[name][-1], len(values)), flush=True)
            for name in runs:
                ratios[name].append(medians[name][-1] / medians["mjpeg"][-1])
        print("\n| Transport | Median | 95th percentile |")
        print("|---|---|---|")
        for name in runs:
            print("| %s | %.0f ms | %.0f ms |" % (name, statistics.median(medians[name]), statistics.median(p95[name])))
        print()
        for name in runs:
            if name != "mjpeg":
                print("ratio %s / mjpeg client, median latency: %.2f (%.2f-%.2f)" % (
                    name, statistics.median(ratios[name]), min(ratios[name]), max(ratios[name])))
    finally:
        if browser is not None:
            stop_chromium(browser, profile)
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    build = os.path.abspath(args.build)
    env = {**os.environ, "CORVIDA_SERVE": os.path.join(build, "tools", "corvida-serve"),
           "CORVIDA_CONFIG_DIR": os.path.join(ROOT, "configs"), "GST_PLUGIN_PATH": ""}
    command = [os.path.join(build, "sim", "corvida-vboard"), "--serial", "CAM-A", "--scene", "grey", "--strip",
               "--fps", "30", "--", "/usr/bin/python3", os.path.abspath(__file__), "--inside",
               "--rounds", str(args.rounds), "--frames", str(args.frames)] + (["--no-browser"] if args.no_browser
                                                                              else [])
    sys.exit(subprocess.run(command, env=env).returncode)


if __name__ == "__main__":
    main()
