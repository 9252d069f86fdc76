"""The clients people already use, on every kind of board: FFmpeg over TCP
and UDP, ffprobe, OpenCV's FFmpeg backend and headless Chromium. Each H.264
encoder the server offers is held to the same table. Times are the streams'
own (frame times), never the wall clock's.

Bus: board 0 VGA 8-bit grey (CAM-A), board 1 720p 16-bit grey (CAM-B),
board 2 720p JPEG (CAM-C), board 3 VGA 8-bit Bayer RGGB (CAM-D), board 4 VGA
16-bit Bayer RGGB (CAM-E); every board at 30 frames per second.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

from serve_support import Server, config

RATE = 30
SECONDS = 10
BITRATE_KBIT = 1500

# name: (sample configuration, serial, SIZE line or None, PIXEL_LAYOUT or None)
BOARDS = {
    "raw8": ("vga-raw8.cfg", "CAM-A", None, None),
    "raw16": ("fhd-raw16.cfg", "CAM-B", "SIZE = 1280, 720", None),
    "jpeg": ("hd-jpeg.cfg", "CAM-C", None, None),
    "bayer8": ("vga-raw8.cfg", "CAM-D", None, "bayer_rggb"),
    # 12-bit samples in two bytes, as the virtual board's colour bars are.
    "bayer16": ("fhd-raw16.cfg", "CAM-E", "SIZE = 640, 480\nBIT_WIDTH = 12", "bayer_rggb"),
}
COLOUR = {"bayer8", "bayer16"}
H264 = {"raw8", "raw16", "bayer8", "bayer16"}

# What a decoder prints about a damaged or mistimed stream.
FAULT = re.compile(r"conceal|error|corrupt|missed|monoton|invalid|max delay|duplicat|past duration", re.I)


def encoders():
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    return [e for e in ("x264enc", "openh264enc") if Gst.ElementFactory.find(e) is not None]


@pytest.fixture(scope="module")
def configs():
    """The boards' configuration files: the samples with the board's rate,
    and the size and layout of the Bayer boards."""
    folder = tempfile.mkdtemp(prefix="corvida-clients-")
    args = []
    for name, (sample, serial, size, layout) in BOARDS.items():
        with open(config(sample)) as f:
            text = f.read()
        extra = "FRAME_RATE = %d\n" % RATE + ("PIXEL_LAYOUT = %s\n" % layout if layout else "")
        text = text.replace("[camera parameter]\n", "[camera parameter]\n" + extra, 1)
        if size:
            if "BIT_WIDTH" in size:
                text = re.sub(r"^BIT_WIDTH\s*=.*\n", "", text, count=1, flags=re.M)
            text = re.sub(r"^SIZE\s*=.*$", size, text, count=1, flags=re.M)
        path = os.path.join(folder, name + ".cfg")
        with open(path, "w") as f:
            f.write(text)
        args += ["--config", path, "--serial", serial]
    yield args
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module", params=encoders())
def server(request, configs):
    s = Server(*configs, "--encoder", request.param, "--bitrate", str(BITRATE_KBIT))
    s.encoder = request.param
    yield s
    assert s.stop() == 0


def run(command, timeout):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def ffmpeg_decode(url, transport, copy_to=None):
    """Decodes SECONDS of the stream: (exit status, frames, fault lines);
    with copy_to the stream's own bytes are written there as well."""
    command = ["ffmpeg", "-hide_banner", "-nostdin", "-rtsp_transport", transport, "-i", url,
               "-t", str(SECONDS), "-f", "null", "-"]
    if copy_to:
        command += ["-t", str(SECONDS), "-c", "copy", "-f", "h264", "-y", copy_to]
    status, _, err = run(command, SECONDS + 30)
    frames = re.findall(r"frame=\s*(\d+)", err)
    return status, int(frames[-1]) if frames else 0, [l for l in err.splitlines() if FAULT.search(l)]


def ffprobe(url):
    status, out, err = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,profile,pix_fmt,r_frame_rate,width,height",
                            "-of", "json", url], 30)
    assert status == 0, err
    return json.loads(out)["streams"][0]


def nal_units(path):
    """The NAL units of an H.264 byte stream, in order, as their types, a
    picture's first slice as "P" (a key picture's "K"); and its size."""
    with open(path, "rb") as f:
        data = f.read()
    units = []
    for m in re.finditer(b"\x00\x00\x01", data):
        if m.end() + 1 < len(data):
            kind = data[m.end()] & 0x1F
            # A slice whose first_mb_in_slice (ue(v), first in its header) is 0.
            first = kind in (1, 5) and data[m.end() + 1] & 0x80
            units.append(("K" if kind == 5 else "P") if first else kind)
    return units, len(data)


