"""The limits the HTTP layer sets: concurrent HTTP/2 streams, idle connections, the descriptor limit."""
import socket
import subprocess
import time

import h2.settings
import hpack
import pytest

from conftest import wait_until
from http_client import H2Client, connect, request

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def read_frames(sock, until, timeout=30):
    """Reads frames until `until(frames)` holds; returns (type, flags, stream, payload) tuples."""
    frames, buffer = [], b""
    deadline = time.monotonic() + timeout
    while not until(frames):
        assert time.monotonic() < deadline, "timed out"
        sock.settimeout(deadline - time.monotonic())
        chunk = sock.recv(65536)
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
            length = int.from_bytes(buffer[:3], "big")
            frames.append((buffer[3], buffer[4], int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF, buffer[9:9 + length]))
            buffer = buffer[9 + length:]
    return frames


def test_http2_streams_up_to_the_limit_are_served_and_more_break_the_protocol(service):
    encoder = hpack.Encoder()
    headers = [(":method", "POST"), (":path", "/start"), (":scheme", "http"), (":authority", "127.0.0.1:47890")]
    with connect(service) as s:
        s.sendall(PREFACE + frame(4, 0, 0))
        read_frames(s, lambda fs: any(t == 4 and f & 1 == 0 for t, f, _, _ in fs))  # server SETTINGS
        s.sendall(frame(4, 1, 0))  # ACK them, so the limit applies
        ids = [1 + 2 * i for i in range(129)]
        # 128 streams open at once, each waiting for its body: all within the limit.
        s.sendall(b"".join(frame(1, 4, i, encoder.encode(headers)) for i in ids[:128]))
        body = b'{"path":"","arg":""}'
        s.sendall(b"".join(frame(0, 1, i, body) for i in ids[:128]))
        frames = read_frames(s, lambda fs: len([1 for t, f, _, _ in fs if t == 0 and f & 1]) >= 128)
        answered = sorted(sid for t, f, sid, p in frames if t == 0 and f & 1 and p == b"program path has no file name")
        assert answered == ids[:128]
        assert not [t for t, _, _, _ in frames if t in (3, 7)]
        # 128 open again, then one more: a peer that ignores the announced limit breaks the
        # protocol, and nghttp2 ends the connection (GOAWAY, PROTOCOL_ERROR).
        more = [ids[-1] + 2 * (i + 1) for i in range(129)]
        s.sendall(b"".join(frame(1, 4, i, encoder.encode(headers)) for i in more))
        frames = read_frames(s, lambda fs: any(t == 7 for t, _, _, _ in fs))
        goaway = [p for t, _, _, p in frames if t == 7][0]
        assert int.from_bytes(goaway[4:8], "big") == 1


def test_idle_connections_are_closed_and_requests_go_on(service):
    silent = connect(service)
    partial = connect(service)
    partial.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1")
    preface_only = connect(service)
    preface_only.sendall(PREFACE)
    kept = connect(service)  # answered once, then idle
    kept.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n")
    started = time.monotonic()
    for sock in (silent, partial, preface_only, kept):
        sock.settimeout(90)
    try:
        assert b"2024125" in kept.recv(4096)
        for sock in (silent, partial, preface_only, kept):
            while sock.recv(65536):
                pass  # the server closes; an HTTP/2 peer may get a frame or two first
        elapsed = time.monotonic() - started
        assert 25 <= elapsed <= 90, elapsed
        assert request(service, "GET", "/ping").body == b"2024125"
    finally:
        for sock in (silent, partial, preface_only, kept):
            sock.close()


def test_the_descriptor_limit_holds_off_accepting_and_the_service_recovers(service):
    if service.target != "linux":
        pytest.skip("sets the service's descriptor limit with prlimit")
    pid = service.pid
    soft = subprocess.run(["prlimit", f"--pid={pid}", "--nofile", "--output=SOFT", "--noheadings"],
                          check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=64:"], check=True)
    held = []
    try:
        for _ in range(120):
            held.append(socket.create_connection((service.host, service.port), timeout=5))
        # The service is out of descriptors now: the extra connections wait in the backlog.
    finally:
        for sock in held:
            sock.close()
        subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True)
    def pings():
        try:
            return request(service, "GET", "/ping").body == b"2024125"
        except (OSError, EOFError):
            return False
    wait_until(pings, 30, "a ping answered once descriptors are free", poll=0.2)
    with H2Client(service) as h2c:
        assert h2c.request("GET", "/ping").body == b"2024125"
