"""Hostile HTTP/2 peers: start bodies that never end, HPACK bombs, and fatal errors. What such a
peer sends must not grow the service without bound nor take its processor from other clients, and
a connection ended for an error says why before it closes."""
import threading
import time

import hpack
import pytest

from http_client import H2Client, connect
from support import (ACK, BUSY, CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEAD_TOO_LARGE, HEADERS, MIB, PING,
                     RST_STREAM, SETTINGS, WINDOW_UPDATE, PingProbe, ResidentSet, cpu_seconds, p95)
from test_limits import PREFACE, frame

WINDOW = 2 * 2 * (MIB + 16 * 1024)  # the connection window the server announces: twice what it may hold
START_HEADERS = [(":method", "POST"), (":path", "/start"), (":scheme", "http"), (":authority", "127.0.0.1:47890"),
                 ("content-type", "application/json")]


class Peer:
    """A raw HTTP/2 client that keeps to the server's flow control and records what it is sent."""

    def __init__(self, service):
        self.sock = connect(service)
        self.buffer = b""
        self.decoder = hpack.Decoder()
        self.decoder.max_allowed_table_size = 65536
        self.window = 65535  # what the connection may still send
        self.granted = 65535  # all the server has granted on the connection
        self.initial = 65535
        self.stream_windows = {}
        self.sent = {}  # body bytes sent per stream
        self.statuses, self.bodies, self.resets = {}, {}, {}
        self.goaway = None
        self.pongs = 0
        self.closed = False
        self.settings_seen = False
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        self.pump(lambda: self.settings_seen)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, until, timeout=30):
        deadline = time.monotonic() + timeout
        while not until():
            assert not self.closed, "the server closed the connection"
            assert time.monotonic() < deadline, "timed out waiting for the server"
            self.sock.settimeout(deadline - time.monotonic())
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                continue
            self.buffer += chunk
            while len(self.buffer) >= 9 and len(self.buffer) >= 9 + int.from_bytes(self.buffer[:3], "big"):
                length = int.from_bytes(self.buffer[:3], "big")
                kind, flags = self.buffer[3], self.buffer[4]
                sid = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                payload, self.buffer = self.buffer[9:9 + length], self.buffer[9 + length:]
                self._handle(kind, flags, sid, payload)

    def _handle(self, kind, flags, sid, payload):
        if kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload), 6):
                if int.from_bytes(payload[at:at + 2], "big") == 4:
                    self.initial = int.from_bytes(payload[at + 2:at + 6], "big")
            self.sock.sendall(frame(SETTINGS, ACK, 0))
            self.settings_seen = True
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if sid == 0:
                self.window += increment
                self.granted += increment
            else:
                self.stream_windows[sid] = self.stream_windows.get(sid, self.initial) + increment
        elif kind == HEADERS:
            fields = dict(self.decoder.decode(payload))
            if fields[":status"] != "100":
                self.statuses[sid] = int(fields[":status"])
        elif kind == DATA:
            self.bodies[sid] = self.bodies.get(sid, b"") + payload
        elif kind == RST_STREAM:
            self.resets[sid] = int.from_bytes(payload, "big")
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], "big")
        elif kind == PING and flags & ACK:
            self.pongs += 1

    def sync(self):
        """A PING's round trip: what the server sent in answer to anything before it has arrived."""
        expected = self.pongs + 1
        self.send(frame(PING, 0, 0, b"\0" * 8))
        self.pump(lambda: self.pongs >= expected)

    def flood(self, ids, per_stream=MIB, chunk=16384, total=None):
        """Sends body bytes round the streams while the windows allow, without ending any; stops
        when nothing more may be sent, or `total` bytes are. A connection window found empty while
        a stream could still send is waited for (at most 10 s): the server may have its update on
        the way behind the answer to the last PING. Returns the bytes sent."""
        sent = {sid: 0 for sid in ids}

        def could_send(sid):
            return (sid not in self.resets and sid not in self.statuses and sent[sid] < per_stream
                    and self.stream_windows.setdefault(sid, self.initial) > 0
                    and (total is None or sum(sent.values()) < total))

        while True:
            if self.window <= 0 and any(could_send(sid) for sid in ids):
                self.pump(lambda: self.window > 0, timeout=10)
            out = []
            for sid in ids:
                if sid in self.resets or sid in self.statuses:
                    continue
                window = self.stream_windows.setdefault(sid, self.initial)
                n = min(chunk, self.window, window, per_stream - sent[sid])
                if total is not None:
                    n = min(n, total - sum(sent.values()))
                if n <= 0:
                    continue
                out.append(frame(DATA, 0, sid, b" " * n))
                self.window -= n
                self.stream_windows[sid] -= n
                sent[sid] += n
                self.sent[sid] = self.sent.get(sid, 0) + n
            if not out:
                return sum(sent.values())
            self.send(b"".join(out))
            self.sync()


