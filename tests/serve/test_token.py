"""A server bound beyond 127.0.0.1 (here 127.0.0.2) needs its token for every
request of the JSON interface, every preview and every RTSP stream.

Bus: board 0 vga-raw8 (CAM-A), board 1 hd-jpeg (CAM-C).
"""

import pytest

from serve_support import PreviewReader, Server, config, rtsp_frames

ADDRESS = "127.0.0.2"


@pytest.fixture(scope="module")
def server():
    s = Server("--config", config("vga-raw8.cfg"), "--config", config("hd-jpeg.cfg"), "--allow-registers",
               address=ADDRESS)
    yield s
    assert s.stop() == 0


# Every request that changes something, every stream, and the reads.
REQUESTS = [
    ("PUT", "/api/boards/0/controls/Gain", {"value": 5}),
    ("POST", "/api/boards/0/stop", {}),
    ("POST", "/api/boards/0/start", {}),
    ("PUT", "/api/boards/0/registers/sensor/0x3012", {"value": 5}),
    ("GET", "/api/boards/0/preview?fps=5", None),
    ("GET", "/api/boards/0/still", None),
    ("GET", "/api/boards/0/preview.jpg", None),
    ("GET", "/api/boards", None),
    ("GET", "/api/boards/0/stats", None),
    ("POST", "/api/boards/0/whep", {}),
    ("DELETE", "/api/boards/0/whep/1", None),
]


def test_a_token_is_generated_and_printed_once(server):
    assert server.web.hostname == ADDRESS
    assert server.token is not None and len(server.token) == 32
    assert all(url.startswith("rtsp://%s:" % ADDRESS) for url in server.rtsp.values())


@pytest.mark.parametrize("credentials", [{}, {"Authorization": "Bearer wrong-token-123"}, {"Authorization": "Basic x"}],
                         ids=["none", "wrong", "other scheme"])
@pytest.mark.parametrize("method, path, body", REQUESTS, ids=["%s %s" % r[:2] for r in REQUESTS])
def test_without_the_token_every_request_is_refused(server, method, path, body, credentials):
    status, headers, content = server.request(method, path, body, dict(credentials),
                                              raw=b"" if body is None and method != "GET" else None)
    assert status == 401, content[:200]
    assert headers.get("WWW-Authenticate", "").startswith("Bearer")


def test_with_the_token_requests_are_served(server):
    bearer = {"Authorization": "Bearer " + server.token}
    server.wait_streaming(0, bearer)  # a board still coming up answers 503
    status, answer = server.json("PUT", "/api/boards/0/controls/Gain", {"value": 7}, bearer)
    assert status == 200 and answer["value"] == 7
    status, _, content = server.request("GET", "/api/boards/0/still?token=" + server.token)
    assert status == 200 and content[:4] == b"\x89PNG"
    # The pages hold no board data: the browser needs no token for them.
    assert server.request("GET", "/boards/0")[0] == 200
    # Three pictures, however long a starved host takes for them.
    viewer = PreviewReader(server, "/api/boards/0/preview?fps=10&token=" + server.token, seconds=30, until=3)
    viewer.start()
    viewer.join()
    assert viewer.error is None and viewer.pictures >= 3


def test_rtsp_needs_the_token(server):
    with pytest.raises(RuntimeError, match="(?i)unauthori"):
        rtsp_frames(server.rtsp["vga-raw8"], 1, timeout=10)
    with pytest.raises(RuntimeError, match="(?i)unauthori"):
        rtsp_frames(server.rtsp["hd-jpeg"], 1, timeout=10, user="corvida", password="wrong-token-123")
    assert len(rtsp_frames(server.rtsp["hd-jpeg"], 5, user="corvida", password=server.token)) == 5


def test_a_given_token_is_used_and_not_printed():
    s = Server("--config", config("vga-raw8.cfg"), address=ADDRESS, env={"CORVIDA_SERVE_TOKEN": "given-token-456"})
    try:
        assert s.token is None
        # (The module's server holds the board: this one only answers.)
        assert s.request("GET", "/api/boards")[0] == 401
        assert s.request("GET", "/api/boards", None, {"Authorization": "Bearer given-token-456"})[0] == 200
    finally:
        assert s.stop() == 0
