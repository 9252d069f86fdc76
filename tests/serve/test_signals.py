"""SIGINT and SIGTERM stop the server cleanly (status 0) whenever they come:
while its board is still being brought up, and at once after it printed
its addresses (where the first signal used to end it half started).

Bus: board 0 vga-raw8 (CAM-A).
"""

import os
import signal
import subprocess
import time

import pytest

from serve_support import SERVE, config, trace_events

# The board's bring-up pauses long enough for a signal to come during it.
SLOW_BRINGUP = "DELAY = 1500                                        ; milliseconds"


@pytest.fixture(scope="module")
def slow_config(tmp_path_factory):
    with open(config("vga-raw8.cfg")) as f:
        text = f.read()
    text = text.replace("DELAY = 5                                           ; milliseconds", SLOW_BRINGUP, 1)
    assert SLOW_BRINGUP in text
    path = tmp_path_factory.mktemp("signals") / "slow-vga-raw8.cfg"
    path.write_text(text)
    return str(path)


def start(config_path):
    return subprocess.Popen([SERVE, "--config", config_path, "--http-port", "0", "--rtsp-port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def bringup_requests():
    return len(trace_events(0, event="control"))


def stops_cleanly(proc, timeout=15):
    try:
        status = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("the server went on after the signal")
    finally:
        proc.stdout.close()
        proc.stderr.close()
    return status


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_the_bring_up_stops_the_server_cleanly(slow_config, signal_number):
    before = bringup_requests()
    proc = start(slow_config)
    # The bring-up has begun once the board sees its first requests.
    deadline = time.monotonic() + 10
    while bringup_requests() == before and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.02)
    assert bringup_requests() > before, "the bring-up did not begin"
    proc.send_signal(signal_number)
    assert stops_cleanly(proc) == 0


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_right_after_the_addresses_stops_the_server_cleanly(signal_number):
    # Repeated: the old fault showed in about one start of six.
    for _ in range(int(os.environ.get("CORVIDA_TEST_SIGNAL_STARTS", "6"))):
        proc = start(config("vga-raw8.cfg"))
        while True:
            line = proc.stdout.readline()
            assert line, "the server did not start: " + proc.stderr.read()
            if line.startswith("rtsp:"):
                break
        proc.send_signal(signal_number)
        assert stops_cleanly(proc) == 0
