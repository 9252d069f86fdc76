"""Recording on the server: files are never replaced, and a board
unplugged while it records leaves a whole file, closed and offered.

Bus: board 0 vga-raw8 (CAM-A), unplugged when the test makes its file in
$CORVIDA_TEST_PLUG_DIR.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

from serve_support import Server, config

PLUG_DIR = os.environ["CORVIDA_TEST_PLUG_DIR"]
TOOL = os.path.join(os.path.dirname(os.environ.get("CORVIDA_SERVE", "")), "corvida")


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def recording_info(path):
    """corvida rec info's text of a recording."""
    info = subprocess.run([TOOL, "rec", "info", path], capture_output=True, text=True, timeout=30)
    assert info.returncode == 0, info.stderr
    return info.stdout


def test_recordings_are_new_files_and_an_unplug_closes_one():
    folder = tempfile.mkdtemp(prefix="corvida-record-")
    server = Server("--config", config("vga-raw8.cfg"), "--record-dir", folder)
    try:
        server.wait_streaming(0)
        # Two recordings within a second: two files.
        names = []
        for _ in range(2):
            status, started = server.json("POST", "/api/boards/0/record", {})
            assert status == 201 and started["active"], started
            assert server.json("POST", "/api/boards/0/record", {})[0] == 409
            status, done = server.json("DELETE", "/api/boards/0/record", {})
            assert status == 200 and not done["active"] and done["url"].endswith(done["file"]), done
            names.append(done["file"])
        assert len(set(names)) == 2 and sorted(os.listdir(folder)) == sorted(names), names

        status, started = server.json("POST", "/api/boards/0/record", {})
        assert status == 201, started
        wait_for("frames written", lambda: server.json("GET", "/api/boards/0/record")[1]["frames_written"] >= 10)
        # Still being written: not offered yet.
        assert server.request("GET", "/api/boards/0/recordings/" + started["file"])[0] == 409
        os.makedirs(PLUG_DIR, exist_ok=True)
        open(os.path.join(PLUG_DIR, "unplug-A"), "w").close()
        ended = wait_for("the recording ended",
                         lambda: (lambda r: not r["active"] and r)(server.json("GET", "/api/boards/0/record")[1]))
        assert ended["ended"] == "the board was unplugged" and ended["frames_written"] >= 10, ended
        assert server.json("GET", "/api/boards/0")[1]["state"] == "unplugged"
        # Ending it now answers with the closed file.
        status, done = server.json("DELETE", "/api/boards/0/record", {})
        assert status == 200 and done["file"] == started["file"] and done["url"], done

        status, headers, content = server.request("GET", done["url"])
        assert status == 200 and len(content) == done["bytes_written"] > 0
        if os.path.exists(TOOL):
            info = recording_info(os.path.join(folder, done["file"]))
            assert re.search(r"^  ended +closed normally$", info, re.M), info
            assert re.search(r"^  frames +%d " % done["frames_written"], info, re.M), info
        # Only this server's files of this board, by name.
        for path in ["/api/boards/0/recordings/" + name for name in ("other.cvr", "%2e%2e%2fx")]:
            assert server.request("GET", path)[0] in (400, 404), path
    finally:
        assert server.stop() == 0
        shutil.rmtree(folder, ignore_errors=True)
