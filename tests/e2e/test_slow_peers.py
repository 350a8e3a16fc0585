"""No peer holds the connection cap by going slowly. More peers than the cap each keep a request
under way and feed it (or take in its answer) a byte a second, and open a new connection whenever
the service closes one; meanwhile a newcomer's /ping and /start are answered within 2 s, and an
honest client that sends a 1 MiB start body at 1 MiB/s is served, not cut. The slow peers go as
the README says: HTTP/1 with 408 while its request was arriving, a plain close while its answer
was being taken in; HTTP/2 with GOAWAY (NO_ERROR) naming the last stream processed (none)."""
import selectors
import threading
import time

import hpack
import pytest

from http_client import Http1Reader, connect, request
from support import DATA, END_HEADERS, GOAWAY, HOST_HEADER, MIB, PING_ANSWER, SETTINGS, small_window_socket
from test_hostile_h1 import CONNECTION_CAP
from test_hostile_memory import GET_LOGS, LINE
from test_hub import fill_log
from test_idle_give_way import descriptors  # noqa: F401 (the fixture: this process holds every connection)
from test_limits import PREFACE, frame
from test_start_body import LAUNCH_ANSWER, REACHES_LAUNCH

SLOW_PEERS = 600  # the cap of 512 and more: those past it wait to get in
assert SLOW_PEERS > CONNECTION_CAP
SERVED_WITHIN = 2.0
H2_SETTINGS = frame(SETTINGS, 0, 0)
NO_ERROR = 0


class SlowHttp1Request:
    """HTTP/1: the start of a request at once, then a byte of it a second."""

    def __init__(self, first, byte):
        self.first, self.byte = first, byte

    def open(self, service):
        sock = connect(service)
        sock.sendall(self.first)
        return sock

    def trickle(self, sock):
        sock.send(self.byte)


# GET /ping, the Host line and the start of one more field.
SLOW_HEAD = SlowHttp1Request(b"GET /ping HTTP/1.1\r\n" + HOST_HEADER + b"x-slow: ", b"a")
# POST /start announcing a 100,000-byte body.
SLOW_BODY = SlowHttp1Request(b"POST /start HTTP/1.1\r\n" + HOST_HEADER + b"Content-Type: application/json\r\n"
                             b"Content-Length: 100000\r\n\r\n ", b" ")


class SlowH2Body:
    """HTTP/2: one /start stream whose body comes in one-byte DATA frames, one a second."""
    def open(self, service):
        sock = connect(service)
        head = hpack.Encoder().encode([(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                       (":authority", "127.0.0.1:47890"), ("content-type", "application/json"),
                                       ("content-length", "100000")])
        sock.sendall(PREFACE + H2_SETTINGS + frame(1, END_HEADERS, 1, head) + frame(DATA, 0, 1, b" "))
        return sock

    def trickle(self, sock):
        sock.send(frame(DATA, 0, 1, b" "))


class SlowLogReader:
    """HTTP/1: a full /logs taken in a byte a second through a small receive buffer."""
    def open(self, service):
        sock = small_window_socket(service, timeout=10)
        sock.sendall(GET_LOGS)
        return sock

    def trickle(self, sock):
        pass  # it takes in a byte a second: see SlowPeers


class SlowPeers:
    """SLOW_PEERS connections of one pattern, kept open on a thread: every second each one sends
    (or takes in) one byte; one that the service closes is looked at (how it went) and opened
    again."""

    def __init__(self, service, pattern):
        self.service, self.pattern = service, pattern
        self.open = []  # [socket, what it has received]
        self.ended = []  # what each connection closed by the service had received, and how it ended
        self.stopping = threading.Event()
        self.failure = None
        for _ in range(SLOW_PEERS):
            self.open.append([self._connect(), b""])
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        sock = self.pattern.open(self.service)
        sock.setblocking(False)
        return sock

    def _take(self, peer, size=None):
        """What the service sent: all of it, or one byte for the slow log reader. False once closed."""
        sock, _ = peer
        if size is None:
            size = 1 if isinstance(self.pattern, SlowLogReader) else 65536
        try:
            chunk = sock.recv(size)
        except BlockingIOError:
            return True
        except ConnectionResetError:
            self.ended.append((peer[1], "reset"))
            return False
        if not chunk:
            self.ended.append((peer[1], "closed"))
            return False
        peer[1] += chunk
        return True

    def _run(self):
        try:
            while not self.stopping.is_set():
                began = time.monotonic()
                for i, peer in enumerate(self.open):
                    alive = self._take(peer)
                    if alive:
                        try:
                            self.pattern.trickle(peer[0])
                        except (BlockingIOError, ConnectionError):
                            pass  # gone: seen at the next read
                    else:
                        peer[0].close()
                        self.open[i] = [self._connect(), b""]
                self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - began)))
        except Exception as e:  # noqa: BLE001 (reported by check)
            self.failure = e

    def check_alive(self):
        assert self.failure is None, self.failure
        assert self.thread.is_alive()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)

    def take_in_the_rest(self, count, bound):
        """Reads the first `count` connections at full speed, until each ends or has `bound`
        bytes: the slow log readers the service closed end after what was on its way to them (the
        system sends what it had taken before the close), the others go on with the log."""
        selector = selectors.DefaultSelector()
        for peer in self.open[:count]:
            selector.register(peer[0], selectors.EVENT_READ, [peer])
        deadline = time.monotonic() + 60
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(1):
                entry = key.data
                if not self._take(entry[0], size=65536) or len(entry[0][1]) > bound:
                    selector.unregister(key.fileobj)
        assert not selector.get_map(), "the slow peers' connections did not end nor go on within 60 s"

    def close(self):
        self.stop()
        for sock, _ in self.open:
            sock.close()


