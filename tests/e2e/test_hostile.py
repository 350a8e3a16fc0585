"""Hostile local clients: what a program on the machine can send must neither grow the service
without bound, nor smuggle a request, nor reach a route through a foreign authority, nor hold a
connection for ever."""
import socket
import subprocess
import threading
import time

import hpack
import pytest

from conftest import wait_until
from http_client import H2Client, Http1Reader, connect, exchange, request
from test_hub import fill_log, start, stop
from support import HOST_HEADER, MIB, ResidentSet, small_window_socket
from test_limits import PREFACE, frame, read_frames

CHUNKED_START = (b"POST /start HTTP/1.1\r\n" + HOST_HEADER +
                 b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")


class Collector(threading.Thread):
    """Reads everything the server sends on `sock` until it closes (or resets) the connection."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.data, self.closed = sock, b"", False

    def run(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.data += chunk
        except OSError:
            pass
        self.closed = True


@pytest.mark.parametrize("what,prefix,filler,status,body", [
    ("chunk extension", CHUNKED_START + b"1;x=", b"y" * 65536, 400, b"The request could not be parsed"),
    ("chunk size", CHUNKED_START, b"0" * 65536, 400, b"The request could not be parsed"),
    ("trailer field", CHUNKED_START + b"0\r\nx-t: ", b"z" * 65536, 431, b"The request's head is too large"),
    ("trailer lines", CHUNKED_START + b"0\r\n", b"x-t: z\r\n" * 8192, 431, b"The request's head is too large"),
])
def test_endless_chunk_framing_is_refused_with_bounded_memory(measured_service, what, prefix, filler, status, body):
    service = measured_service
    memory = ResidentSet(service)
    sent = 0
    with connect(service) as s:
        collector = Collector(s)
        collector.start()
        try:
            s.sendall(prefix)
            while sent < 48 * MIB and not collector.closed:
                s.sendall(filler)
                sent += len(filler)
                if sent % MIB < len(filler):
                    memory.sample()
        except OSError:
            pass  # the server closed while we were still sending
        collector.join(30)
    assert not collector.is_alive(), f"{what}: the server kept the connection"
    head, _, answer = collector.data.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[0] == f"HTTP/1.1 {status} ".encode() + (
        b"Bad Request" if status == 400 else b"Request Header Fields Too Large"), (what, head)
    assert answer == body
    assert sent < 48 * MIB, f"{what}: the server read everything we sent"
    if memory.measured:
        assert memory.grown < 16 * MIB, f"{what}: the service grew by {memory.grown // MIB} MiB"
    assert request(service, "GET", "/ping").body == b"2024125"


@pytest.mark.parametrize("codings", [[b"gzip"], [b"chunked, gzip"], [b"chunked", b"gzip"], [b"identity"]])
def test_a_transfer_coding_not_ending_in_chunked_is_refused_without_a_second_answer(service, codings):
    smuggled = b"GET /ping HTTP/1.1\r\n" + HOST_HEADER + b"\r\n"
    raw = (b"POST /stop HTTP/1.1\r\n" + HOST_HEADER +
           b"".join(b"Transfer-Encoding: " + c + b"\r\n" for c in codings) + b"\r\n" + smuggled)
    with connect(service) as s:
        s.sendall(raw)
        reader = Http1Reader(s)
        response = reader.read_response()
        assert (response.status, response.body) == (400, b"The request could not be parsed")
        assert response.header("connection") == "close"
        assert reader.closed(), "a second answer followed"


@pytest.mark.parametrize("target,status", [
    ("http://evil.example/ping", 403),
    ("http://evil.example:47890/ping", 403),
    ("http://127.0.0.1:47890/ping", 200),
    ("http://localhost:47890/ping/x?y=1", 200),
])
def test_absolute_form_targets_are_judged_by_their_authority_over_http1(service, target, status):
    r = exchange(service, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n".encode())
    assert r.status == status
    assert r.body == (b"2024125" if status == 200 else b"The request's origin is not allowed")


@pytest.mark.parametrize("scheme,path,status", [
    # (nghttp2 itself resets an "http" stream whose :path is not a plain path.)
    ("x", "x://evil.example/ping", 403),
    ("x", "x://evil.example:47890/ping", 403),
    ("x", "ping", 403),
    ("x", "x://127.0.0.1:47890/ping", 200),
    ("http", "/ping", 200),
])
def test_paths_naming_an_authority_are_judged_by_it_over_http2(service, scheme, path, status):
    headers = [(":method", "GET"), (":path", path), (":scheme", scheme), (":authority", "127.0.0.1:47890")]
    with connect(service) as s:
        s.sendall(PREFACE + frame(4, 0, 0) + frame(1, 5, 1, hpack.Encoder().encode(headers)))
        frames = read_frames(s, lambda fs: any(t == 0 and f & 1 and sid == 1 for t, f, sid, _ in fs))
    decoder = hpack.Decoder()
    answer = dict(decoder.decode([p for t, _, sid, p in frames if t == 1 and sid == 1][0]))
    body = b"".join(p for t, _, sid, p in frames if t == 0 and sid == 1)
    assert int(answer[":status"]) == status
    assert body == (b"2024125" if status == 200 else b"The request's origin is not allowed")


def test_the_descriptor_limit_is_raised_to_the_hard_limit(service):
    if service.target != "linux":
        pytest.skip("a limit of the Linux host")
    with open(f"/proc/{service.pid}/limits") as limits:
        line = next(l for l in limits if l.startswith("Max open files"))
    soft, hard = line.split()[3:5]
    assert soft == hard


def test_an_endless_line_of_a_child_is_cut_with_bounded_memory(measured_service):
    service = measured_service
    memory = ResidentSet(service)
    assert start(service, "fill:256;err:\\nafter\\n") == (200, "")
    deadline = time.monotonic() + 120
    while True:
        memory.sample()
        log = request(service, "GET", "/logs").body.decode()
        entries = log[:-1].split("\n\n") if log else []
        if entries and entries[-1] == "after":
            break
        assert time.monotonic() < deadline, "the child's output did not reach the log"
        time.sleep(0.05)
    # 256 MiB is 4096 pieces of 64 KiB; the log keeps the last 99 of them and "after".
    assert [len(e) for e in entries[-100:-1]] == [65536] * 99
    assert all(set(e) == {"x"} for e in entries[-100:-1])
    if memory.measured:
        assert memory.grown < 64 * MIB, f"the service grew by {memory.grown // MIB} MiB"
    stop(service)


class CloseWatch(threading.Thread):
    """Reads `sock` until the server closes (or resets) it; keeps what came and notes when, from
    `started`."""

    def __init__(self, sock, started):
        super().__init__(daemon=True)
        self.sock, self.started, self.after, self.data = sock, started, None, b""

    def run(self):
        try:
            while chunk := self.sock.recv(65536):
                self.data += chunk
        except OSError:
            pass
        self.after = time.monotonic() - self.started

    def h2_frames(self):
        """The HTTP/2 frames received so far (after the server's preface-less start), as (type,
        flags, stream)."""
        data, frames = self.data, []
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF))
            data = data[9 + length:]
        return frames


def server_send_queues(service):
    """The bytes each of the service's connections has waiting to be sent, by the peer's port."""
    lines = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{service.port} )"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30).stdout
    queues = {}
    for line in lines.splitlines():
        fields = line.split()
        queues[int(fields[3].rpartition(":")[2])] = int(fields[1])
    return queues


def test_stalled_peers_are_closed_within_the_deadline_and_others_are_served(service):
    """All at once: HTTP/1 peers that pipeline large answers and never read, an HTTP/2 stream whose
    body never comes, an HTTP/2 peer whose window stays shut on the log, a peer that starts its
    head late. Each is closed about 30 s after it stalled (the late head 30 s after the connection
    began); meanwhile and after, a fresh connection is served."""
    fill_log(service, 65000)
    answer_bytes = len(request(service, "GET", "/logs").body)
    pipelined = 64  # 64 answers of 6.5 MB each: far more than any socket buffers hold
    everything = pipelined * answer_bytes

    readers = []
    for _ in range(16):
        s = small_window_socket(service)
        s.sendall((b"GET /logs HTTP/1.1\r\n" + HOST_HEADER + b"\r\n") * pipelined)
        readers.append(s)

    h2_headers = [(":scheme", "http"), (":authority", "127.0.0.1:47890")]
    no_body = connect(service)
    no_body.sendall(PREFACE + frame(4, 0, 0) + frame(1, 4, 1, hpack.Encoder().encode(
        [(":method", "POST"), (":path", "/start")] + h2_headers + [("content-type", "application/json")])))
    shut_window = connect(service)
    shut_window.sendall(PREFACE + frame(4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big")) +
                        frame(1, 5, 1, hpack.Encoder().encode([(":method", "GET"), (":path", "/logs")] + h2_headers)))
    late_head = connect(service)
    started = time.monotonic()
    for sock in (no_body, shut_window, late_head):
        sock.settimeout(None)  # the watches wait for the close, however long
    watches = {name: CloseWatch(sock, started)
               for name, sock in (("no body", no_body), ("shut window", shut_window), ("late head", late_head))}
    for watch in watches.values():
        watch.start()
    try:
        # Everything is stalled once the server has taken the HTTP/2 requests in (it acknowledged
        # their SETTINGS, and began the answer that the shut window holds) and has answers of the
        # HTTP/1 peers waiting to be sent.
        wait_until(lambda: (4, 1, 0) in watches["no body"].h2_frames(), 30, "the stream without body")
        wait_until(lambda: any(t == 1 and sid == 1 for t, _, sid in watches["shut window"].h2_frames()), 30,
                   "the answer held by the shut window")
        ports = [s.getsockname()[1] for s in readers]
        try:
            wait_until(lambda: all(server_send_queues(service).get(p, 0) > 0 for p in ports), 60,
                       "the answers to the peers that do not read to back up")
        except pytest.fail.Exception:
            # What the peers whose answers did not back up have received, for the failure's report.
            queues = server_send_queues(service)
            seen = []
            for s in readers:
                if queues.get(s.getsockname()[1], 0) == 0:
                    s.setblocking(False)
                    try:
                        seen.append(s.recv(200, socket.MSG_PEEK))
                    except OSError as error:
                        seen.append(repr(error))
            # Both ends of the first few of those connections, in whatever state they are.
            lines = subprocess.run(["ss", "-tanH"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=30).stdout.splitlines()
            late = [p for p in ports if queues.get(p, 0) == 0][:4]
            ends = [" ".join(line.split()) for line in lines if any(f":{p} " in line + " " for p in late)]
            report = (f"answers not backed up on {len(seen)} of {len(readers)} peers, which hold: {seen[:4]}; "
                      f"their connections: {ends}")
            pytest.fail(report)
        # Half of the time to the first head has passed when the late peer starts it; the rest of
        # that time is all it gets.
        time.sleep(max(0.0, started + 15 - time.monotonic()))
        late_head.sendall(b"GET /ping HTTP/1.1\r\n")
        assert request(service, "GET", "/ping").body == b"2024125"
        with H2Client(service) as h2c:
            assert h2c.request("GET", "/ping").body == b"2024125"
        for name, watch in watches.items():
            watch.join(max(0.0, started + 40 - time.monotonic()))
            assert watch.after is not None, f"{name}: still open after 40 s"
            assert 25 <= watch.after <= 40, (name, watch.after)
        time.sleep(max(0.0, started + 36 - time.monotonic()))
        # The HTTP/1 peers read now: a closed connection yields only what was in flight, then its
        # end; one still served would yield every answer.
        for s in readers:
            s.settimeout(30)  # a connection still open but silent fails with a time-out
            received = 0
            try:
                while chunk := s.recv(1 << 20):
                    received += len(chunk)
                    assert received < everything // 2, "the server kept writing"
            except ConnectionResetError:
                pass  # a reset ends it as well as a close
        assert request(service, "GET", "/ping").body == b"2024125"
    finally:
        for s in readers + [no_body, shut_window, late_head]:
            s.close()
        stop(service)
