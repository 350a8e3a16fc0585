"""Hostile local clients against the memory of the log's answers: however many answers peers hold
without reading, however fast they ask and cancel, the service holds one joined text per version
of the log within a budget, /ping stays quick on an open connection, and what a burst left
behind goes back to the system while idle connections stay open.

The log is full of 64 KiB lines (6.25 MiB joined), the largest it can be. Memory figures are
the Linux target's resident set from /proc, of the build without sanitizers when there is one
(see measured_service).
"""
import multiprocessing
import pathlib
import time

import hpack
import pytest

from conftest import wait_until
from http_client import connect, request
from support import (END_HEADERS, END_STREAM, HEADERS, HOST_HEADER, MIB, RST_STREAM, PingProbe, ResidentSet,
                     cpu_seconds, p95, rss_bytes, small_window_socket)
from test_hub import fill_log, start, stop
from test_limits import PREFACE, frame, read_frames

LINE = 65536
GET_LOGS = b"GET /logs HTTP/1.1\r\n" + HOST_HEADER + b"\r\n"
H2_GET_LOGS = [(":method", "GET"), (":path", "/logs"), (":scheme", "http"), (":authority", "127.0.0.1:47890")]
SETTINGS_INITIAL_WINDOW_SIZE = 4
CANCEL = 8

GROWTH_BOUND = 64 * MIB
PING_P95_BOUND = 0.1


class Watch:
    """Meanwhile: /ping on one connection opened beforehand, every `pace` seconds, timed in a
    process of its own and noted per phase (the phase is whatever `phase` says when the request
    went out); and, on a thread of its own, the peak resident set."""

    def __init__(self, service, pace=0.01):
        self.pace = pace
        self.probe = PingProbe(service)
        self.memory = ResidentSet(service)
        self.measure = self.memory.measured

    @property
    def peak(self):
        return self.memory.peak

    @property
    def phase(self):
        return self.probe.phases[-1][1] if self.probe.phases else "before"

    @phase.setter
    def phase(self, name):
        self.probe.phase(name)

    def start(self):
        self.probe.watch(self.pace)
        self.memory.start()

    def is_alive(self):
        return self.probe.is_alive()

    def finish(self):
        """Ends the watch; fails if a /ping failed; returns the answer times by phase."""
        self.memory.stop()
        try:
            return self.probe.finish()
        finally:
            self.probe.close()


def check_pings(what, times, phases=("during", "after")):
    for phase in phases:
        samples = times.get(phase, [])
        assert len(samples) >= 5, f"{what}: only {len(samples)} pings {phase}"
        print(f"{what}: /ping {phase}: p95 {p95(samples) * 1000:.1f} ms, max {max(samples) * 1000:.1f} ms, "
              f"{len(samples)} pings")
        assert p95(samples) <= PING_P95_BOUND, f"{what}: /ping p95 {p95(samples) * 1000:.0f} ms {phase}"


def settle(watch, phase, seconds):
    """Lets the watch run `seconds` in `phase` (a span to sample, not a synchronisation)."""
    watch.phase = phase
    end = time.monotonic() + seconds
    while time.monotonic() < end and watch.is_alive():
        time.sleep(0.05)


def shut_window_streams(service, streams):
    """An HTTP/2 connection that grants no window and opens `streams` GET /logs streams; returns
    the socket once every stream has its answer's head (the statuses are checked)."""
    sock = connect(service)
    encoder = hpack.Encoder()
    settings = frame(4, 0, 0, SETTINGS_INITIAL_WINDOW_SIZE.to_bytes(2, "big") + (0).to_bytes(4, "big"))
    requests = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, encoder.encode(H2_GET_LOGS))
                        for i in range(streams))
    sock.sendall(PREFACE + settings + requests)
    frames = read_frames(sock, lambda fs: sum(1 for t, _, sid, _ in fs if t == HEADERS and sid) >= streams, 60)
    decoder = hpack.Decoder()
    statuses = [dict(decoder.decode(p))[":status"] for t, _, sid, p in frames if t == HEADERS and sid]
    assert statuses == ["200"] * streams, statuses
    return sock


def stalled_reader(service):
    """An HTTP/1 connection that asks for the log and reads no more than the answer's first bytes."""
    sock = small_window_socket(service, timeout=60)
    sock.sendall(GET_LOGS)
    head = sock.recv(64)
    assert head.startswith(b"HTTP/1.1 200 "), head
    return sock


def test_log_answers_that_peers_do_not_read_share_one_text(measured_service):
    """Two HTTP/2 connections with a shut window and 128 GET /logs streams each, and 64 HTTP/1
    readers that never read: the answers share one text, so the service grows by far less
    than the bound, and /ping stays quick during and after."""
    service = measured_service
    fill_log(service, LINE)
    watch = Watch(service)
    baseline = watch.peak
    watch.start()
    settle(watch, "before", 0.5)
    watch.phase = "during"
    held = []
    try:
        held += [shut_window_streams(service, 128) for _ in range(2)]
        held += [stalled_reader(service) for _ in range(64)]
        settle(watch, "during", 2)
    finally:
        for sock in held:
            sock.close()
    settle(watch, "after", 1)
    if watch.measure:
        print(f"log answers held: the service grew by {(watch.peak - baseline) / MIB:.1f} MiB "
              f"(idle {baseline / MIB:.1f} MiB)")
    times = watch.finish()
    if watch.measure:
        assert watch.peak - baseline <= GROWTH_BOUND, f"the service grew by {(watch.peak - baseline) // MIB} MiB"
    check_pings("log answers held", times)
    stop(service)