def open_start_streams(peer, count):
    encoder = hpack.Encoder()
    ids = [1 + 2 * i for i in range(count)]
    peer.send(b"".join(frame(HEADERS, END_HEADERS, sid, encoder.encode(START_HEADERS)) for sid in ids))
    return ids


def test_start_bodies_that_never_end_are_held_within_what_the_connection_may_hold(service):
    peer = Peer(service)
    try:
        ids = open_start_streams(peer, 128)
        # More than a whole connection window, so that its reopening shows; not so much that the
        # streams run out first: bodies refused one by one take their streams with them, and how
        # many bytes the 128 streams take before the last is refused depends on the order the
        # refusals come in (in one run all were refused 80 KiB short of twice the window).
        total = WINDOW + WINDOW // 2
        sent = peer.flood(ids, total=total)
        peer.sync()
        # Nothing was handed on. The connection held bodies up to its bound; each body that found
        # no room past it was refused as busy (a client may try again), reset, and its bytes went
        # back to the window, so the peer could go on sending all along.
        refused = set(peer.statuses)
        assert refused and set(peer.statuses.values()) == {503}
        assert all(peer.bodies[sid] == BUSY for sid in refused)
        assert refused <= set(peer.resets)
        assert sent == total
        with H2Client(service) as other:
            assert other.request("GET", "/ping").body == b"2024125"
        # The other bodies end now (spaces only: the route refuses them), and as they are handed
        # on their bytes go back: the peer's window is never left short by more than nghttp2
        # holds back between two of its updates (under half the window).
        waiting = [sid for sid in ids if sid not in refused]
        peer.send(b"".join(frame(DATA, END_STREAM, sid) for sid in waiting))
        peer.pump(lambda: all(sid in peer.statuses and sid in peer.bodies for sid in waiting))
        assert {peer.statuses[sid] for sid in waiting} == {400}
        peer.sync()
        assert peer.window > WINDOW // 2, f"the peer may send {peer.window} bytes"
    finally:
        peer.close()


def start_round(peer, sid, body, headers=START_HEADERS):
    """Sends a start with `body` on stream `sid` as the windows allow, ending it, and waits for the
    answer."""
    encoder = hpack.Encoder()
    peer.send(frame(HEADERS, END_HEADERS, sid, encoder.encode(headers)))
    sent = 0
    while sent < len(body) and sid not in peer.statuses:
        window = peer.stream_windows.setdefault(sid, peer.initial)
        n = min(16384, peer.window, window, len(body) - sent)
        if n <= 0:
            peer.sync()
            continue
        last = sent + n == len(body)
        peer.send(frame(DATA, END_STREAM if last else 0, sid, body[sent:sent + n]))
        peer.window -= n
        peer.stream_windows[sid] -= n
        sent += n
    peer.pump(lambda: sid in peer.statuses and (sid in peer.bodies or sid in peer.resets))
    return sent


def start_body(size):
    body = b'{"path":"","arg":""}'
    return body + b" " * (size - len(body))