# One OpenCV client, run as a program of its own (its FFmpeg writes its
# complaints to standard error).
OPENCV = r"""
import json, sys
import cv2
stream = cv2.VideoCapture(sys.argv[1], cv2.CAP_FFMPEG)
times, shapes, picture = [], set(), None
while stream.isOpened() and len(times) < 100:
    ok, picture = stream.read()
    if not ok:
        break
    times.append(stream.get(cv2.CAP_PROP_POS_MSEC))
    shapes.add(picture.shape)
colour = 0.0
if picture is not None:  # how far apart the colours of the last picture's pixels are, on average
    channels = picture.reshape(-1, 3).astype(int)
    colour = float((channels.max(axis=1) - channels.min(axis=1)).mean())
print(json.dumps({"fps": stream.get(cv2.CAP_PROP_FPS), "times": times, "shapes": sorted(shapes), "colour": colour}))
"""


def opencv_read(url):
    status, out, err = run([sys.executable, "-c", OPENCV, url], 60)
    assert status == 0, err
    return json.loads(out), [l for l in err.splitlines() if FAULT.search(l)]


def test_ffmpeg_and_ffprobe_decode_every_mount_cleanly_at_the_boards_rate(server):
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        pytest.skip("needs ffmpeg")
    folder = tempfile.mkdtemp(prefix="corvida-h264-")
    try:
        # Two clients at a time: a small host decoding every mount at once
        # starves its clients, and the RTSP server (GStreamer 1.22) drops
        # what a TCP client's fixed backlog of 100 messages cannot hold,
        # which the decoder then conceals; that would measure the host.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            probes = {name: pool.submit(ffprobe, server.rtsp[name]) for name in BOARDS}
            streams = {name: future.result() for name, future in probes.items()}
            decodes = {(name, transport): pool.submit(
                ffmpeg_decode, server.rtsp[name], transport,
                os.path.join(folder, name + ".h264") if transport == "tcp" and name in H264 else None)
                for transport in ("tcp", "udp") for name in BOARDS}
            table = {key: future.result() for key, future in decodes.items()}
        print("\n%s: mount transport frames faults | r_frame_rate profile pix_fmt" % server.encoder)
        for (name, transport), (status, frames, faults) in sorted(table.items()):
            print(name, transport, frames, len(faults), "|", streams[name]["r_frame_rate"],
                  streams[name].get("profile"), streams[name].get("pix_fmt"), *faults[:3])
        for (name, transport), (status, frames, faults) in table.items():
            assert status == 0 and faults == [], (name, transport, faults[:5])
            assert abs(frames - RATE * SECONDS) <= 0.02 * RATE * SECONDS, (name, transport, frames)
        for name, stream in streams.items():
            assert stream["r_frame_rate"] == "%d/1" % RATE, (name, stream)
            if name in H264:
                assert stream["codec_name"] == "h264" and stream["pix_fmt"] == "yuv420p", (name, stream)
                assert stream["profile"] in ("Constrained Baseline", "Main", "High"), (name, stream)
            else:
                assert stream["codec_name"] == "mjpeg", (name, stream)

        for name in sorted(H264):
            types, size = nal_units(os.path.join(folder, name + ".h264"))
            types = types[types.index(7):]  # from the first parameter sets the copy caught whole
            pictures = [t for t in types if t in ("P", "K")]
            key_frames = [i for i, t in enumerate(pictures) if t == "K"]
            kbit = size * 8 / (len(pictures) / RATE) / 1000  # over the pictures the copy holds
            print(name, "kbit/s", round(kbit), "key frames at", key_frames[:4], "of", len(pictures),
                  "slices per picture", (types.count(1) + types.count(5) + len(pictures)) / len(pictures))
            # The parameter sets once per key picture, right before it (no
            # slice of a picture apart from the others).
            assert types.count(7) == types.count(8) == len(key_frames), (name, types[:40])
            for i, t in enumerate(types):
                if t == 7:
                    assert types[i + 1] == 8 and "K" in types[i + 2:i + 4], (name, types[i:i + 4])
            # A key frame each second and none between, once the clients
            # have joined (each gets a key frame as it starts playing).
            steady = [k for k in key_frames if k >= 2 * RATE]
            assert len(steady) >= 7 and set(np.diff(steady)) == {RATE}, (name, key_frames)
            # The bit rate as asked, never above it (the 720p board needs more than it is given).
            assert kbit <= 1.15 * BITRATE_KBIT, (name, kbit)
            if name == "raw16":
                assert kbit >= 0.7 * BITRATE_KBIT, (name, kbit)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_opencv_reads_100_frames_of_every_mount_at_the_boards_rate(server):
    pytest.importorskip("cv2")
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(BOARDS)) as pool:
        results = {name: pool.submit(opencv_read, server.rtsp[name]) for name in BOARDS}
        results = {name: future.result() for name, future in results.items()}
    sizes = {"raw8": (480, 640), "raw16": (720, 1280), "jpeg": (720, 1280), "bayer8": (480, 640),
             "bayer16": (480, 640)}
    for name, (read, faults) in results.items():
        times = read["times"]
        print(server.encoder, name, "opencv fps", read["fps"], "frames", len(times), "colour", round(read["colour"]))
        assert faults == [], (name, faults[:5])
        assert len(times) == 100 and read["shapes"] == [list(sizes[name]) + [3]], (name, len(times), read["shapes"])
        # RTP JPEG carries no rate: OpenCV's FFmpeg gives the RTP clock's
        # (90000) as CAP_PROP_FPS there; the frames' own times hold the rate.
        if name in H264:
            assert read["fps"] == RATE, (name, read["fps"])
        spacing = (times[-1] - times[0]) / (len(times) - 1)
        assert abs(spacing - 1000 / RATE) <= 0.02 * 1000 / RATE, (name, spacing)
        # Colour boards in colour (the test picture's colour bars), grey ones grey.
        if name in COLOUR:
            assert read["colour"] > 40, (name, read["colour"])
        elif name in H264:
            assert read["colour"] < 8, (name, read["colour"])


