"""Helpers of the server tests: start `corvida serve`, talk HTTP to it, read
the virtual board's trace, decode RTSP streams with GStreamer.

The tests run under the virtual-board launcher (see CMakeLists.txt beside
this file); each test file names the bus it expects in its docstring.
"""

import http.client
import json
import os
import queue
import resource
import signal
import subprocess
import threading
import time
import urllib.parse

import numpy as np

SERVE = os.environ.get("CORVIDA_SERVE", "corvida-serve")
CONFIG_DIR = os.environ.get("CORVIDA_CONFIG_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "configs"))


def config(name):
    return os.path.join(CONFIG_DIR, name)


class Server:
    """A running corvida-serve with the addresses it printed."""

    def __init__(self, *args, address="127.0.0.1", env=None, boards=None, files=None):
        """files: the server's limit of open files."""
        command = [SERVE, "--http-port", "0", "--rtsp-port", "0", "--address", address, *args]
        limit = None if files is None else lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})}, preexec_fn=limit)
        self.rtsp = {}
        self.token = None
        self.web = None
        # Its standard output, line by line, read on a thread of its own.
        self.lines = queue.Queue()
        threading.Thread(target=self._read_output, daemon=True).start()
        deadline = time.monotonic() + 15
        boards = args.count("--config") if boards is None else boards
        while self.web is None or len(self.rtsp) < boards:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if not line:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("corvida-serve did not start: " + self.proc.stderr.read())
            key, _, value = line.strip().partition(": ")
            if key == "web":
                self.web = urllib.parse.urlsplit(value)
            elif key == "rtsp":
                url, name = value.split(" ", 1)
                self.rtsp[name] = url
        # A token is printed after the addresses, when one was generated.
        try:
            key, _, value = self.lines.get(timeout=0.5).strip().partition(": ")
            if key == "token":
                self.token = value
        except queue.Empty:
            pass

    def _read_output(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put("")

    def request(self, method, path, body=None, headers=None, raw=None, timeout=10):
        """(status, headers, body bytes); a dict or list body is sent as JSON."""
        connection = http.client.HTTPConnection(self.web.hostname, self.web.port, timeout=timeout)
        headers = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        content = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), content

    def wait_streaming(self, board=0, headers=None, timeout=30):
        """Waits until the board has come up and streams (the addresses are
        printed before the boards finish their bring-up)."""
        deadline = time.monotonic() + timeout
        while True:
            status, answer = self.json("GET", "/api/boards/%d" % board, None, headers)
            if status == 200 and answer.get("state") == "streaming":
                return
            assert time.monotonic() < deadline, (status, answer)
            time.sleep(0.05)

    def json(self, method, path, body=None, headers=None):
        status, _, content = self.request(method, path, body, headers)
        return status, json.loads(content)

    def stop(self, timeout=15):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("corvida-serve did not stop on SIGTERM")
        finally:
            self.proc.stderr.close()

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def trace_events(board, **match):
    """The launcher's trace events of one board that match every key."""
    with open(os.environ["CORVIDA_TEST_TRACE"]) as f:
        events = [json.loads(line) for line in f if '"board":%d,' % board in line]
    return [e for e in events if all(e.get(k) == v for k, v in match.items())]


def sensor_writes(board, register):
    """Values written to a 16-bit sensor register (request 0xE1), in order."""
    return [int(e["data"], 16) for e in trace_events(board, event="control", bRequest=0xE1, wIndex=register)]


# The board's test picture: byte i of frame n at brightness b is
# i + 3*(i >> 8) + 5*(i >> 16) + 17*n + b, modulo 256.
def pattern(number, size, brightness=0):
    i = np.arange(size, dtype=np.uint32)
    return ((i + 3 * (i >> 8) + 5 * (i >> 16) + 17 * number + brightness) & 0xFF).astype(np.uint8)


def assert_board_picture(raw, brightness=0):
    """raw (bytes as the board sent them) is one whole frame of its picture."""
    raw = np.frombuffer(raw, dtype=np.uint8)
    number = ((int(raw[0]) - brightness) * 241) & 0xFF  # 241 = 17^-1 mod 256
    wrong = np.flatnonzero(raw != pattern(number, raw.size, brightness))
    assert wrong.size == 0, "first wrong byte at offset %d of %d" % (wrong[0], raw.size)