def test_refusals_with_data_in_flight_leave_the_window_whole(service):
    """A client that keeps its connection and sends DATA before it sees a refusal: the DATA the
    service drops after each refusal goes back to the window, round after round, so that a valid
    start on the same connection is served at once."""
    peer = Peer(service)
    text_plain = [(n, "text/plain" if n == "content-type" else v) for n, v in START_HEADERS]
    try:
        sid = 1
        for _ in range(6):
            peer.send(frame(HEADERS, END_HEADERS, sid, hpack.Encoder().encode(text_plain)))
            peer.flood([sid], per_stream=512 * 1024)
            peer.pump(lambda: sid in peer.statuses)
            assert peer.statuses[sid] == 415
            sid += 2
        peer.sync()
        assert peer.window > WINDOW // 2, f"the peer may send {peer.window} bytes"
        started = time.monotonic()
        start_round(peer, sid, start_body(1_000_000))
        took = time.monotonic() - started
        assert peer.statuses[sid] == 200, peer.bodies.get(sid)
        assert took < 1, f"the start took {took:.1f} s"
        peer.sync()
        assert peer.window > WINDOW // 2, f"the peer may send {peer.window} bytes"
    finally:
        peer.close()


def test_two_starts_of_a_million_bytes_at_once_are_both_served(service):
    peer = Peer(service)
    try:
        ids = open_start_streams(peer, 2)
        body = start_body(1_000_000)
        sent = {sid: 0 for sid in ids}
        # Interleaved frame by frame, as a client uploading both at once sends them.
        while any(sent[sid] < len(body) for sid in ids):
            out = []
            for sid in ids:
                window = peer.stream_windows.setdefault(sid, peer.initial)
                n = min(16384, peer.window, window, len(body) - sent[sid])
                if n <= 0:
                    continue
                last = sent[sid] + n == len(body)
                out.append(frame(DATA, END_STREAM if last else 0, sid, body[sent[sid]:sent[sid] + n]))
                peer.window -= n
                peer.stream_windows[sid] -= n
                sent[sid] += n
            if out:
                peer.send(b"".join(out))
            peer.sync()
        peer.pump(lambda: all(sid in peer.statuses for sid in ids))
        assert [peer.statuses[sid] for sid in ids] == [200, 200], [peer.bodies.get(sid) for sid in ids]
    finally:
        peer.close()


def test_start_bodies_on_many_connections_keep_the_service_within_its_memory_bound(measured_service):
    service = measured_service
    memory = ResidentSet(service)
    peers = []
    try:
        for _ in range(128):
            peer = Peer(service)
            peers.append(peer)
            peer.flood(open_start_streams(peer, 16))
            memory.sample()
        if memory.measured:
            assert memory.grown <= 64 * MIB, f"the service grew by {memory.grown // MIB} MiB"
        statuses = [s for p in peers for s in p.statuses.values()]
        # No body passed the largest size; what found no room, on its connection or in what all
        # connections together may hold, was refused as busy and its stream reset.
        assert set(statuses) == {503}
        assert all(p.bodies[sid] == BUSY for p in peers for sid, status in p.statuses.items() if status == 503)
        with H2Client(service) as other:
            assert other.request("GET", "/ping").body == b"2024125"
    finally:
        for peer in peers:
            peer.close()


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def literal(name_index, value):
    """A field with a name from the static table, not indexed."""
    return hpack_int(name_index, 4) + hpack_int(len(value), 7) + value


BOMB_ENTRY = hpack_int(0, 6, 0x40) + hpack_int(3, 7) + b"x-b" + hpack_int(4000, 7) + b"a" * 4000
# HEADERS and 7 CONTINUATION frames: one fewer than the 8 nghttp2 accepts after a HEADERS frame,
# because nghttp2 1.52 counts a CONTINUATION twice when its frame header arrives split over two
# reads (as on a busy machine), and a block at the exact limit then ends the connection
# (ENHANCE_YOUR_CALM).
BLOCK_BYTES = 8 * 16384


