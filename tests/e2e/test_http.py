"""The control API's HTTP layer over HTTP/1.0, HTTP/1.1 and HTTP/2: routes, refusals, framing."""
import random
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import h2.settings
import pytest

from http_client import H2Client, Http1Reader, connect, exchange, read_all, request

METHOD_NOT_ALLOWED = b"HTTP method not allowed"
ORIGIN_REFUSED = b"The request's origin is not allowed"


def assert_text(response, status, body, content_type="text/plain; charset=utf-8"):
    assert response.status == status, response
    assert response.body == body
    assert response.header("content-type") == content_type
    assert response.header("content-length") == str(len(body))
    assert response.header("date")


def test_ping_over_each_protocol(service):
    assert_text(request(service, "GET", "/ping"), 200, b"2024125")
    r10 = request(service, "GET", "/ping", version="HTTP/1.0")
    assert r10.version == "HTTP/1.0"
    assert_text(r10, 200, b"2024125")
    with H2Client(service) as h2c:
        assert_text(h2c.request("GET", "/ping"), 200, b"2024125")
        assert_text(h2c.request("GET", "/ping/anything?x=1"), 200, b"2024125")


REFUSED_ROUTES = [
    ("GET", "/Ping"), ("GET", "/"), ("GET", "/other"), ("POST", "/ping"), ("PUT", "/logs"),
    ("GET", "/start"), ("GET", "/stop"), ("DELETE", "/stop"), ("PUT", "/start"), ("GET", "//ping"),
    ("GET", "/pings"), ("OPTIONS", "/ping"), ("POST", "/logs"),
]


@pytest.mark.parametrize("method,path", REFUSED_ROUTES)
def test_unmatched_requests_get_405(service, method, path):
    assert_text(request(service, method, path), 405, METHOD_NOT_ALLOWED)
    with H2Client(service) as h2c:
        assert_text(h2c.request(method, path), 405, METHOD_NOT_ALLOWED)


def test_head_gets_the_405_headers_without_a_body_and_keeps_the_connection(service):
    with connect(service) as s:
        s.sendall(b"HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n")
        reader = Http1Reader(s)
        head = reader.read_response(head_only=True)
        assert head.status == 405
        assert head.header("content-length") == "23"
        assert head.header("content-type") == "text/plain; charset=utf-8"
        assert_text(reader.read_response(), 200, b"2024125")
    with H2Client(service) as h2c:
        r = h2c.request("HEAD", "/logs")
        assert r.status == 405 and r.body == b"" and r.header("content-length") == "23"


def test_pipelined_requests_are_answered_in_order(service):
    raw = b"".join(
        f"{m} {p} HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n".encode()
        for m, p in [("GET", "/ping"), ("GET", "/nope"), ("GET", "/ping/x"), ("DELETE", "/ping")]
    )
    responses = exchange(service, raw, count=4)
    assert [r.status for r in responses] == [200, 405, 200, 405]
    assert [r.body for r in responses] == [b"2024125", METHOD_NOT_ALLOWED, b"2024125", METHOD_NOT_ALLOWED]


@pytest.mark.parametrize("later", [1, 2])
def test_a_peer_that_ends_sending_after_a_later_request_is_closed_once_answered(service, later):
    # The end of sending often arrives with the request's bytes; the server must still see it and
    # close after the answers, not leave the connection open until its idle time runs out.
    ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
    for _ in range(10):
        with connect(service) as s:
            reader = Http1Reader(s)
            s.sendall(ping)
            assert reader.read_response().body == b"2024125"
            s.sendall(ping * later)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(10)  # the idle time is 30 s
            assert [reader.read_response().body for _ in range(later)] == [b"2024125"] * later
            assert reader.closed()


def test_peers_in_every_rhythm_are_all_answered_and_closed(service):
    # Requests cut anywhere, pipelined or one at a time, with pauses or none, the end of sending
    # with the last bytes or after the answers: every request is answered, and the connection is
    # closed once the peer has ended its sending. A wake-up lost between the server's reads would
    # leave a request unanswered (or the close undone) until the idle time of 30 s.
    ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"

    def peer(seed):
        rng = random.Random(seed)
        with connect(service) as s:
            s.settimeout(10)
            reader = Http1Reader(s)
            rounds = rng.randint(1, 5)
            ended = False
            for number in range(rounds):
                count = rng.randint(1, 3)
                data = ping * count
                cuts = sorted(rng.sample(range(1, len(data)), rng.randint(0, 3)))
                for start, end in zip([0] + cuts, cuts + [len(data)]):
                    s.sendall(data[start:end])
                    if rng.random() < 0.3:
                        time.sleep(rng.random() * 0.002)
                if number == rounds - 1 and rng.random() < 0.5:
                    s.shutdown(socket.SHUT_WR)
                    ended = True
                for _ in range(count):
                    assert reader.read_response().body == b"2024125", seed
            if not ended:
                s.shutdown(socket.SHUT_WR)
            assert reader.closed(), seed

    with ThreadPoolExecutor(max_workers=16) as pool:
        list(pool.map(peer, range(120)))


