"""Hostile local clients over HTTP/1 and the accept loop: however many connections a program opens
and whatever it sends on them, the service's memory stays bounded and a connection already open
keeps being served promptly."""
import select
import threading
import time

import pytest

from conftest import wait_until
from http_client import Http1Reader, connect
from support import BUSY, HOST_HEADER, MIB, PING_REQUEST, PingProbe, ResidentSet, cpu_seconds, small_window_socket

# The bounds the README states.
HEAD_BOUND = 16384
CONNECTION_CAP = 512
BODY_LIMIT = MIB
# What a client may make the service grow by over idle, whatever it does.
GROWTH_BOUND = 64 * MIB


def wait_until_quiet(service):
    """Waits until the service has worked through what the peers sent (it uses next to no
    processor time any more): what remains of an attack is what it holds."""
    if service.target != "linux":
        return
    last = [cpu_seconds(service), time.monotonic()]

    def quiet():
        if time.monotonic() - last[1] < 0.2:
            return False
        now = cpu_seconds(service)
        grown, last[:] = now - last[0], [now, time.monotonic()]
        return grown <= 0.02  # a tenth of a core over 0.2 s

    wait_until(quiet, 120, "the service to work through the requests", poll=0.2)


def answered(sock):
    """What the server has sent on `sock` so far without waiting; None once it has closed."""
    data = b""
    while select.select([sock], [], [], 0)[0]:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return None if not data else data
        if not chunk:
            return data or None
        data += chunk
    return data


def head_of_size(size, line_bytes):
    """A GET /ping head of exactly `size` bytes, its request line (CRLF included) `line_bytes`."""
    line = b"GET /ping?" + b"q" * (line_bytes - len(b"GET /ping? HTTP/1.1\r\n")) + b" HTTP/1.1\r\n"
    assert len(line) == line_bytes
    fixed = line + HOST_HEADER + b"x-fill: \r\n\r\n"
    return fixed[:-4] + b"f" * (size - len(fixed)) + b"\r\n\r\n"


@pytest.mark.parametrize("line_bytes", [21, 1021, 4021])
@pytest.mark.parametrize("size,status", [(HEAD_BOUND, 200), (HEAD_BOUND + 1, 431)])
def test_the_head_bound_counts_the_whole_head(service, line_bytes, size, status):
    head = head_of_size(size, line_bytes)
    assert len(head) == size
    with connect(service) as s:
        s.sendall(head)
        response = Http1Reader(s).read_response()
    assert response.status == status
    assert response.body == (b"2024125" if status == 200 else b"The request's head is too large")


def test_a_head_past_the_bound_is_refused_before_it_ends(service):
    with connect(service) as s:
        s.sendall(head_of_size(HEAD_BOUND + 64, 21)[:HEAD_BOUND + 1])  # no end of the head in it
        reader = Http1Reader(s)
        response = reader.read_response()
        assert (response.status, response.body) == (431, b"The request's head is too large")
        assert reader.closed()


