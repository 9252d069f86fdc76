"""Without --config the server serves every board whose configuration file
the search path finds, and only those.

Bus: board 0 CAM-A (a 640x480 one-byte board), board 1 OTHER.
"""

import os
import shutil
import subprocess

from serve_support import SERVE, Server, config


def test_boards_are_found_on_the_search_path(tmp_path):
    shutil.copy(config("vga-raw8.cfg"), tmp_path / "CAM-A.cfg")
    env = {"CORVIDA_CONFIG_PATH": str(tmp_path), "XDG_CONFIG_HOME": str(tmp_path / "none")}
    server = Server(env=env, boards=1)
    try:
        status, boards = server.json("GET", "/api/boards")
        assert status == 200 and [(b["name"], b["serial"]) for b in boards] in ([("CAM-A", "CAM-A")], [("CAM-A", "")])
        assert list(server.rtsp) == ["CAM-A"]
    finally:
        assert server.stop() == 0

    # No file for any board: nothing to serve.
    os.remove(tmp_path / "CAM-A.cfg")
    run = subprocess.run([SERVE, "--http-port", "0", "--rtsp-port", "0"], capture_output=True, text=True, timeout=30,
                         env={**os.environ, **env})
    assert run.returncode == 4
    assert "board 1 not served" in run.stderr and "give --config FILE" in run.stderr
