"""The default virtual boards take the sample configurations without a file
named: the server serves each of them, over HTTP and RTSP.

Bus: the default board (52CB:52CB), a 1080p 16-bit board (04B4:03F2) and a
720p JPEG board (04B4:03F1), each as the demo starts it.
"""

import subprocess

from serve_support import SERVE, Server, rtsp_frames


def test_default_boards_are_served_from_the_samples(tmp_path):
    env = {"CORVIDA_CONFIG_PATH": "", "XDG_CONFIG_HOME": str(tmp_path)}
    server = Server(env=env, boards=3)
    try:
        status, boards = server.json("GET", "/api/boards")
        assert status == 200 and len(boards) == 3
        assert sorted(b["serial"] for b in boards) == ["VB00000000000001", "VB00000000000002", "VB00000000000003"]
        assert len(server.rtsp) == 3
        frames = rtsp_frames(next(iter(server.rtsp.values())), 2)
        assert len(frames) == 2
    finally:
        assert server.stop() == 0


def test_a_missing_file_names_the_systems_reason(tmp_path):
    missing = tmp_path / "missing.cfg"
    run = subprocess.run([SERVE, "--config", str(missing), "--http-port", "0", "--rtsp-port", "0"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 3
    assert "%s: cannot be read: No such file or directory" % missing in run.stderr
