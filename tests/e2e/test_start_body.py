"""POST /start: the content type, the body's collection and size bound, and the JSON reader's answers."""
import h2.settings
import pytest

from http_client import H2Client, Http1Reader, connect, read_all, request

DESERIALIZE = "Request body deserialize error: "
UNSUPPORTED = b"The request's content-type is not supported"
TOO_LARGE = b"The request's body is too large"
# A body that reaches the launch: an empty program fails there with a fixed message.
REACHES_LAUNCH = b'{"path":"","arg":""}'
LAUNCH_ANSWER = b"program path has no file name"

BODIES = [
    (b"", 400, DESERIALIZE + "EOF while parsing a value at line 1 column 0"),
    (b"{}", 400, DESERIALIZE + "missing field `path` at line 1 column 2"),
    (b'{"path":"a"}', 400, DESERIALIZE + "missing field `arg` at line 1 column 12"),
    (b'{"path":1,"arg":"b"}', 400, DESERIALIZE + "invalid type: integer `1`, expected a string at line 1 column 9"),
    (b'{"path":"a","path":"b","arg":""}', 400, DESERIALIZE + "duplicate field `path` at line 1 column 18"),
    (b'{"path":"a","arg":"b"}x', 400, DESERIALIZE + "trailing characters at line 1 column 23"),
    (b'["a"]', 400, DESERIALIZE + "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"),
    (b'\xef\xbb\xbf{"path":"a","arg":"b"}', 400, DESERIALIZE + "expected value at line 1 column 1"),
    (b'["",""]', 200, LAUNCH_ANSWER.decode()),
    (b'{"arg":"","x":{"y":[1,null]},"path":""}', 200, LAUNCH_ANSWER.decode()),
]


@pytest.mark.parametrize("body,status,answer", BODIES)
def test_body_table(service, body, status, answer):
    for headers in [{}, {"Content-Type": "application/json"}]:
        r = request(service, "POST", "/start", body=body, headers=headers)
        assert (r.status, r.body.decode()) == (status, answer)
        assert r.header("content-type") == "text/plain; charset=utf-8"
    with H2Client(service) as h2c:
        r = h2c.request("POST", "/start", body=body)
        assert (r.status, r.body.decode()) == (status, answer)


@pytest.mark.parametrize("content_type", ["application/json", "Application/JSON", "application/json; charset=utf-8",
                                          "application/json+x"])
def test_json_content_types_are_accepted(service, content_type):
    r = request(service, "POST", "/start", body=REACHES_LAUNCH, headers={"Content-Type": content_type})
    assert (r.status, r.body) == (200, LAUNCH_ANSWER)


@pytest.mark.parametrize("content_type", [b"text/plain", b"text/json", b"application/ld+json", b"*/*",
                                          b"application/json\xe9"])
def test_other_content_types_get_415_before_the_body(service, content_type):
    # The body is announced but never sent: the answer must come without waiting for it, and
    # without "100 Continue".
    with connect(service) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: " + content_type +
                  b"\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n")
        reader = Http1Reader(s)
        r = reader.read_response()
        assert (r.status, r.body) == (415, UNSUPPORTED)
        assert r.header("connection") == "close"
    with H2Client(service) as h2c:
        sid = h2c.send("POST", "/start", headers={"content-type": content_type.decode("latin-1"),
                                                  "expect": "100-continue"}, end_stream=False)
        r = h2c.wait(sid)
        assert (r.status, r.body, r.informational) == (415, UNSUPPORTED, [])


def test_expect_continue_is_answered_when_the_body_is_read(service):
    with connect(service) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(REACHES_LAUNCH))
        reader = Http1Reader(s)
        assert reader.read_response().status == 100
        s.sendall(REACHES_LAUNCH)
        assert reader.read_response().body == LAUNCH_ANSWER
    with H2Client(service) as h2c:
        sid = h2c.send("POST", "/start", headers={"expect": "100-continue"}, end_stream=False)
        h2c.pump(lambda: h2c.responses[sid].informational)
        assert dict(h2c.responses[sid].informational[0])[":status"] == "100"
        h2c.conn.send_data(sid, REACHES_LAUNCH, end_stream=True)
        h2c.sock.sendall(h2c.conn.data_to_send())
        assert h2c.wait(sid).body == LAUNCH_ANSWER


def test_chunked_body_is_accepted(service):
    with connect(service) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\r\n{\"pat\r\n" + b"%x\r\n" % (len(REACHES_LAUNCH) - 5) + REACHES_LAUNCH[5:] + b"\r\n0\r\n\r\n")
        r = Http1Reader(s).read_response()
        assert (r.status, r.body) == (200, LAUNCH_ANSWER)


@pytest.mark.parametrize("framing", [
    b"Content-Length: 30\r\n\r\n{\"path\"",                       # shorter than announced
    b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",     # malformed chunk size
])
def test_unreadable_body_gets_400_read_error(service, framing):
    with connect(service) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + framing)
        s.shutdown(1)
        data = read_all(s)
    head, body = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 400 Bad Request")
    assert body.startswith(b"Request body read error: ") and len(body) > len(b"Request body read error: ")


def test_bodies_over_one_mebibyte_get_413(service):
    # Announced: refused before reading, without "100 Continue".
    with connect(service) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 1048577\r\n\r\n")
        r = Http1Reader(s).read_response()
        assert (r.status, r.body) == (413, TOO_LARGE)
        assert r.header("connection") == "close"
    # Growing past the bound in chunks: refused at that point, then the connection closes.
    with connect(service) as s:
        chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nTransfer-Encoding: chunked\r\n\r\n")
        try:
            for _ in range(17):
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = read_all(s)
        assert data.startswith(b"HTTP/1.1 413 Payload Too Large\r\n") and data.endswith(TOO_LARGE)
    # Exactly the bound is still read.
    body = REACHES_LAUNCH + b" " * (1048576 - len(REACHES_LAUNCH))
    r = request(service, "POST", "/start", body=body)
    assert (r.status, r.body) == (200, LAUNCH_ANSWER)
    with H2Client(service) as h2c:
        h2c.pump(lambda: h2.settings.SettingCodes.INITIAL_WINDOW_SIZE in h2c.remote_settings)
        sid = h2c.send("POST", "/start", end_stream=False)
        sent = 0
        while sent <= 1048576 and not h2c.responses[sid].ended:
            h2c.pump(lambda: h2c.conn.local_flow_control_window(sid) >= 16384 or h2c.responses[sid].ended)
            if h2c.responses[sid].ended:
                break
            h2c.conn.send_data(sid, b" " * 16384)
            h2c.sock.sendall(h2c.conn.data_to_send())
            sent += 16384
        r = h2c.wait(sid)
        assert (r.status, r.body) == (413, TOO_LARGE)