def reset_pairs(service, seconds, sent_pairs):
    """HEADERS + RST_STREAM pairs on GET /logs for `seconds`, each pair in a write of its own, on
    a new connection after every 500 pairs (nghttp2 ends a connection after about 1,000 resets:
    a new one costs the attacker nothing) or whenever the server ends one; returns the number of
    pairs sent in `sent_pairs`."""
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with connect(service) as sock:
            encoder = hpack.Encoder()
            sock.sendall(PREFACE + frame(4, 0, 0))
            sock.setblocking(False)
            stream = 1
            try:
                while time.monotonic() < end and stream < 1000:
                    pair = (frame(HEADERS, END_STREAM | END_HEADERS, stream, encoder.encode(H2_GET_LOGS)) +
                            frame(RST_STREAM, 0, stream, CANCEL.to_bytes(4, "big")))
                    sock.settimeout(5)
                    sock.sendall(pair)
                    sock.setblocking(False)
                    sent += 1
                    stream += 2
                    # Whatever the server sent is dropped; reading keeps its writes from stalling.
                    try:
                        if not sock.recv(1 << 16):
                            break  # the server ended the connection
                    except BlockingIOError:
                        pass
            except OSError:
                pass  # the server ended the connection: a new one
    sent_pairs.value = sent


def test_rapid_reset_of_log_requests_keeps_ping_quick(measured_service):
    """Request and RST_STREAM pairs on GET /logs: a version of the log is joined once, not once per
    request, so /ping on an open connection stays quick during the flood and after it."""
    service = measured_service
    fill_log(service, LINE)
    watch = Watch(service)
    watch.start()
    settle(watch, "before", 0.5)
    watch.phase = "during"
    measure_cpu = service.target == "linux"
    cpu_before, wall_before = (cpu_seconds(service) if measure_cpu else 0), time.monotonic()
    # In a process of its own, so that the watch's answer times are the service's, not those of
    # a client thread waiting for the interpreter.
    pairs = multiprocessing.get_context("fork").Value("q", 0)
    attacker = multiprocessing.get_context("fork").Process(target=reset_pairs, args=(service, 3, pairs))
    attacker.start()
    attacker.join(60)
    assert attacker.exitcode == 0
    cpu = (cpu_seconds(service) - cpu_before) / (time.monotonic() - wall_before) if measure_cpu else 0
    settle(watch, "after", 1)
    times = watch.finish()
    print(f"rapid reset: {pairs.value} pairs in 3 s" + (f", the service used {cpu * 100:.0f}% of a core" if measure_cpu else ""))
    check_pings("rapid reset", times)
    assert request(service, "GET", "/logs").body.count(b"\n\n") == 99
    stop(service)


def test_memory_after_a_burst_goes_back_while_a_connection_stays_open(measured_service):
    """A burst of connections that make the service hold memory (log answers not read, heads
    and HTTP/2 start bodies half sent) ends; one connection stays open all along, asking /ping
    once a second. The service's resident set returns near idle without waiting for that
    connection to end."""
    service = measured_service
    if service.target != "linux":
        pytest.skip("a figure of the Linux host's resident set")
    if "libasan" in pathlib.Path(f"/proc/{service.pid}/maps").read_text():
        pytest.skip("ASan's allocator keeps what malloc_trim gives back: this needs the helper of a "
                    "build without sanitizers (HELPER_PLAIN_BUILD_DIR)")
    fill_log(service, LINE)
    watch = Watch(service, pace=1.0)
    baseline = watch.peak
    watch.start()
    burst = []
    try:
        for i in range(512):
            sock = connect(service)
            burst.append(sock)
            if i % 2:
                # Half a head of 15 KiB: held until the rest comes.
                sock.sendall(b"GET /ping HTTP/1.1\r\n" + HOST_HEADER + b"x-filler: " + b"f" * 15000)
            else:
                # An HTTP/2 start whose body of 48,000 bytes never ends: beyond the connection's
                # own 16 KiB, 256 of them spend the service's shared allowance for bodies.
                headers = [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                           (":authority", "127.0.0.1:47890"), ("content-type", "application/json")]
                sock.sendall(PREFACE + frame(4, 0, 0) + frame(HEADERS, END_HEADERS, 1, hpack.Encoder().encode(headers)) +
                             b"".join(frame(0, 0, 1, b" " * 16000) for _ in range(3)))
        burst += [stalled_reader(service) for _ in range(64)]
        # The heads and bodies are in once the service answers a connection opened after them.
        assert request(service, "GET", "/ping").body == b"2024125"
    finally:
        for sock in burst:
            sock.close()
    # Every burst connection has ended once a new connection is answered after their ends... or
    # soon after: the wait below allows for it.
    assert request(service, "GET", "/ping").body == b"2024125"
    near_idle = baseline + 12 * MIB
    started = time.monotonic()
    wait_until(lambda: rss_bytes(service) <= near_idle, 10,
               f"the resident set near idle ({baseline // MIB} MiB + 12 MiB; now {rss_bytes(service) // MIB} MiB, "
               f"peak {watch.peak // MIB} MiB)")
    print(f"burst: idle {baseline / MIB:.1f} MiB, peak {watch.peak / MIB:.1f} MiB, back to "
          f"{rss_bytes(service) / MIB:.1f} MiB within {time.monotonic() - started:.1f} s")
    assert watch.peak - baseline >= 20 * MIB, "the burst did not make the service hold memory"
    watch.finish()  # the connection stayed open and answered all along
    stop(service)
