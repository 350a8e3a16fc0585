"""What the end-to-end suites share beyond their HTTP clients: the service's fixed texts and sizes,
the /ping probe that runs in a process of its own, samplers of the service's resident set,
processor time and threads (the linux target's /proc), and the small-window reader.

Run as a program, this file is the probe's own process (see PingProbe).
"""
import math
import os
import pathlib
import select
import socket
import subprocess
import sys
import threading
import time

MIB = 1024 * 1024
HOST_HEADER = b"Host: 127.0.0.1:47890\r\n"
PING_REQUEST = b"GET /ping HTTP/1.1\r\n" + HOST_HEADER + b"\r\n"
PING_ANSWER = b"2024125"
BUSY = b"The service is busy; try again"
HEAD_TOO_LARGE = b"The request's head is too large"

# HTTP/2 frame types and flags, for the suites that write frames themselves.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 1, 1, 4


def p95(samples):
    """The 95th percentile of `samples` (nearest rank: 95 % of them are at most this)."""
    ordered = sorted(samples)
    return ordered[math.ceil(0.95 * len(ordered)) - 1]


def small_window_socket(service, timeout=None):
    """A connection to the service whose receive buffer is set small before it connects, so that
    the window it announces is small: a peer that does not read holds the service's answers up
    after a few KiB."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(timeout)
    sock.connect((service.host, service.port))
    return sock


# --- Samplers of the service's process (the linux target only) ---------------------------------

def _status_field(service, name):
    with open(f"/proc/{service.pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {name} in /proc/{service.pid}/status")


def rss_bytes(service):
    """The service's resident set."""
    return _status_field(service, "VmRSS") * 1024


def thread_count(service):
    """The service's threads."""
    return _status_field(service, "Threads")


def cpu_seconds(service):
    """The processor time (user and system) the service has used so far."""
    with open(f"/proc/{service.pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ResidentSet:
    """The service's resident set over a test: the idle figure when made, and the peak of the
    samples taken since, by `sample()` or by a thread of its own between `start()` and `stop()`.
    Only the linux target is measured (`measured`); elsewhere every figure stays 0."""

    def __init__(self, service):
        self.service = service
        self.measured = service.target == "linux"
        self.idle = rss_bytes(service) if self.measured else 0
        self.peak = self.idle
        self._stopping = threading.Event()
        self._thread = None

    @property
    def grown(self):
        """How far the peak is above idle."""
        return self.peak - self.idle

    def sample(self):
        if self.measured:
            self.peak = max(self.peak, rss_bytes(self.service))

    def check(self, what, bound):
        """Takes a last sample and fails when the peak grew by more than `bound` over idle."""
        self.sample()
        if self.measured:
            print(f"{what}: the service grew by {self.grown / MIB:.1f} MiB over idle")
            assert self.grown <= bound, f"{what}: the service grew by {self.grown // MIB} MiB"

    def start(self, every=0.02):
        if self.measured:
            self._thread = threading.Thread(target=self._run, args=(every,), daemon=True)
            self._thread.start()

    def _run(self, every):
        while not self._stopping.wait(every):
            self.sample()

    def stop(self):
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(60)
            self._thread = None


# --- The /ping probe -----------------------------------------------------------------------------

class PingProbe:
    """/ping on one connection opened beforehand (HTTP/1.1, or HTTP/2 by prior knowledge), timed
    request by request in a process of its own: what the test's own clients do meanwhile (an
    attack, a flood) takes none of the probe's time, so the figures are the service's.

    `times(count, pace)` pings `count` times, `pace` seconds apart; `watch(pace)` pings at that
    pace until `finish()`, which returns the answer times by phase: the phase a ping belongs to
    is the one `phase(name)` last named before it went out ("before" at first)."""

    def __init__(self, service, protocol="http/1.1"):
        assert protocol in ("http/1.1", "h2")
        self.process = subprocess.Popen(
            [sys.executable, __file__, service.host, str(service.port), protocol], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, cwd=pathlib.Path(__file__).parent)
        assert self._read() == "open", "the probe did not connect"
        self.phases = None

    def _send(self, line):
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the probe has ended: _read() says why

    def _read(self):
        line = self.process.stdout.readline()
        assert line, f"the probe ended ({self.process.poll()})"
        assert not line.startswith("failed "), f"/ping on the probe's connection {line.strip()}"
        return line.strip()

    def times(self, count, pace=0.0):
        """The answer times of the next `count` pings, in seconds."""
        self._send(f"times {count} {pace}")
        return [float(t) for t in self._read().split()]

    def ping(self):
        self.times(1)

    def p95(self, count, pace=0.0):
        """The 95th percentile of the next `count` pings, in seconds."""
        return p95(self.times(count, pace))

    def watch(self, pace):
        self.phases = [(time.monotonic(), "before")]
        self._send(f"watch {pace}")
        assert self._read() == "watching"

    def phase(self, name):
        self.phases.append((time.monotonic(), name))

    def is_alive(self):
        return self.process.poll() is None

    def finish(self):
        """Ends a watch; returns {phase: [answer times]}."""
        self._send("finish")
        by_phase = {}
        for pair in self._read().split():
            # Both processes read the same monotonic clock.
            sent, took = map(float, pair.split(":"))
            phase = [name for began, name in self.phases if began <= sent][-1]
            by_phase.setdefault(phase, []).append(took)
        return by_phase

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def _probe_main(host, port, protocol):
    from http_client import H2Client, Http1Reader  # the probe's process runs from this folder

    if protocol == "h2":
        class Target:
            pass
        target = Target()
        target.host, target.port = host, port
        client = H2Client(target)

        def ping():
            return client.request("GET", "/ping").body
    else:
        def connect():
            sock = socket.create_connection((host, port), timeout=30)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock, Http1Reader(sock)

        connection = list(connect())

        def ping():
            sock, reader = connection
            try:
                sock.sendall(PING_REQUEST)
                response = reader.read_response()
            except (EOFError, ConnectionError):
                # Closed between requests with nothing of an answer sent (an idle connection gives
                # way at the connection cap): as HTTP clients do, the request goes again on a new
                # connection, and its time counts from the first try.
                assert not reader.buffer, "the connection closed in the middle of an answer"
                sock.close()
                connection[:] = connect()
                sock, reader = connection
                sock.sendall(PING_REQUEST)
                response = reader.read_response()
            assert response.status == 200, response
            return response.body

    def timed():
        sent = time.monotonic()
        body = ping()
        took = time.monotonic() - sent
        assert body == PING_ANSWER, body
        return sent, took

    print("open", flush=True)
    for line in sys.stdin:
        command, *args = line.split()
        try:
            if command == "times":
                count, pace = int(args[0]), float(args[1])
                times = []
                for i in range(count):
                    if i and pace:
                        time.sleep(pace)
                    times.append(timed()[1])
                print(" ".join(map(str, times)), flush=True)
            elif command == "watch":
                pace = float(args[0])
                print("watching", flush=True)
                samples = []
                # A steady pace, not a flood of its own, until the test says "finish".
                while True:
                    samples.append(timed())
                    if select.select([sys.stdin], [], [], pace)[0]:
                        break
                assert sys.stdin.readline().strip() == "finish"
                print(" ".join(f"{sent}:{took}" for sent, took in samples), flush=True)
        except Exception as error:  # noqa: BLE001 - reported to the test
            print(f"failed {error!r}", flush=True)
            return


if __name__ == "__main__":
    _probe_main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
