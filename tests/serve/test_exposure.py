"""The exposure loop through the JSON interface: GET and PUT
/api/boards/N/exposure start it, lock it, stop it and report where it is.

Bus: one board whose scene is a fifth as bright as the target at the
default exposure and gain (serial AE-A).
"""

import time

import pytest

from serve_support import Server, config


@pytest.fixture(scope="module")
def server():
    s = Server("--config", config("vga-raw8.cfg"))
    yield s
    assert s.stop() == 0


def wait_converged(server, seconds=10):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        status, state = server.json("GET", "/api/boards/0/exposure")
        assert status == 200, state
        if state["converged"]:
            return state
        time.sleep(0.1)
    return state


def test_the_loop_reaches_the_target_and_is_locked_and_stopped(server):
    status, state = server.json("GET", "/api/boards/0/exposure")
    assert status == 200 and state["mode"] == "off"
    status, state = server.json("PUT", "/api/boards/0/exposure", {"mode": "continuous", "target": 0.45})
    assert status == 200 and state["mode"] == "continuous" and state["target"] == pytest.approx(0.45)
    state = wait_converged(server)
    assert state["converged"] and state["level"] == pytest.approx(0.45, rel=0.03), state
    assert state["changes"] >= 1 and state["limits"] == []
    status, state = server.json("PUT", "/api/boards/0/exposure", {"mode": "locked"})
    assert status == 200 and state["mode"] == "locked"
    status, state = server.json("PUT", "/api/boards/0/exposure", {"mode": "off"})
    assert status == 200 and state["mode"] == "off"


def test_the_board_page_has_the_toggle(server):
    status, _, page = server.request("GET", "/boards/0")
    assert status == 200 and b'id="auto-exposure"' in page and b'id="exposure-target"' in page
    status, _, script = server.request("GET", "/static/board.js")
    assert status == 200 and b'"/exposure"' in script


@pytest.mark.parametrize("body", [{"mode": "sometimes"}, {"mode": "continuous", "target": 2}, {"target": 0.4},
                                  {"mode": "continuous", "target": "bright"}])
def test_malformed_settings_are_refused(server, body):
    status, answer = server.json("PUT", "/api/boards/0/exposure", body)
    assert status == 400, answer