def bomb(stream_id, first):
    """A /ping whose head repeats one 4 KiB table entry across 128 KiB: over 500 MB decoded."""
    block = b"\x82\x86" + literal(4, b"/ping") + literal(1, b"127.0.0.1:47890")  # GET, http
    if first:
        block += BOMB_ENTRY  # enters the table as index 62
    block += b"\xbe" * (BLOCK_BYTES - len(block))
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)]
    frames = [frame(HEADERS, END_STREAM, stream_id, pieces[0])]
    frames += [frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, stream_id, p)
               for i, p in enumerate(pieces[1:], 1)]
    return b"".join(frames)


def bomb_and_wait(peer, stream_id, first):
    peer.send(bomb(stream_id, first))
    peer.pump(lambda: stream_id in peer.resets or (stream_id in peer.statuses and stream_id in peer.bodies))


def test_an_hpack_bomb_is_refused_431_at_little_cost(service):
    peer = Peer(service)
    count = 10
    try:
        bomb_and_wait(peer, 1, True)
        before = cpu_seconds(service) if service.target == "linux" else 0
        for i in range(1, count + 1):
            bomb_and_wait(peer, 1 + 2 * i, False)
        if service.target == "linux":
            spent = (cpu_seconds(service) - before) / count
            assert spent < 0.02, f"{spent * 1000:.0f} ms of processor time per bomb"
        for i in range(count + 1):
            assert (peer.statuses.get(1 + 2 * i), peer.bodies.get(1 + 2 * i)) == (431, HEAD_TOO_LARGE)
        # The connection goes on, its header table intact: a small head using the bomb's entry.
        peer.send(frame(HEADERS, END_STREAM | END_HEADERS, 101,
                        b"\x82\x86" + literal(4, b"/ping") + literal(1, b"127.0.0.1:47890") + b"\xbe"))
        peer.pump(lambda: 101 in peer.bodies)
        assert (peer.statuses[101], peer.bodies[101]) == (200, b"2024125")
    finally:
        peer.close()


def test_ping_answers_at_once_beside_three_bombing_clients(service):
    stop = threading.Event()
    bombs = [0, 0, 0]
    failures = []

    def bomber(index):
        try:
            peer = Peer(service)
            try:
                stream_id, first = 1, True
                while not stop.is_set() and stream_id < 2000:
                    bomb_and_wait(peer, stream_id, first)
                    if peer.statuses.get(stream_id) != 431:
                        failures.append((stream_id, peer.statuses.get(stream_id)))
                    bombs[index] += 1
                    stream_id, first = stream_id + 2, False
            finally:
                peer.close()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=bomber, args=(i,), daemon=True) for i in range(3)]
    # /ping over HTTP/2, timed in a process of its own: the bombers' threads here take none of
    # its time.
    probe = PingProbe(service, "h2")
    try:
        probe.ping()
        for thread in threads:
            thread.start()
        try:
            while min(bombs) < 1 and not failures:  # every bomber at work
                time.sleep(0.01)
            latencies = probe.times(100, pace=0.01)
        finally:
            stop.set()
            for thread in threads:
                thread.join(60)
    finally:
        probe.close()
    assert p95(latencies) <= 0.1, f"/ping p95 {p95(latencies) * 1000:.0f} ms during {sum(bombs)} bombs"
    assert not failures, failures


@pytest.mark.parametrize("name,fatal,code", [
    # nghttp2 stops reading at a 10th frame of one header block, without a GOAWAY of its own.
    ("too many continuations",
     frame(HEADERS, 0, 1, b"\x82\x86") + b"".join(frame(CONTINUATION, 0, 1, b"\x84") for _ in range(9)), 0xb),
    # A protocol error nghttp2 answers itself; the peer goes on sending after it.
    ("data on stream 0", frame(DATA, 0, 0, b"x"), 0x1),
])
def test_a_fatal_error_sends_goaway_before_the_close(service, name, fatal, code):
    peer = Peer(service)
    try:
        peer.send(fatal + frame(PING, 0, 0, b"\0" * 8) * 2000)
        started = time.monotonic()
        peer.pump(lambda: peer.closed, timeout=30)
        assert peer.goaway == code, f"{name}: GOAWAY {peer.goaway}"
        assert time.monotonic() - started < 10, f"{name}: closed after {time.monotonic() - started:.1f} s"
    finally:
        peer.close()


