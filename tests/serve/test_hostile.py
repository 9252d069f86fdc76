"""Hostile requests: other spellings of a path, foreign Host and Origin
headers, numbers no 64-bit integer holds, malformed requests and floods of
connections. None may pass the token check, drive a board from another
site, change a control with a wrapped number or leave the server deaf.

Bus: board 0 vga-raw8 (CAM-A), board 1 hd-jpeg (CAM-C).
"""

import http.client
import json
import os
import select
import socket
import threading
import time

import pytest

from serve_support import PreviewReader, Server, config

TOKEN_ADDRESS = "127.0.0.2"


@pytest.fixture(scope="module")
def local():
    """The default server: loopback, no token (board 0)."""
    s = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0", "--idle-timeout", "1")
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def guarded():
    """A server beyond 127.0.0.1, with a token (board 1)."""
    s = Server("--config", config("hd-jpeg.cfg"), "--board", "1", "--rate-limit", "0", address=TOKEN_ADDRESS,
               env={"CORVIDA_SERVE_TOKEN": "hostile-token-789"})
    s.token = "hostile-token-789"
    yield s
    assert s.stop() == 0


def raw_exchange(server, data, timeout=5):
    """Sends bytes on a new connection; returns what came back until the
    server closed it (b"" when it only closed), or None when it did neither."""
    with socket.create_connection((server.web.hostname, server.web.port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    return got
                got += part
        except socket.timeout:
            return None
        except ConnectionResetError:
            return got


def status_of(answer):
    assert answer, "no answer"
    return int(answer.split(b" ", 2)[1])


# Spellings of /api/boards/0/still and where they must land.

PATHS = [
    ("//api/boards/0/still", 200),
    ("///api/boards/0/still", 200),
    ("/./api/boards/0/still", 200),
    ("/api/./boards/0/still", 200),
    ("/x/../api/boards/0/still", 200),
    ("/../api/boards/0/still", 200),
    ("/boards/../api/boards/0/still", 200),
    ("/static/../../api/boards/0/still", 200),
    ("/api//boards//0//still", 200),
    ("/api/boards/0/still/", 200),
    ("/api/boards/0/still//", 200),
    ("/%61pi/boards/0/still", 200),
    ("/%2e/api/boards/0/still", 200),
    ("/%2E%2E/api/boards/0/still", 200),
    ("/api%2Fboards/0/still", 200),  # libsoup decodes %2F before the server sees it
    ("/api%2fboards%2f0%2fstill", 200),
    ("/api%5Cboards/0/still", 400),
    ("/api\\boards/0/still", 400),
    ("/api/boards/0/still%00", 400),
    ("/api/boards/0/still%zz", 400),
    ("/API/boards/0/still", 404),
    ("/Api/Boards/1/Still", 404),
    ("/api/boards/0/still/..", 200),  # the board itself
    ("/nothing", 404),
]


@pytest.mark.parametrize("path, served", PATHS, ids=[p for p, _ in PATHS])
def test_every_spelling_of_a_path_meets_the_token_check(guarded, path, served):
    # Without the token: refused (or not understood), never served.
    status, _, content = guarded.request("GET", path)
    assert status in (400, 401), content[:200]
    assert status == (400 if served == 400 else 401)
    # With it: routed as the same path the check saw.
    status, headers, content = guarded.request("GET", path, headers={"Authorization": "Bearer " + guarded.token})
    assert status == served, content[:200]
    if served == 200 and path.rstrip("/").endswith("still"):
        assert headers["Content-Type"] == "image/jpeg"


@pytest.mark.parametrize("path", ["//api/boards/0/controls/Gain", "/./api/boards/0/controls/Gain",
                                  "/api/boards/0/controls/Gain/", "/x/../api/boards/0/controls/Gain"])
def test_no_spelling_changes_a_control_without_the_token(guarded, path):
    bearer = {"Authorization": "Bearer " + guarded.token}
    before = guarded.json("GET", "/api/boards/0/controls/Gain", headers=bearer)[1]["value"]
    assert guarded.request("PUT", path, {"value": 3})[0] == 401
    assert guarded.json("GET", "/api/boards/0/controls/Gain", headers=bearer)[1]["value"] == before
    status, answer = guarded.json("PUT", path, {"value": 4}, bearer)
    assert status == 200 and answer["value"] == 4


def hosts(port):
    """(Host, Origin, admitted) for a loopback server without a token."""
    return [
        ("127.0.0.1:%d" % port, None, True),
        ("localhost:%d" % port, None, True),
        ("LocalHost:%d" % port, None, True),
        ("[::1]:%d" % port, None, True),
        ("127.0.0.1", None, True),
        ("localhost:9000", None, True),  # an SSH tunnel's local port
        ("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % port, True),
        ("localhost:%d" % port, "http://localhost:%d" % port, True),
        ("a.evil:%d" % port, None, False),
        ("a.evil:%d" % port, "http://a.evil:%d" % port, False),
        ("127.0.0.1.evil:%d" % port, None, False),
        ("localhost.evil:%d" % port, None, False),
        ("evil", None, False),
        ("127.0.0.2:%d" % port, None, False),
        ("127.0.0.1:%d" % port, "http://a.evil:%d" % port, False),
        ("127.0.0.1:%d" % port, "null", False),
        ("127.0.0.1:%d" % port, "https://127.0.0.1:%d" % port, False),
        ("127.0.0.1:%d" % port, "http://127.0.0.1.evil:%d" % port, False),
    ]


READS = ["/api/boards/0/still", "/api/boards/0/preview.jpg", "/api/boards/0/stats", "/api/boards", "/"]


def test_a_foreign_host_or_origin_is_refused_without_a_token(local):
    port = local.web.port
    for host, origin, admitted in hosts(port):
        headers = {"Host": host}
        if origin is not None:
            headers["Origin"] = origin
        for path in READS:
            status, _, content = local.request("GET", path, headers=headers)
            assert (status in (200, 503)) == admitted and (status == 403) != admitted, (host, origin, path, content)
        before = local.json("GET", "/api/boards/0/controls/Gain")[1]["value"]
        value = 20 if before != 20 else 21
        status, _, content = local.request("PUT", "/api/boards/0/controls/Gain", {"value": value}, headers)
        assert status == (200 if admitted else 403), (host, origin, content)
        after = local.json("GET", "/api/boards/0/controls/Gain")[1]["value"]
        assert after == (value if admitted else before), (host, origin)


NUMBERS = [
    ("-18446744073709551615", 400),
    ("18446744073709551617", 400),
    ("9223372036854775808", 400),
    ("-9223372036854775809", 400),
    ("123456789012345678901234567890", 400),
    ("1.5", 400),
    ("1e3", 400),
    ("-0.0", 400),
    ('"5"', 400),
    ("true", 400),
    ("null", 400),
    ("9223372036854775807", 422),
    ("-9223372036854775808", 422),
    ("64", 422),
    ("-1", 422),
    ("0", 200),
    ("63", 200),
]


@pytest.mark.parametrize("number, status", NUMBERS, ids=[n for n, _ in NUMBERS])
def test_numbers_are_range_checked_before_they_are_used(local, number, status):
    before = local.json("GET", "/api/boards/0/controls/Gain")[1]["value"]
    body = ('{"value": %s}' % number).encode()
    got, _, content = local.request("PUT", "/api/boards/0/controls/Gain", raw=body,
                                    headers={"Content-Type": "application/json"})
    answer = json.loads(content)
    assert got == status, answer
    after = local.json("GET", "/api/boards/0/controls/Gain")[1]["value"]
    if status == 200:
        assert answer["value"] == int(number) == after
    else:
        assert after == before
        if status == 400:
            assert "integer" in answer["error"]
    # Numbers elsewhere in the body are checked too: nothing wraps unseen.
    if status == 400 and number.lstrip("-").isdigit():
        body = ('{"value": 1, "other": [%s]}' % number).encode()
        assert local.request("PUT", "/api/boards/0/controls/Gain", raw=body,
                             headers={"Content-Type": "application/json"})[0] == 400


JSON_HEAD = b"Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
MALFORMED = [
    ("huge length", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD + b"Content-Length: 1000000000000\r\n\r\n{",
     413),
    ("longer than 2^64", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD +
     b"Content-Length: 99999999999999999999999\r\n\r\n{", 413),
    ("over the body limit", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD +
     b"Content-Length: 16385\r\n\r\n{", 413),
    ("negative length", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD + b"Content-Length: -1\r\n\r\n{", 400),
    ("length not a number", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD +
     b"Content-Length: 12abc\r\n\r\n{", 400),
    ("chunked", b"PUT /api/boards/0/controls/Gain HTTP/1.1\r\n" + JSON_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\n{", 411),
    ("binary junk", bytes(range(256)) * 4, 400),
    ("junk line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400),
    ("HTTP/0.9", b"GET /\r\n", 400),
    ("HTTP/0.9 with a blank line", b"GET /api\r\n\r\n", 400),
    ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400),
    ("no target", b"GET  HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
    ("a long first line", b"GET /" + b"a" * 20000, 400),
]


@pytest.mark.parametrize("data, status", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_requests_are_answered_and_closed(local, data, status):
    started = time.monotonic()
    answer = raw_exchange(local, data)
    assert answer is not None, "neither answered nor closed"
    assert status_of(answer) == status, answer[:200]
    assert time.monotonic() - started < 0.9, "answered only at the idle time-out"
    # ... and the server goes on answering.
    assert local.request("GET", "/api")[0] == 200


def read_until_closed(conn, timeout=5):
    conn.settimeout(timeout)
    data = b""
    while True:
        part = conn.recv(65536)
        if not part:
            return data
        data += part


def test_idle_and_half_closed_connections_are_closed(local):
    # --idle-timeout 1: silent, or part of a request.
    address = (local.web.hostname, local.web.port)
    silent = socket.create_connection(address)
    partial = socket.create_connection(address)
    partial.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    # Half-closed: part of a request, then the client's end shut.
    half = socket.create_connection(address)
    half.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    half.shutdown(socket.SHUT_WR)
    # A whole request sent with the end shut is still answered.
    whole = socket.create_connection(address)
    whole.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    whole.shutdown(socket.SHUT_WR)
    # A keep-alive request: answered, and the connection closed after it.
    kept = socket.create_connection(address)
    kept.sendall(b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
    started = time.monotonic()
    read_until_closed(half)  # (libsoup may take the end as the end of the headers)
    answer = read_until_closed(kept)
    assert status_of(answer) == 200 and b"connection: close" in answer.lower()
    assert status_of(read_until_closed(whole)) == 200
    assert time.monotonic() - started < 0.9, "a half-closed or answered connection waited for the idle time-out"
    for conn in (silent, partial):
        assert read_until_closed(conn) == b""
    assert time.monotonic() - started < 4
    for conn in (silent, partial, half, whole, kept):
        conn.close()


def test_a_viewer_that_takes_nothing_is_let_go_and_one_that_reads_is_kept(local):
    path = "/api/boards/0/preview?fps=15"
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # full after a picture or two
    stalled.connect((local.web.hostname, local.web.port))
    stalled.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    reader = PreviewReader(local, path, seconds=4)
    reader.start()
    reader.join()
    assert reader.error is None and reader.damaged == 0 and reader.pictures >= 10
    # --idle-timeout 1: the stalled viewer's connection is closed once the
    # server's send buffer is full and nothing more leaves it.
    deadline = time.monotonic() + 15
    while local.json("GET", "/api/boards/0/stats")[1]["preview_viewers"] > 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert local.json("GET", "/api/boards/0/stats")[1]["preview_viewers"] == 0
    # What it was sent before reads whole, then the end.
    stalled.settimeout(5)
    taken = 0
    while taken < 16 * 1024 * 1024:
        part = stalled.recv(65536)
        if not part:
            break
        taken += len(part)
    stalled.close()
    assert 0 < taken < 16 * 1024 * 1024


FLOOD = int(os.environ.get("CORVIDA_TEST_FLOOD", "10000"))


def test_the_server_answers_after_a_keep_alive_flood_with_256_files():
    # A server of its own under a low file limit (the module's holds the
    # board: this one serves its pages and the list).
    s = Server("--config", config("vga-raw8.cfg"), "--rate-limit", "0", "--idle-timeout", "4", files=256)
    try:
        host, port = s.web.hostname, s.web.port
        time.sleep(0.5)
        files_before = s.open_files()
        request = b"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        # Another client's connections, silent meanwhile: 32 are held up to
        # the time-out, the 8 beyond its share refused at once.
        silent = [socket.create_connection((host, port), source_address=("127.0.0.3", 0)) for _ in range(40)]
        refused = set()
        deadline = time.monotonic() + 5
        while len(refused) < 8 and time.monotonic() < deadline:
            for conn in select.select([c for c in silent if c not in refused], [], [], 0.1)[0]:
                conn.settimeout(1)
                assert conn.recv(200).startswith(b"HTTP/1.1 503"), "a silent connection was closed early"
                refused.add(conn)
        assert len(refused) == 8
        silent = [c for c in silent if c not in refused]
        counts = {}

        def read_answer(conn):
            data = b""
            while b"\r\n\r\n" not in data:
                part = conn.recv(65536)
                if not part:
                    return None, True
                data += part
            head, _, body = data.partition(b"\r\n\r\n")
            close = b"\r\nconnection: close" in head.lower()
            length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")][0])
            while len(body) < length:
                body += conn.recv(65536)
            return int(head.split(b" ")[1]), close

        def flood(n):
            statuses = counts[threading.get_ident()] = {}
            conn = None
            for i in range(n):
                # Keep-alive requests: the next goes on the same connection
                # when the answer allows; the client then leaves without a word.
                if conn is None:
                    conn = socket.create_connection((host, port), timeout=10)
                conn.sendall(request)
                status, close = read_answer(conn)
                statuses[status] = statuses.get(status, 0) + 1
                if close or i % 4 == 3:
                    conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=flood, args=(FLOOD // 4 + (i < FLOOD % 4),)) for i in range(4)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - started
        statuses = {}
        for per_thread in counts.values():
            for status, n in per_thread.items():
                statuses[status] = statuses.get(status, 0) + n
        assert set(statuses) == {200}, statuses
        assert sum(statuses.values()) >= FLOOD, statuses
        # Still answering, and the connections let go of.
        assert s.request("GET", "/api")[0] == 200
        for conn in silent:
            conn.settimeout(8)
            assert conn.recv(10) == b""
            conn.close()
        deadline = time.monotonic() + 3
        while s.open_files() > files_before + 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert s.open_files() <= files_before + 4, (files_before, s.open_files())
        print("%d requests in %.1f s" % (sum(statuses.values()), took))
    finally:
        assert s.stop() == 0
