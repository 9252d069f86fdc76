"""Hostile control scripts behind the JSON interface: a PUT to a control whose
script runs away ends with the script host's named error within its budget,
the server keeps answering meanwhile, and SIGINT ends the server at once even
while such a script runs, or while a board's bring-up waits in its pauses.

Bus: board 0 vga-raw8 (CAM-A).
"""

import os
import signal
import subprocess
import threading
import time

import pytest

from serve_support import SERVE, Server, config

# Bodies of control functions; "Slow" is slow per instruction, so only the
# 5 s time budget would end it.
HOSTILE = {
    "Spin": "xpcall(function() while true do end end, function() while true do end end)",
    "Move": "table.move({}, 1, 2^40, 1)",
    "Slow": "while true do local s = string.rep('x', 1 << 20) end",
}


def hostile_config(folder):
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    for name, body in HOSTILE.items():
        text += ("\n[control parameter]\nCTRL_NAME = %s\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = set%s\n"
                 "======CODE_BLOCK_START======\nfunction set%s(v)\n  %s\nend\n======CODE_BLOCK_END======\n"
                 % (name, name, name, body))
    path = os.path.join(folder, "hostile.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.mark.parametrize("name", ["Spin", "Move"])
def test_a_runaway_control_fails_with_its_budget_and_the_board_stays_usable(tmp_path, name):
    server = Server("--config", hostile_config(str(tmp_path)))
    try:
        started = time.monotonic()
        status, answer = server.json("PUT", "/api/boards/0/controls/" + name, {"value": 1})
        assert time.monotonic() - started < 5
        assert status == 502 and "budget" in answer["error"], answer
        status, answer = server.json("PUT", "/api/boards/0/controls/Exposure", {"value": 77})
        assert status == 200 and answer["value"] == 77
    finally:
        assert server.stop() == 0


def test_the_server_answers_while_a_script_runs_and_sigint_ends_it_at_once(tmp_path):
    server = Server("--config", hostile_config(str(tmp_path)))
    def slow_put():
        try:
            server.request("PUT", "/api/boards/0/controls/Slow", {"value": 1})
        except OSError:
            pass  # the server went away under it

    put = threading.Thread(target=slow_put, daemon=True)
    put.start()
    time.sleep(0.5)
    started = time.monotonic()
    status, boards = server.json("GET", "/api/boards")
    assert status == 200 and len(boards) == 1
    assert time.monotonic() - started < 2  # the script holds the board for 5 s
    started = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(10) == 0
    assert time.monotonic() - started < 3  # the script had 4.5 s left
    server.proc.stderr.close()


def test_sigint_ends_a_bring_up_inside_its_pauses(tmp_path):
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    path = tmp_path / "pauses.cfg"
    path.write_text(text + "\n[register parameter]\n" + "DELAY = 60000\n" * 1000)
    proc = subprocess.Popen([SERVE, "--http-port", "0", "--rtsp-port", "0", "--config", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        proc.wait(10)
        assert time.monotonic() - started < 3  # the pauses take 16 hours
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