def test_an_idle_connection_that_times_out_gets_goaway_before_the_close(service):
    """A connection without streams for the idle time (30 s) is told so: GOAWAY (NO_ERROR), then
    the end of the stream; a request sent after the GOAWAY meets the close, never a reset."""
    peer = Peer(service)
    try:
        started = time.monotonic()
        peer.pump(lambda: peer.goaway is not None, timeout=45)
        after = time.monotonic() - started
        assert peer.goaway == 0, f"GOAWAY {peer.goaway}"
        assert 25 <= after <= 40, f"GOAWAY after {after:.1f} s"
        assert not peer.closed, "closed before the GOAWAY had been read"
        # A request the client sent before it read the GOAWAY: drained, not answered by a reset.
        peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack.Encoder().encode(
            [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1:47890")])))
        peer.sock.settimeout(10)
        rest = peer.buffer
        while chunk := peer.sock.recv(65536):  # a reset raises ConnectionResetError
            rest += chunk
        answered = []
        while len(rest) >= 9:
            answered.append(int.from_bytes(rest[5:9], "big") & 0x7FFFFFFF)
            rest = rest[9 + int.from_bytes(rest[:3], "big"):]
        assert 1 not in answered, "a stream opened after the GOAWAY was processed"
    finally:
        peer.close()


def withdrawn_starts(service, rounds, memory):
    """`rounds` starts of a 1 MiB body, each reset by the peer right after its last DATA frame, in
    the same write: on one connection, and on a new one whenever the server ends it (nghttp2 ends
    a connection that resets too many streams at once). Returns the connections used."""
    encoder = None
    body = b'{"path":"","arg":"' + b"w" * (MIB - 64) + b'"}'
    body += b" " * (MIB - len(body))
    peer, sid, connections = None, 1, 0
    for _ in range(rounds):
        if peer is None or peer.closed or peer.goaway is not None:
            if peer is not None:
                peer.close()
            peer, sid, connections = Peer(service), 1, connections + 1
            encoder = hpack.Encoder()
        out = [frame(HEADERS, END_HEADERS, sid, encoder.encode(START_HEADERS))]
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            while peer.window < len(piece) and not peer.closed:
                # What the server gives back comes once it has what went before.
                try:
                    peer.send(b"".join(out))
                    out = []
                    peer.sync()
                except (AssertionError, OSError):
                    peer.closed = True
            if peer.closed:
                break
            out.append(frame(DATA, END_STREAM if at + 16384 >= len(body) else 0, sid, piece))
            peer.window -= len(piece)
        out.append(frame(RST_STREAM, 0, sid, (8).to_bytes(4, "big")))  # CANCEL
        try:
            peer.send(b"".join(out))
        except OSError:
            peer.closed = True
        sid += 2
        memory.sample()
    peer.close()
    return connections


def test_starts_withdrawn_after_their_body_hold_nothing(measured_service):
    """A peer that sends 1 MiB starts and resets each right after its body, 2,000 times: a start
    whose stream is gone before a thread of the pool takes it is dropped with its parameters, so
    the service does not grow with the starts its peer withdrew, and it still answers."""
    service = measured_service
    memory = ResidentSet(service)
    # Memory is measured on Linux only; under Wine fewer rounds show that the service still answers.
    rounds = 2000 if memory.measured else 500
    memory.start()
    started = time.monotonic()
    try:
        connections = withdrawn_starts(service, rounds, memory)
    finally:
        memory.stop()
    print(f"withdrawn starts: {rounds} on {connections} connection(s) in {time.monotonic() - started:.1f} s")
    memory.check("withdrawn starts", 64 * MIB)
    with H2Client(service) as other:
        assert other.request("GET", "/ping").body == b"2024125"