def h2_frames(data):
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def check_how_they_went(pattern, ended):
    """Every slow peer the service closed went as the README says."""
    assert ended, "no slow peer gave way"
    for received, how in ended:
        if isinstance(pattern, SlowHttp1Request):
            assert received.startswith(b"HTTP/1.1 408 Request Timeout\r\n") and how == "closed", (received[:200], how)
        elif isinstance(pattern, SlowH2Body):
            goaways = [payload for kind, _, payload in h2_frames(received) if kind == GOAWAY]
            assert goaways and how == "closed", (received[:200], how)
            last_stream, code = int.from_bytes(goaways[0][:4], "big"), int.from_bytes(goaways[0][4:8], "big")
            assert (last_stream, code) == (0, NO_ERROR), "its stream never reached /start: not processed"
        else:
            # A plain close while its answer was being sent: the answer cut, then the end.
            assert received.startswith(b"HTTP/1.1 200 OK\r\n") and how in ("closed", "reset"), (received[:200], how)


def timed(what):
    began = time.monotonic()
    result = what()
    return result, time.monotonic() - began


def honest_start(service):
    """A 1 MiB start body at 1 MiB/s: 16 pieces of 64 KiB, one every 1/16 s."""
    body = REACHES_LAUNCH + b" " * (MIB - len(REACHES_LAUNCH))
    sock = connect(service)
    try:
        sock.sendall(b"POST /start HTTP/1.1\r\n" + HOST_HEADER + b"Content-Type: application/json\r\n"
                     + f"Content-Length: {len(body)}\r\n\r\n".encode())
        began = time.monotonic()
        for i in range(16):
            time.sleep(max(0.0, began + i / 16 - time.monotonic()))
            sock.sendall(body[i * 65536:(i + 1) * 65536])
        return Http1Reader(sock).read_response()
    finally:
        sock.close()


PATTERNS = {"h1-head": SLOW_HEAD, "h1-body": SLOW_BODY, "h2-body": SlowH2Body(), "h1-logs": SlowLogReader()}


@pytest.mark.parametrize("pattern_name", PATTERNS)
def test_slow_peers_do_not_hold_the_cap(service, pattern_name):
    pattern = PATTERNS[pattern_name]
    if isinstance(pattern, SlowLogReader):
        fill_log(service, LINE)
    peers = SlowPeers(service, pattern)
    try:
        # Every slow peer has been under way for more than the judgement's span: the cap is held
        # by peers that are all too slow, and those past it wait to get in (and do, as others go).
        time.sleep(2.5)
        peers.check_alive()

        def ping_answer():
            r = request(service, "GET", "/ping")
            return r.status, r.body

        def start_answer():
            r = request(service, "POST", "/start", body=REACHES_LAUNCH, headers={"Content-Type": "application/json"})
            return r.status, r.body

        pinged, ping_took = timed(ping_answer)
        started, start_took = timed(start_answer)
        honest, honest_took = timed(lambda: honest_start(service))
        print(f"{pattern_name}: /ping {ping_took * 1000:.0f} ms, /start {start_took * 1000:.0f} ms, "
              f"1 MiB at 1 MiB/s {honest_took * 1000:.0f} ms; {len(peers.ended)} slow peers gave way")
        assert pinged == (200, PING_ANSWER)
        assert started == (200, LAUNCH_ANSWER)
        assert ping_took <= SERVED_WITHIN
        assert start_took <= SERVED_WITHIN
        assert (honest.status, honest.body) == (200, LAUNCH_ANSWER), honest
        peers.check_alive()
        peers.stop()
        if isinstance(pattern, SlowLogReader):
            # Every one of them got its answer's first bytes: those past the cap got in as others
            # went.
            assert all(received for _, received in peers.open), "a slow log reader past the cap never got in"
            # Closed while its answer was on its way, a slow reader sees the end only once it has
            # taken in what the system still had for it (its send buffer and its own window):
            # the peers that went are the ones under way the longest (the slow ones are alike),
            # the first opened.
            peers.take_in_the_rest(count=SLOW_PEERS - CONNECTION_CAP + 50, bound=5 * MIB)
        print(f"{pattern_name}: {len(peers.ended)} closed by the service, as checked")
        check_how_they_went(pattern, peers.ended)
    finally:
        peers.close()