def rtsp_frames(url, count, timeout=30, user=None, password=None):
    """Decodes count frames of an RTSP stream with rtspsrc; returns the
    decoded frames' sizes, or raises with the pipeline's error."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc name=src latency=0 protocols=tcp ! decodebin ! videoconvert ! "
        "video/x-raw,format=GRAY8 ! appsink name=sink sync=false max-buffers=4 drop=false")
    source = pipeline.get_by_name("src")
    source.set_property("location", url)
    if user is not None:
        source.set_property("user-id", user)
        source.set_property("user-pw", password)
    sink = pipeline.get_by_name("sink")
    sizes = []
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    deadline = time.monotonic() + timeout
    error = None
    try:
        while len(sizes) < count and time.monotonic() < deadline:
            sample = sink.emit("try-pull-sample", 100 * Gst.MSECOND)
            if sample is not None:
                structure = sample.get_caps().get_structure(0)
                sizes.append((structure.get_value("width"), structure.get_value("height")))
            message = bus.pop_filtered(Gst.MessageType.ERROR)
            if message is not None:
                error = message.parse_error()[0].message
                break
    finally:
        pipeline.set_state(Gst.State.NULL)
    if error is not None:
        raise RuntimeError(error)
    return sizes


class PreviewReader(threading.Thread):
    """Reads a multipart JPEG preview, counting whole pictures; stops when
    told, at its deadline or once it has `until` pictures. With read=False it
    connects and never reads."""

    def __init__(self, server, path, seconds, read=True, headers=None, until=None):
        super().__init__(daemon=True)
        self.server, self.path, self.seconds, self.read, self.headers = server, path, seconds, read, headers or {}
        self.until = until
        self.pictures = 0
        self.damaged = 0
        self.error = None
        self.stop_flag = threading.Event()

    def run(self):
        try:
            connection = http.client.HTTPConnection(self.server.web.hostname, self.server.web.port, timeout=10)
            connection.request("GET", self.path, headers=self.headers)
            response = connection.getresponse()
            assert response.status == 200, response.status
            deadline = time.monotonic() + self.seconds
            if not self.read:
                self.stop_flag.wait(self.seconds)
                connection.close()
                return
            while time.monotonic() < deadline and not self.stop_flag.is_set():
                line = response.readline()
                if not line:
                    break
                if line.lower().startswith(b"content-length:"):
                    size = int(line.split(b":")[1])
                    response.readline()  # blank line
                    picture = response.read(size)
                    if picture[:2] == b"\xff\xd8" and picture[-2:] == b"\xff\xd9":
                        self.pictures += 1
                    else:
                        self.damaged += 1
                    if self.until is not None and self.pictures >= self.until:
                        break
            connection.close()
        except Exception as e:  # reported by the test
            self.error = e


class RtspClient(threading.Thread):
    """Decodes an RTSP stream for a while, counting frames and errors."""

    def __init__(self, url, seconds):
        super().__init__(daemon=True)
        self.url, self.seconds = url, seconds
        self.frames = 0
        self.errors = []

    def run(self):
        import gi
        gi.require_version("Gst", "1.0")
        from gi.repository import Gst
        Gst.init(None)
        pipeline = Gst.parse_launch("rtspsrc name=src latency=0 protocols=tcp ! decodebin ! "
                                    "appsink name=sink sync=false max-buffers=8 drop=false")
        pipeline.get_by_name("src").set_property("location", self.url)
        sink = pipeline.get_by_name("sink")
        bus = pipeline.get_bus()
        pipeline.set_state(Gst.State.PLAYING)
        deadline = time.monotonic() + self.seconds
        try:
            while time.monotonic() < deadline:
                if sink.emit("try-pull-sample", 100 * Gst.MSECOND) is not None:
                    self.frames += 1
                message = bus.pop_filtered(Gst.MessageType.ERROR | Gst.MessageType.WARNING)
                if message is not None:
                    self.errors.append(message.parse_error()[0].message if message.type == Gst.MessageType.ERROR
                                       else message.parse_warning()[0].message)
        finally:
            pipeline.set_state(Gst.State.NULL)


def start_chromium(console_log=False, flags=()):
    """Headless Chromium under chromedriver, with a profile of its own and
    these flags besides; returns (driver, profile folder) for stop_chromium.
    console_log keeps the pages' console messages for
    driver.get_log("browser")."""
    import shutil
    import tempfile
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="corvida-chromium-")
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--disable-dev-shm-usage", *flags]:
        options.add_argument(flag)
    # A page is ready at DOMContentLoaded; its preview is a stream that
    # never finishes loading.
    options.page_load_strategy = "eager"
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if console_log:
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no client of the virtual bus: it runs without the
    # launcher's preload library, which would serve its device files too.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver", env=env),
                              options=options)
    driver.set_page_load_timeout(20)
    return driver, profile


def stop_chromium(driver, profile):
    import shutil
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


# The virtual board's strip (--strip): 98 cells in rows 0 to 7, cell 0 set,
# cell 1 clear, then the frame's index (32 bits) and its capture time (64
# bits, 100 ns units since 1601), most significant bit first.
FILETIME_EPOCH_NS = 11644473600 * 10**9


def read_strip(row):
    """(index, capture time in ns since 1970) from a grey row of the strip,
    or None when the row carries none."""
    cell = max(1, row.size // 100)
    if row.size < 98:
        return None
    bits = row[np.arange(98) * cell + cell // 2] > 127
    if not bits[0] or bits[1]:
        return None
    index = int("".join("1" if b else "0" for b in bits[2:34]), 2)
    ticks = int("".join("1" if b else "0" for b in bits[34:98]), 2)
    return index, ticks * 100 - FILETIME_EPOCH_NS


class WhepClient:
    """A WebRTC viewer as a browser is one, on GStreamer's webrtcbin: it
    offers to receive H.264, signals by WHEP and counts the frames (access
    units) it receives. decode=True also decodes them and keeps each frame's
    latency from the board's strip (ms, capture to decoded)."""

    def __init__(self, server, board=0, decode=False, timeout=20):
        import gi
        gi.require_version("Gst", "1.0")
        gi.require_version("GstWebRTC", "1.0")
        gi.require_version("GstSdp", "1.0")
        gi.require_version("Nice", "0.1")
        from gi.repository import Gst, GstSdp, GstWebRTC, Nice
        Gst.init(None)
        self.Gst = Gst
        self.server, self.decode = server, decode
        self.frames = 0
        self.latencies = []
        self.location = None
        self.pipeline = Gst.Pipeline()
        self.webrtc = Gst.ElementFactory.make("webrtcbin")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipeline.add(self.webrtc)
        # Loopback candidates (libnice leaves loopback out), UDP only. The
        # ICE object's wrapper lives as long as the element: PyGObject takes
        # the element's reference to it as its own.
        self.ice = self.webrtc.get_property("ice-agent")
        agent = self.ice.get_property("agent")
        agent.set_property("upnp", False)
        address = Nice.Address.new()
        address.set_from_string("127.0.0.1")
        agent.add_local_address(address)
        self.candidates = []
        self.webrtc.connect("on-ice-candidate", lambda _, mline, text: self.candidates.append(text))
        caps = Gst.Caps.from_string("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                                    "packetization-mode=(string)1,profile-level-id=(string)42e01f")
        # Kept, as the ICE object is.
        self.transceiver = self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                                            caps)
        self.webrtc.connect("pad-added", self._on_pad)
        self.pipeline.set_state(Gst.State.PLAYING)

        # The offer belongs to its promise's reply: both are kept while it
        # is used.
        offered = Gst.Promise.new()
        self.webrtc.emit("create-offer", None, offered)
        offered.wait()
        reply = offered.get_reply()
        offer = reply.get_value("offer")
        promise = Gst.Promise.new()
        self.webrtc.emit("set-local-description", offer, promise)
        promise.wait()
        deadline = time.monotonic() + timeout
        while self.webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            assert time.monotonic() < deadline, "ICE gathering did not complete"
            time.sleep(0.01)
        # No trickle: the offer carries its candidates.
        sdp = self.webrtc.get_property("local-description").sdp.as_text()
        if "a=candidate" not in sdp:
            sdp = sdp.rstrip("\r\n") + "\r\n" + "".join("a=%s\r\n" % c for c in self.candidates)
        status, headers, answer = server.request("POST", "/api/boards/%d/whep" % board, raw=sdp.encode(),
                                                 headers={"Content-Type": "application/sdp"})
        assert status == 201, (status, answer[:300])
        self.location = headers["Location"]
        _, message = GstSdp.SDPMessage.new_from_text(answer.decode())
        description = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
        promise = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", description, promise)
        promise.wait()

    def _on_pad(self, _, pad):
        Gst = self.Gst
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        chain = "rtph264depay ! h264parse ! "
        if self.decode:
            chain += ("avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 ! "
                      "fakesink name=sink sync=false signal-handoffs=true")
        else:
            chain += "fakesink name=sink sync=false signal-handoffs=true"
        branch = Gst.parse_bin_from_description(chain, True)
        branch.get_by_name("sink").connect("handoff", self._on_frame)
        self.pipeline.add(branch)
        branch.sync_state_with_parent()
        pad.link(branch.get_static_pad("sink"))

    def _on_frame(self, sink, buffer, pad):
        self.frames += 1
        if not self.decode:
            return
        width = pad.get_current_caps().get_structure(0).get_value("width")
        ok, info = buffer.map(self.Gst.MapFlags.READ)
        if ok:
            try:
                # Row 3, in the middle of the strip's rows.
                row = np.frombuffer(info.data, dtype=np.uint8, count=width, offset=3 * _stride(width))
                strip = read_strip(row)
            finally:
                buffer.unmap(info)
            if strip is not None:
                self.latencies.append((time.time_ns() - strip[1]) / 1e6)

    def connected(self):
        from gi.repository import GstWebRTC
        return self.webrtc.get_property("connection-state") == GstWebRTC.WebRTCPeerConnectionState.CONNECTED

    def close(self):
        if self.location is not None:
            self.server.request("DELETE", self.location)
            self.location = None
        self.pipeline.set_state(self.Gst.State.NULL)


def _stride(width):
    # GStreamer's rows of GRAY8 are padded to 4 bytes.
    return (width + 3) & ~3


def process_cpu_seconds(pid):
    """User + system CPU time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
