"""Readers of a log of long lines that nobody locks out: answers whose peers take in their text too
slowly give way when a newer version of the log needs the room, and readers of a busy log wait a
moment for room instead of being refused at once.

The log is full of 65,000-byte lines (6.2 MiB joined); the joined texts alive at once are bounded
by a budget of about two such texts and a third.
"""
import multiprocessing
import socket
import threading
import time

import pytest

from conftest import wait_until
from http_client import connect
from support import HOST_HEADER, MIB, rss_bytes
from test_hostile_memory import GROWTH_BOUND, Watch, shut_window_streams
from test_hub import entries, fill_log, start, stop

LINE = 65000
GET_LOGS = b"GET /logs HTTP/1.1\r\n" + HOST_HEADER + b"\r\n"
FULL_LOG_BYTES = 100 * (LINE + 1) + 99
# The longest a read of the log waits for room before it is refused as busy; it waits behind a
# slow holder of an older text until that one is found slow and gives way.
ROOM_WAIT = 8.0


def read_answer(sock, buffer, cut=None):
    """One HTTP/1.1 answer: (status, body bytes); None when the server closed the connection (where
    it was cut goes to `cut`, a list, when one is given)."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096 - len(head) if len(head) < 4096 else 1)
        if not chunk:
            if cut is not None:
                cut.append(f"closed after {len(head)} bytes of the head")
            return None
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = next(int(line.split(b":", 1)[1]) for line in lines[1:] if line.lower().startswith(b"content-length:"))
    view = memoryview(buffer)
    view[:len(rest)] = rest
    got = len(rest)
    waited = 0.0  # the longest a read took: the peer's own pauses show here too
    while got < length:
        before = time.monotonic()
        n = sock.recv_into(view[got:length])
        waited = max(waited, time.monotonic() - before)
        if n == 0:
            if cut is not None:
                cut.append(f"closed after {got} of {length} bytes of a {status} (a read took {waited:.2f} s at most)")
            return None
        got += n
    return status, bytes(view[:length])


def marked_line(marker):
    """A child script that writes one line of LINE bytes starting with `marker`. The child pads the
    rest itself: a Windows command line holds at most 32,767 characters, less than a line."""
    return f"err:{marker};lines:1:{LINE - len(marker)}"


class TrickleReader(threading.Thread):
    """A peer that asks for the log with a small receive window and then takes in one byte a
    second."""

    def __init__(self, service):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting
        self.sock.settimeout(60)
        self.sock.connect((service.host, service.port))
        self.sock.sendall(GET_LOGS)
        self.received = self.sock.recv(64)
        assert self.received.startswith(b"HTTP/1.1 200 "), self.received
        self.stopping = threading.Event()

    def run(self):
        try:
            while not self.stopping.wait(1.0):
                byte = self.sock.recv(1)
                if not byte:
                    break
                self.received += byte
        except OSError:
            pass

    def cut_short(self):
        """Stops trickling and takes in the rest at once: whether the service closed the connection
        before the whole answer (it gave way)."""
        self.stopping.set()
        self.join(10)
        self.sock.settimeout(5)
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    break
                self.received += chunk
                head, _, body = self.received.partition(b"\r\n\r\n")
                if len(body) >= FULL_LOG_BYTES:
                    return False  # the whole answer
        except OSError:
            pass
        return True

    def close(self):
        self.stopping.set()
        self.sock.close()


class ShutWindowReader:
    """An HTTP/2 peer that asks for the log on a stream whose window it keeps shut: it takes in
    nothing of the answer but its head."""

    def __init__(self, service):
        self.sock = shut_window_streams(service, 1)

    def start(self):
        pass

    def cut_short(self):
        """Whether the service closed the connection (it gave way)."""
        self.sock.settimeout(5)
        try:
            while self.sock.recv(1 << 16):
                pass
        except socket.timeout:
            return False
        except OSError:
            pass
        return True

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("first_peer", [TrickleReader, ShutWindowReader], ids=["http1", "http2"])
def test_slow_readers_of_older_versions_give_way_to_a_reader_of_the_newest(service, first_peer):
    """Two peers take in the log at a byte a second (or, over HTTP/2, not at all), each of another
    version (a child wrote in between): together they hold most of the budget. A reader of the next
    version is answered 200 with it within the wait for room, every try, and a slow peer's
    connection closes before its whole answer."""
    fill_log(service, LINE)
    slow = [first_peer(service)]
    assert start(service, marked_line("second-")) == (200, "")
    wait_until(lambda: entries(service)[-1].startswith("second-"), 30, "the second version")
    slow.append(TrickleReader(service))
    for reader in slow:
        reader.start()
    try:
        assert start(service, marked_line("third-")) == (200, "")
        # Until the line is in, the answers are of the second version; then of the third. Every
        # answer is the whole log, within the wait for room.
        buffer = bytearray(FULL_LOG_BYTES)
        deadline = time.monotonic() + 30
        with connect(service) as sock:
            while True:
                asked = time.monotonic()
                sock.sendall(GET_LOGS)
                answer = read_answer(sock, buffer)
                took = time.monotonic() - asked
                assert answer is not None, "the normal reader's connection closed"
                status, body = answer
                print(f"normal reader: {status} after {took * 1000:.0f} ms")
                assert status == 200, body[:100]
                assert took <= ROOM_WAIT, f"answered after {took:.2f} s"
                assert len(body) == FULL_LOG_BYTES
                if b"\n\nthird-" in body:
                    break
                assert time.monotonic() < deadline, "the third version never showed"
        # A slow peer gave way (one of them at least: one text freed makes room for the next).
        cut = [reader.cut_short() for reader in slow]
        print(f"slow readers cut short: {cut}")
        assert any(cut), "no slow reader gave way"
    finally:
        for reader in slow:
            reader.close()
    stop(service)


class SteadyReader(threading.Thread):
    """A peer that asks for the log and takes its answer in at `rate` bytes a second, through a small
    receive buffer so that the systems hold little of the answer ahead of it."""

    def __init__(self, service, rate):
        super().__init__(daemon=True)
        self.rate = rate
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)  # before connecting
        self.sock.settimeout(60)
        self.sock.connect((service.host, service.port))
        self.answered = threading.Event()  # its head came: it holds its text
        self.answer = None  # (status, body) once whole
        self.error = None
        self.took = None

    def run(self):
        try:
            self.sock.sendall(GET_LOGS)
            started = time.monotonic()
            received = bytearray()
            length = None
            while length is None or len(received) < length:
                # The pace: no more taken in than `rate` allows since the start.
                pause = started + len(received) / self.rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                chunk = self.sock.recv(16384)
                if not chunk:
                    break
                received += chunk
                if length is None and b"\r\n\r\n" in received:
                    head, _, rest = bytes(received).partition(b"\r\n\r\n")
                    lines = head.split(b"\r\n")
                    status = int(lines[0].split()[1])
                    length = next(int(line.split(b":", 1)[1]) for line in lines[1:]
                                  if line.lower().startswith(b"content-length:"))
                    received = bytearray(rest)
                    self.answered.set()
            self.took = time.monotonic() - started
            if length is not None and len(received) >= length:
                self.answer = (status, bytes(received))
        except OSError as error:
            self.error = error
        finally:
            self.answered.set()

    def close(self):
        self.sock.close()


def test_a_steady_reader_keeps_its_answer_while_a_stalled_one_gives_way(service):
    """With a full log, a peer that takes in /logs at 200 KB/s (about 32 s for its 6.2 MiB, longer
    than the write deadline) gets the whole answer: its progress is seen as it goes. Meanwhile a
    stalled peer holding an older version gives way to a reader of a newer one, which is answered
    the whole log within the wait for room."""
    fill_log(service, LINE)
    stalled = TrickleReader(service)
    assert start(service, marked_line("second-")) == (200, "")
    wait_until(lambda: entries(service)[-1].startswith("second-"), 30, "the second version")
    steady = SteadyReader(service, 200_000)
    stalled.start()
    steady.start()
    try:
        assert steady.answered.wait(10) and steady.error is None, steady.error
        assert start(service, marked_line("third-")) == (200, "")
        buffer = bytearray(FULL_LOG_BYTES)
        deadline = time.monotonic() + 30
        with connect(service) as sock:
            while True:
                asked = time.monotonic()
                sock.sendall(GET_LOGS)
                answer = read_answer(sock, buffer)
                took = time.monotonic() - asked
                assert answer is not None, "the normal reader's connection closed"
                status, body = answer
                assert status == 200, body[:100]
                assert took <= ROOM_WAIT, f"answered after {took:.2f} s"
                assert len(body) == FULL_LOG_BYTES
                if b"\n\nthird-" in body:
                    break
                assert time.monotonic() < deadline, "the third version never showed"
        assert stalled.cut_short(), "the stalled reader did not give way"
        steady.join(120)
        print(f"steady reader: {'whole' if steady.answer else 'cut'} after {steady.took:.1f} s")
        assert steady.error is None, steady.error
        assert steady.answer is not None, "the steady reader's answer was cut"
        status, body = steady.answer
        assert status == 200
        assert len(body) == FULL_LOG_BYTES
        assert b"\n\nsecond-" in body and b"third-" not in body, "not the version it asked for"
    finally:
        stalled.close()
        steady.close()
    stop(service)


def poll_logs(service, clients, seconds, results):
    """`clients` keep-alive connections, each asking for the log again as soon as it has its answer,
    for `seconds`; puts (whole logs, refusals, closed connections, wrong answers, how the first
    few closed ones were cut) in `results`."""
    counts = {"whole": 0, "busy": 0, "closed": 0, "wrong": [], "cuts": []}
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        buffer = bytearray(FULL_LOG_BYTES + 65536)
        sock = None
        while time.monotonic() < end:
            if sock is None:
                sock = connect(service)
            cut = []
            asked = time.monotonic()
            try:
                sock.sendall(GET_LOGS)
                answer = read_answer(sock, buffer, cut)
            except OSError as error:
                cut.append(repr(error))
                answer = None
            if answer is None:
                cut.append(f"{time.monotonic() - asked:.2f} s after asking")
                sock.close()
                sock = None
                key = "closed"
            elif answer[0] == 503 and answer[1] == b"The service is busy; try again":
                key = "busy"
            elif (answer[0] == 200 and len(answer[1]) == FULL_LOG_BYTES and answer[1].count(b"\n\n") == 99
                  and answer[1].endswith(b"\n")):
                key = "whole"
            else:
                key = "wrong"
            with lock:
                if key == "wrong":
                    counts[key].append((answer[0], len(answer[1]), answer[1][:80]))
                else:
                    if key == "closed":
                        counts["cuts"].append(", ".join(cut))
                    counts[key] += 1
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
    results.put((counts["whole"], counts["busy"], counts["closed"], counts["wrong"][:5], counts["cuts"][:5]))


@pytest.mark.parametrize("processes,per_process", [(8, 8), (1, 64)], ids=["8 processes", "one process"])
def test_pollers_of_a_busy_log_get_the_log(measured_service, processes, per_process):
    """A child writes 65,000-byte lines as fast as it can while 64 keep-alive clients read the log
    in a loop: nearly every answer is the whole log, each version's text shared by the readers
    waiting when it was joined, and the service stays within its memory bound. The clients run in
    8 processes of 8, or all 64 in one process, whose threads take turns under the interpreter's
    lock: the pauses that makes in each client's reading are no slowness, and cut no answer."""
    service = measured_service
    fill_log(service, LINE)
    watch = Watch(service)
    baseline = watch.peak
    watch.start()
    watch.phase = "during"
    try:
        assert start(service, f"lines:100000000:{LINE}") == (200, "")
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        workers = [context.Process(target=poll_logs, args=(service, per_process, 10, results))
                   for _ in range(processes)]
        for w in workers:
            w.start()
        outcomes = [results.get(timeout=300) for _ in workers]
        for w in workers:
            w.join(60)
    finally:
        stop(service)
    watch.phase = "after"
    time.sleep(0.5)  # a span for the watch to sample after the flood
    times = watch.finish()
    whole = sum(o[0] for o in outcomes)
    busy = sum(o[1] for o in outcomes)
    closed = sum(o[2] for o in outcomes)
    wrong = [w for o in outcomes for w in o[3]]
    cuts = [c for o in outcomes for c in o[4]]
    total = whole + busy + closed + len(wrong)
    growth = (watch.peak - baseline) / MIB if watch.measure else 0
    print(f"busy log: {whole} whole logs, {busy} refused, {closed} closed, {len(wrong)} wrong of {total}; "
          f"the service grew by {growth:.1f} MiB; cut: {cuts}")
    assert not wrong, wrong
    assert not closed, f"{closed} of {total} answers were cut: {cuts}"
    assert total >= 64, "the clients hardly got answers"
    assert whole >= 0.9 * total, f"only {whole} of {total} answers were the log"
    if watch.measure:
        assert watch.peak - baseline <= GROWTH_BOUND, f"the service grew by {growth:.0f} MiB"
    # The flood and the readers take both processors: /ping is only shown to be answered.
    for phase in ("during", "after"):
        samples = times.get(phase, [])
        if samples:
            print(f"busy log: /ping {phase}: max {max(samples) * 1000:.0f} ms, {len(samples)} pings")