def test_http10_connection_closes_unless_kept_alive(service):
    with connect(service) as s:
        s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        reader = Http1Reader(s)
        assert reader.read_response().status == 200
        assert reader.closed()
    with connect(service) as s:
        s.sendall(b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ping HTTP/1.0\r\n\r\n")
        reader = Http1Reader(s)
        first = reader.read_response()
        assert first.version == "HTTP/1.0" and first.status == 200
        assert reader.read_response().body == b"2024125"


@pytest.mark.parametrize("framing", [b"Content-Length: 5\r\n\r\nhello", b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"])
def test_unread_body_closes_the_connection(service, framing):
    with connect(service) as s:
        s.sendall(b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + framing + b"GET /ping HTTP/1.1\r\n\r\n")
        reader = Http1Reader(s)
        r = reader.read_response()
        assert_text(r, 405, METHOD_NOT_ALLOWED)
        assert r.header("connection") == "close"
        assert reader.closed()


@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost 127.0.0.1:47890\r\n\r\n",
    b"GET /ping HTTP/9.9\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nContent-Length: x\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
])
def test_malformed_request_gets_400_and_close(service, raw):
    with connect(service) as s:
        s.sendall(raw)
        data = read_all(s)
    assert data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data
    assert b"\r\nconnection: close\r\n" in data


def test_oversized_head_gets_431(service):
    with connect(service) as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        data = read_all(s)
    assert data.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), data[:200]


def test_connect_and_close_does_not_disturb_the_loop(service):
    for _ in range(20):
        connect(service).close()
    with connect(service) as s:
        s.sendall(b"GET /pi")  # a partial request, then gone
    assert_text(request(service, "GET", "/ping"), 200, b"2024125")


ROUTES = [("GET", "/ping"), ("POST", "/start"), ("POST", "/stop"), ("GET", "/logs"), ("GET", "/other")]
WEB_PAGE_HEADERS = [{"Origin": "null"}, {"Origin": "http://evil.example"}, {"Host": "evil.example:47890"},
                    {"Host": "127.0.0.1"}, {"Host": "127.0.0.1:80"}]


@pytest.mark.parametrize("method,path", ROUTES)
@pytest.mark.parametrize("headers", WEB_PAGE_HEADERS)
def test_requests_from_web_pages_are_refused(service, method, path, headers):
    body = b'{"path":"","arg":""}' if method == "POST" else None
    r = request(service, method, path, body=body, headers=headers)
    assert_text(r, 403, ORIGIN_REFUSED)
    assert not [n for n, _ in r.headers if n.startswith("access-control-")]
    if body is not None:
        assert r.header("connection") == "close"
    h2_headers = {k.lower(): v for k, v in headers.items() if k != "Host"}
    authority = headers.get("Host")
    with H2Client(service) as h2c:
        r2 = h2c.request(method, path, body=body, headers=h2_headers, authority=authority)
        assert r2.status == 403 and r2.body == ORIGIN_REFUSED


def test_our_own_client_forms_are_accepted(service):
    for headers in [{"Host": "localhost:47890"}, {"Host": "LOCALHOST:47890"}, {"Host": "127.0.0.1:47890"}]:
        assert_text(request(service, "GET", "/ping", headers=headers), 200, b"2024125")
    assert_text(request(service, "GET", "/ping", version="HTTP/1.0"), 200, b"2024125")
    with H2Client(service) as h2c:
        assert_text(h2c.request("GET", "/ping", authority="localhost:47890"), 200, b"2024125")


def test_http2_settings_and_connection_window(service):
    with H2Client(service) as h2c:
        h2c.pump(lambda: h2.settings.SettingCodes.MAX_FRAME_SIZE in h2c.remote_settings
                 and h2c.connection_window_updates > 0)
        s = h2c.remote_settings
        assert s[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] == 1048576
        assert s[h2.settings.SettingCodes.MAX_FRAME_SIZE] == 16384
        assert s[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] == 16777216
        assert s[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] == 128
        # Twice what a connection may hold of requests: two largest heads and bodies.
        assert 65535 + h2c.connection_window_updates == 2 * 2 * (1048576 + 16384)


def test_http2_streams_of_one_connection(service):
    with H2Client(service) as h2c:
        ids = [h2c.send("GET", "/ping") for _ in range(10)] + [h2c.send("GET", "/nope")]
        results = [h2c.wait(i) for i in ids]
        assert [r.body for r in results[:10]] == [b"2024125"] * 10
        assert results[10].status == 405


def test_http2_protocol_errors_end_the_connection(service):
    with connect(service) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x04\x09\x00\x00\x00\x00\x01" + b"abcd")
        data = read_all(s)
    # SETTINGS from the server, then a GOAWAY (type 7) for the CONTINUATION without HEADERS.
    assert b"\x07\x00\x00\x00\x00\x00" in data