def test_chromium_shows_a_bayer_boards_preview_in_colour_with_no_console_error(server):
    if server.encoder != encoders()[0]:
        pytest.skip("the page does not depend on the encoder")
    pytest.importorskip("selenium")
    if not shutil.which("chromedriver"):
        pytest.skip("needs chromium-driver")
    import io
    from PIL import Image
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    from serve_support import start_chromium, stop_chromium
    driver, profile = start_chromium(console_log=True)
    try:
        board = list(BOARDS).index("bayer8")
        driver.set_window_size(1280, 1000)
        driver.get("http://%s:%d/boards/%d?transport=mjpeg" % (server.web.hostname, server.web.port, board))
        wait = WebDriverWait(driver, 15, poll_frequency=0.1)
        wait.until(lambda d: d.find_element(By.ID, "state").text == "streaming")
        wait.until(lambda d: d.execute_script("return document.getElementById('preview').naturalWidth") == 640)
        preview = driver.find_element(By.ID, "preview")
        shot = Image.open(io.BytesIO(preview.screenshot_as_png)).convert("RGB")
        pixels = np.asarray(shot, dtype=int).reshape(-1, 3)
        spread = pixels.max(axis=1) - pixels.min(axis=1)
        # The colour bars: strongly coloured pixels over much of the picture.
        assert (spread > 100).mean() > 0.3, (spread > 100).mean()
        assert not driver.find_element(By.ID, "still-colour").get_attribute("hidden")
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == [], errors
    finally:
        stop_chromium(driver, profile)


def test_bayer_stills_are_the_mosaic_as_sent_or_in_colour_on_request(server):
    if server.encoder != encoders()[0]:
        pytest.skip("stills do not depend on the encoder")
    import io
    from PIL import Image
    for name, mode in (("bayer8", "L"), ("bayer16", "I")):
        board = list(BOARDS).index(name)
        status, headers, content = server.request("GET", "/api/boards/%d/still" % board)
        mosaic = Image.open(io.BytesIO(content))
        assert status == 200 and mosaic.size == (640, 480) and mosaic.mode.startswith(mode), (name, mosaic.mode)
        status, headers, content = server.request("GET", "/api/boards/%d/still?format=colour" % board)
        colour = Image.open(io.BytesIO(content))
        assert status == 200 and headers["Content-Type"] == "image/png" and colour.mode == "RGB", name
        pixels = np.asarray(colour, dtype=int).reshape(-1, 3)
        assert ((pixels.max(axis=1) - pixels.min(axis=1)) > 100).mean() > 0.3, name
        status, answer = server.json("GET", "/api/boards/%d" % board)
        assert answer["layout"] == "bayer_rggb" and answer["colour"], answer