@pytest.mark.parametrize("framing", [
    b"Transfer-Encoding: chunked\r\n\r\nb\r\n{\"path\":\"\"}\r\n0\r\n\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\nb\r\n{\"path\":\"\"}\r\n0\r\n\r\n",
])
def test_http10_with_a_transfer_coding_is_answered_once_then_closed(service, framing):
    raw = (b"POST /start HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n" + framing +
           b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    with connect(service) as s:
        s.sendall(raw)
        reader = Http1Reader(s)
        response = reader.read_response()
        assert response.header("connection") != "keep-alive"
        assert reader.closed(), "the request after it was answered"


class Working(threading.Thread):
    """Keeps connections working: every 0.25 s each one completes the request it has begun and
    begins the next, so that it is always in the middle of a request, and never one under way for
    long (the service judges each request anew: none of them is ever too slow to keep its place)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.readers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.rounds = 0
        self.failure = None

    def add(self, sock):
        with self.lock:
            self.readers.append(Http1Reader(sock))

    def take_out(self, sock):
        """Its reader, between two rounds: the connection is in the middle of a request begun just
        now, and is no longer kept working."""
        with self.lock:
            reader = next(r for r in self.readers if r.sock is sock)
            self.readers.remove(reader)
            return reader

    def run(self):
        try:
            while not self.stopping.wait(0.25):
                with self.lock:
                    for r in self.readers:
                        r.sock.sendall(PING_REQUEST[-2:] + PING_REQUEST[:-2])
                    for r in self.readers:
                        assert r.read_response().status == 200
                self.rounds += 1
        except Exception as e:  # noqa: BLE001 (reported by stop)
            self.failure = e

    def stop(self):
        self.stopping.set()
        self.join(30)
        assert self.failure is None, self.failure


def test_past_the_connection_cap_new_connections_wait_while_every_open_one_works(service):
    """At the cap, new connections wait while every open connection is in the middle of a request
    that its peer keeps moving, and the open ones are served; a connection idle between requests
    gives way to one of them."""
    probe = PingProbe(service)
    held = []
    waiting = []
    working = Working()
    # A /ping, then the start of a next request: answered once served, and never idle after.
    ping_then_half = PING_REQUEST + PING_REQUEST[:-2]
    try:
        # Served one by one, so that each is open on the server's side before the next.
        for _ in range(CONNECTION_CAP - 1):
            s = connect(service)
            s.sendall(ping_then_half)
            assert Http1Reader(s).read_response().status == 200
            held.append(s)
        assert probe.p95(50) <= 0.1, "an open connection was slowed down"
        for s in held:
            working.add(s)
        working.start()
        wait_until(lambda: working.rounds >= 1, 30, "every open connection to renew its request")
        for _ in range(8):
            s = connect(service)  # the system takes it into the backlog
            s.sendall(ping_then_half)
            waiting.append(s)
        # The probe's connection, idle between its pings, is the one that gives way.
        first = wait_until(lambda: select.select(waiting, [], [], 0.1)[0], 10, "a waiting connection served")
        assert len(first) == 1, "served past the cap"
        assert Http1Reader(first[0]).read_response().status == 200
        waiting.remove(first[0])
        held.append(first[0])
        working.add(first[0])
        # A bounded look for an answer that must not come.
        assert not select.select(waiting, [], [], 0.5)[0], "served past the cap while every connection works"

        # An open connection is served; idle then, it gives way too.
        reader = working.take_out(held[0])
        reader.sock.sendall(b"\r\n")
        assert reader.read_response().status == 200
        wait_until(reader.closed, 10, "the idle connection to give way")
        second = wait_until(lambda: select.select(waiting, [], [], 0.1)[0], 10, "a waiting connection served")
        assert len(second) == 1, "served past the cap"
        assert Http1Reader(second[0]).read_response().status == 200
        waiting.remove(second[0])
        working.stop()

        for s in held[-8:]:
            s.close()
        del held[-8:]
        for s in waiting:
            assert Http1Reader(s).read_response().status == 200  # within the client's time-out
    finally:
        working.stopping.set()
        for s in held + waiting:
            s.close()
        probe.close()
    fresh = wait_until(lambda: PingProbe(service), 10, "a fresh connection")
    fresh.ping()
    fresh.close()


def test_bodies_that_stall_near_the_limit_hold_bounded_memory(measured_service):
    """Many connections each send nearly 1 MiB of a start body and stall: what they hold together
    is bounded by the body budget; those past it are refused busy and closed."""
    service = measured_service
    connections = 128
    memory = ResidentSet(service)
    probe = PingProbe(service)
    head = (b"POST /start HTTP/1.1\r\n" + HOST_HEADER + b"Content-Type: application/json\r\n" +
            b"Content-Length: %d\r\n\r\n" % (BODY_LIMIT - 1))
    body = b"[" + b" " * (BODY_LIMIT - 3)  # one byte short of the announced length
    stalled = []
    try:
        for _ in range(connections):
            s = connect(service)
            try:
                s.sendall(head + body)
            except OSError:
                pass  # refused and closed while we were still sending
            stalled.append(s)
            memory.sample()
        answers = {}

        def refused_enough():
            memory.sample()
            for i, s in enumerate(stalled):
                if i not in answers:
                    got = answered(s)
                    if got is None or got:
                        answers[i] = got
            return len(answers) >= connections - 16

        wait_until(refused_enough, 60, "the refusal of the bodies past the budget")
        assert probe.p95(50) <= 0.1
        memory.check("stalled bodies", GROWTH_BOUND)
        for got in answers.values():
            assert got is None or (got.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and got.endswith(BUSY)), got
    finally:
        for s in stalled:
            s.close()
    assert probe.p95(20) <= 0.1
    probe.close()


def test_readers_that_never_read_hold_bounded_memory(measured_service):
    """More connections than the cap pipeline requests and never read an answer."""
    service = measured_service
    memory = ResidentSet(service)
    probe = PingProbe(service)
    pipelined = PING_REQUEST * 100
    readers = []
    try:
        for _ in range(CONNECTION_CAP + 64):
            s = small_window_socket(service)
            s.setblocking(False)
            readers.append([s, 0])
        # Keep every connection's requests coming (up to a bound, to spare the system's buffers)
        # until none has taken more for a few rounds: the service has stopped reading each, its
        # answers held up by the peer.
        idle_rounds = [0]

        def all_full():
            memory.sample()
            took = 0
            for reader in readers:
                if reader[1] >= 4 * 1024:
                    continue
                try:
                    n = reader[0].send(pipelined)
                    reader[1] += n
                    took += n
                except (BlockingIOError, ConnectionError):
                    pass
            idle_rounds[0] = 0 if took else idle_rounds[0] + 1
            return idle_rounds[0] >= 3

        wait_until(all_full, 60, "the readers to stall")
        wait_until_quiet(service)
        during = probe.p95(50)
        print(f"[ figures ] /ping p95 with the cap full of readers that never read: {during * 1000:.1f} ms")
        assert during <= 0.1
        memory.check("readers that never read", GROWTH_BOUND)
    finally:
        for s, _ in readers:
            s.close()
    after = probe.p95(20)
    print(f"[ figures ] /ping p95 once they are gone: {after * 1000:.1f} ms")
    assert after <= 0.1
    probe.close()
