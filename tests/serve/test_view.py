"""`corvida view`: one board served on a free loopback port with its page
opened through xdg-open (a stand-in that records what it was asked to
open), or its address printed where no browser can be opened; Ctrl-C stops
it cleanly and leaves the browser alone.

Bus: board 0 vga-raw8 (CAM-A), board 1 hd-jpeg (CAM-C, found by its product
id on the search path).
"""

import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest

from serve_support import CONFIG_DIR, config

TOOL = os.environ.get("CORVIDA_TOOL", "corvida")

# xdg-open as a browser that stays in the foreground: it notes the address
# and its process id, then runs until killed.
OPENER = """#!/bin/sh
echo "$$ $1" > "%s"
exec sleep 60
"""


@pytest.fixture
def opener(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    script = folder / "xdg-open"
    note = tmp_path / "opened"
    script.write_text(OPENER % note)
    script.chmod(0o755)
    return folder, note


def view(*args, env):
    # A session of its own, as a terminal's foreground job: Ctrl-C goes to
    # its whole process group.
    return subprocess.Popen([TOOL, "view", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "CORVIDA_CONFIG_PATH": CONFIG_DIR, **env}, start_new_session=True)


def page_address(proc):
    deadline = time.monotonic() + 20
    for line in proc.stdout:
        if line.startswith("page: "):
            return line.split(" ", 1)[1].strip()
        assert time.monotonic() < deadline
    raise AssertionError("no page address: " + proc.stderr.read())


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)


def ctrl_c(proc):
    os.killpg(proc.pid, signal.SIGINT)
    try:
        return proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("corvida view went on after Ctrl-C")


def test_the_board_chosen_by_serial_is_served_and_its_page_opened(opener):
    folder, note = opener
    proc = view("--serial", "CAM-C", env={"PATH": "%s:%s" % (folder, os.environ["PATH"]), "DISPLAY": ":99"})
    browser = None
    try:
        page = page_address(proc)
        base, _, path = page.rpartition("/boards/")
        assert base.startswith("http://127.0.0.1:") and path == "0", page
        assert not base.endswith(":8080")  # a free port, not the server's default
        deadline = time.monotonic() + 10
        while not (note.exists() and note.read_text().endswith("\n")):
            assert time.monotonic() < deadline, "xdg-open was not run"
            time.sleep(0.05)
        browser, opened = note.read_text().split()
        browser = int(browser)
        assert opened == page
        with urllib.request.urlopen(page, timeout=10) as answer:
            assert answer.status == 200
        deadline = time.monotonic() + 20
        while (board := get_json(base + "/api/boards/0"))["state"] != "streaming":
            assert time.monotonic() < deadline, board
            time.sleep(0.05)
        assert board["serial"] == "CAM-C" and board["format"] == "jpeg"
        assert len(get_json(base + "/api/boards")) == 1
        assert ctrl_c(proc) == 0
        # The browser it started is no part of the viewer.
        os.kill(browser, 0)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if browser is not None:
            os.kill(browser, signal.SIGKILL)


@pytest.mark.parametrize("env, says", [
    ({"DISPLAY": "", "WAYLAND_DISPLAY": ""}, "no display"),
    ({"DISPLAY": ":99", "PATH": "/nonexistent"}, "xdg-open is not installed"),
], ids=["no display", "no xdg-open"])
def test_without_a_browser_the_address_is_printed(env, says):
    proc = view(config("vga-raw8.cfg"), env=env)
    try:
        page = page_address(proc)
        with urllib.request.urlopen(page, timeout=10) as answer:
            assert answer.status == 200
        assert ctrl_c(proc) == 0
        assert says in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("args, status, says", [
    (["--serial", "NOBODY"], 4, "NOBODY"),
    (["--serial", "CAM-A", "--board", "1"], 64, "give one"),
    ([config("vga-raw8.cfg"), config("hd-jpeg.cfg")], 64, "one FILE"),
    (["/nonexistent.cfg"], 3, "nonexistent.cfg"),
    ([config("vga-raw8.cfg"), "--record-dir", "/nonexistent"], 64, "not a folder"),
], ids=["unknown serial", "serial and index", "two files", "unreadable file", "no recording folder"])
def test_what_it_cannot_view_is_refused(args, status, says):
    proc = view(*args, "--no-browser", env={})
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == status, (out, err)
    assert says in err
