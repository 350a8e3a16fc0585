#!/usr/bin/python3
"""Measures the helper against nginx side by side in one run and prints a table.

The helper serves HTTP/1.1 and cleartext HTTP/2 on 127.0.0.1:47890; nginx, started here as a
process of its own (master and two workers), serves the same answers on two other loopback ports,
one per protocol, because it cannot offer both on one port. Every scenario runs both targets back
to back within each repetition (the order alternates between repetitions), and the table reports
medians and the median of the per-repetition ratios helper/peer. The machine is shared and noisy:
only figures of one run are compared with each other.

Every load loop is bounded in count and in time: wrk by its duration (its rate bounds the count),
h2load by a request count and its connection time-out, our own client by both, and every tool
runs under a subprocess time-out.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HELPER_PORT = 47890
NGINX_H1_PORT = 47991
NGINX_H2_PORT = 47992
LOG_LINES = 100
LOG_LINE_BYTES = 80
CAPTURE_BYTES = 100_000_000
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


# --- /proc readings -------------------------------------------------------------------------

def children_of(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def cpu_seconds(pids):
    """utime + stime of every process in `pids` (all their threads), in seconds."""
    total = 0
    for pid in pids:
        stat = Path(f"/proc/{pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def status_fields(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def context_switches(pids):
    """Voluntary and involuntary context switches summed over every thread of `pids`."""
    total = 0
    for pid in pids:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                fields = status_fields(f"{pid}/task/{task.name}")
            except OSError:
                continue  # the thread ended meanwhile
            total += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return total


def memory_and_threads(pids):
    rss_kib = threads = 0
    for pid in pids:
        fields = status_fields(pid)
        rss_kib += int(fields["VmRSS"].split()[0])
        threads += int(fields["Threads"])
    return rss_kib, threads


# --- the two targets ------------------------------------------------------------------------

def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise BenchError(f"timed out waiting for {what}")


class Target:
    def __init__(self, name, h1_port, h2_port):
        self.name = name
        self.h1_port = h1_port
        self.h2_port = h2_port
        self.process = None

    def pids(self):
        return [self.process.pid] + children_of(self.process.pid)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


class Helper(Target):
    def __init__(self, binary, workdir):
        super().__init__("helper", HELPER_PORT, HELPER_PORT)
        self.binary = binary
        self.workdir = workdir
        self.args = []  # the command line's options: the launch policy's --allow PATH

    def restart(self, args):
        """Starts the helper anew with these options (its log is lost, its child ended)."""
        self.stop()
        self.args = args
        self.start()

    def pids(self):
        # Only the service itself: its children are the benchmark's load, not the server's cost.
        return [self.process.pid]

    def start(self):
        # Another helper may hold the port for a while (on a shared machine, a test run): wait
        # for it, within a bound, rather than measure someone else's server.
        deadline = time.monotonic() + 120
        while True:
            wait_until(lambda: not port_answers(HELPER_PORT), 120,
                       f"port {HELPER_PORT} to be free (another server holds it)")
            stderr_path = self.workdir / "helper.stderr"
            with open(stderr_path, "wb") as stderr:
                self.process = subprocess.Popen([str(self.binary), *self.args], stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=stderr,
                                                cwd=self.workdir)
            wait_until(lambda: self.process.poll() is not None or port_answers(HELPER_PORT), 10,
                       "the helper to listen")
            if self.process.poll() is None:
                return
            message = stderr_path.read_text(errors="replace").strip()
            if "in use" not in message or time.monotonic() > deadline:
                raise BenchError(f"helper ended with {self.process.returncode}: {message}")
            time.sleep(1)


class Nginx(Target):
    def __init__(self, workdir):
        super().__init__("nginx", NGINX_H1_PORT, NGINX_H2_PORT)
        self.workdir = workdir / "nginx"

    def start(self, logs_body):
        for port in (NGINX_H1_PORT, NGINX_H2_PORT):
            if port_answers(port):
                raise BenchError(f"port {port} is taken; nginx cannot use it")
        self.workdir.mkdir()
        # The body has the helper's size, not necessarily its bytes: quotes, backslashes and
        # dollars would need escaping in nginx's strings. A string parameter of nginx is at most
        # 4 KiB long, so the body is set in pieces and joined by the return.
        body = logs_body.replace("\\", "/").replace('"', "'").replace("$", "S")
        pieces = [body[i:i + 2000] for i in range(0, len(body), 2000)]
        sets = " ".join(f'set $logs{i} "{piece}";' for i, piece in enumerate(pieces))
        joined = "".join(f"$logs{i}" for i in range(len(pieces)))
        w = self.workdir
        config = f"""daemon off;
master_process on;
worker_processes 2;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {w}/body;
  proxy_temp_path {w}/proxy;
  fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi;
  scgi_temp_path {w}/scgi;
  server {{
    listen 127.0.0.1:{NGINX_H1_PORT};
    listen 127.0.0.1:{NGINX_H2_PORT} http2;
    location = /ping {{ default_type "text/plain; charset=utf-8"; return 200 "2024125"; }}
    location = /logs {{ default_type "text/plain"; {sets} return 200 "{joined}"; }}
  }}
}}
"""
        (w / "nginx.conf").write_text(config)
        self.process = subprocess.Popen(["nginx", "-p", str(w), "-c", str(w / "nginx.conf")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(w / "stderr", "wb"))
        wait_until(lambda: self.process.poll() is not None or
                   (port_answers(NGINX_H1_PORT) and port_answers(NGINX_H2_PORT)), 10, "nginx")
        if self.process.poll() is not None:
            logs = [w / "stderr", w / "error.log"]
            raise BenchError("nginx did not start: " + "".join(
                p.read_text(errors="replace") for p in logs if p.exists()))
        wait_until(lambda: len(children_of(self.process.pid)) == 2, 10, "nginx's two workers")


# --- HTTP helpers ---------------------------------------------------------------------------

def http_get(port, path, connection=None):
    conn = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    response = conn.getresponse()
    body = response.read()
    if connection is None:
        conn.close()
    return response.status, body


def start_child(port, program, script):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/start", json.dumps({"path": str(program), "arg": script}),
                 {"Content-Type": "application/json"})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    if response.status != 200 or body:
        raise BenchError(f"POST /start {script[:40]!r} answered {response.status}: {body[:200]!r}")


def stop_child(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/stop")
    response = conn.getresponse()
    response.read()
    conn.close()
    if response.status != 200:
        raise BenchError(f"POST /stop answered {response.status}")


def wait_for_log(port, needle, timeout, interval=0.0):
    """Polls GET /logs on one connection until its body holds `needle`; returns the body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            status, body = http_get(port, "/logs", conn)
            if status == 200 and needle in body:
                return body
            if interval:
                time.sleep(interval)
    finally:
        conn.close()
    raise BenchError(f"{needle[:60]!r} did not reach the log within {timeout} s")


# --- load tools ------------------------------------------------------------------------------

def run_tool(command, timeout):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{command[0]} did not finish within {timeout} s")
    if result.returncode != 0:
        raise BenchError(f"{' '.join(command)} failed ({result.returncode}):\n"
                         f"{result.stdout}{result.stderr}")
    return result.stdout


def wrk(port, path, connections, seconds):
    threads = min(connections, 2)
    out = run_tool(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
                    f"http://127.0.0.1:{port}{path}"], seconds + 30)
    if "Non-2xx" in out or "Socket errors" in out:
        raise BenchError(f"wrk saw failures:\n{out}")
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return requests, rate


def h2load(port, path, connections, streams, requests, seconds):
    out = run_tool(["h2load", f"-c{connections}", f"-m{streams}", "-t2", f"-n{requests}",
                    f"-T{seconds * 3}", f"http://127.0.0.1:{port}{path}"], seconds * 3 + 30)
    counts = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", out)
    if not counts or int(counts.group(3)) != requests:
        raise BenchError(f"h2load did not complete every request:\n{out}")
    status = re.search(r"status codes: (\d+) 2xx", out)
    if not status or int(status.group(1)) != requests:
        raise BenchError(f"h2load saw non-2xx answers:\n{out}")
    return requests, float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))


# --- the run ---------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build_dir).resolve()
        self.client = self.build / "bench" / "bench_client"
        self.child = self.build / "tests" / "tools" / "child"
        for program in (self.build / "src" / "helper", self.client, self.child):
            if not program.exists():
                raise BenchError(f"{program} is missing: build the release preset first")
        self.workdir = Path(tempfile.mkdtemp(prefix="helper-bench-"))
        self.helper = Helper(self.build / "src" / "helper", self.workdir)
        self.nginx = Nginx(self.workdir)
        self.results = {}  # figure name -> list of per-repetition dicts

    def log(self, text):
        print(text, file=sys.stderr, flush=True)

    def pairs(self, rep):
        """Both targets, in an order that alternates between repetitions."""
        pair = [self.helper, self.nginx]
        return pair if rep % 2 == 0 else pair[::-1]

    def record(self, figure, rep, **values):
        """Adds one target's figure to the repetition's entry {rep, helper, peer}."""
        reps = self.results.setdefault(figure, [])
        if not reps or reps[-1]["rep"] != rep:
            reps.append({"rep": rep})
        reps[-1].update(values)

    def run(self):
        try:
            self.helper.start()
            logs_body = self.fill_ring()
            self.nginx.start(logs_body)
            self.log(f"bench: workdir {self.workdir}; helper pid {self.helper.process.pid}, "
                     f"nginx master pid {self.nginx.process.pid}")
            self.check_answers(logs_body)
            for group in ("throughput", "idle", "capture", "flood", "descendants", "launch", "policy"):
                if not self.args.only or group in self.args.only:
                    getattr(self, group)()
        finally:
            self.helper.stop()
            self.nginx.stop()
            shutil.rmtree(self.workdir, ignore_errors=True)

    def fill_ring(self):
        self.log(f"bench: filling the log with {LOG_LINES} lines of {LOG_LINE_BYTES} bytes")
        start_child(HELPER_PORT, self.child, f"lines:{LOG_LINES}:{LOG_LINE_BYTES}")
        # Each entry is a line and its "\n", and the entries are joined by one more "\n".
        expected = LOG_LINES * (LOG_LINE_BYTES + 1) + LOG_LINES - 1
        wait_until(lambda: len(http_get(HELPER_PORT, "/logs")[1]) == expected, 10,
                   f"the log to hold {LOG_LINES} lines ({expected} bytes)")
        status, body = http_get(HELPER_PORT, "/logs")
        if status != 200:
            raise BenchError(f"GET /logs answered {status}")
        self.log(f"bench: the /logs answer is {len(body)} bytes")
        return body.decode()

    def check_answers(self, logs_body):
        for target in (self.helper, self.nginx):
            status, body = http_get(target.h1_port, "/ping")
            if (status, body) != (200, b"2024125"):
                raise BenchError(f"{target.name} /ping answered {status} {body!r}")
            status, body = http_get(target.h1_port, "/logs")
            if status != 200 or len(body) != len(logs_body.encode()):
                raise BenchError(f"{target.name} /logs answered {status} with {len(body)} bytes")

    def throughput(self):
        seconds = self.args.seconds
        # h2load runs a fixed count: calibrate it so the faster target takes about `seconds`.
        rates = [h2load(t.h2_port, "/ping", 16, 10, 20000, seconds)[1]
                 for t in (self.helper, self.nginx)]
        h2_requests = int(min(max(max(rates) * seconds, 20000), 3_000_000))
        # Each scenario runs on both targets back to back before the next scenario starts, so the
        # two halves of a ratio are seconds apart and the machine's drift between them stays small.
        for rep in range(self.args.reps):
            self.log(f"bench: throughput, repetition {rep + 1} of {self.args.reps}")
            for target in self.pairs(rep):
                _, rate = wrk(target.h1_port, "/ping", 1, seconds)
                self.record("ping_1", rep, **{target.name: rate})
            for target in self.pairs(rep):
                before = cpu_seconds(target.pids())
                requests, rate = wrk(target.h1_port, "/ping", 64, seconds)
                cpu = cpu_seconds(target.pids()) - before
                self.record("ping_64", rep, **{target.name: rate})
                self.record("cpu_h1", rep, **{target.name: cpu / requests * 1e6})
            for target in self.pairs(rep):
                before = cpu_seconds(target.pids())
                requests, rate = h2load(target.h2_port, "/ping", 16, 10, h2_requests, seconds)
                cpu = cpu_seconds(target.pids()) - before
                self.record("ping_h2", rep, **{target.name: rate})
                self.record("cpu_h2", rep, **{target.name: cpu / requests * 1e6})
            for target in self.pairs(rep):
                out = run_tool([str(self.client), "churn", str(target.h1_port), "4", str(seconds),
                                "2000000"], seconds + 60)
                fields = dict(kv.split("=") for kv in out.split())
                self.record("ping_churn", rep,
                            **{target.name: int(fields["requests"]) / float(fields["seconds"])})
            for target in self.pairs(rep):
                _, rate = wrk(target.h1_port, "/logs", 64, seconds)
                self.record("logs_64", rep, **{target.name: rate})

    def idle(self):
        # After activity (the load, a start and a stop), once the service has had time to settle:
        # every connection is closed, nothing runs, and wake-ups come only from the servers' own
        # timers and threads. Both targets are watched in the same windows.
        start_child(HELPER_PORT, self.child, "err:bench-idle\\n")
        stop = http.client.HTTPConnection("127.0.0.1", HELPER_PORT, timeout=30)
        stop.request("POST", "/stop")
        if stop.getresponse().status != 200:
            raise BenchError("POST /stop failed")
        stop.close()
        self.log(f"bench: settling {self.args.settle_seconds} s before the idle windows")
        time.sleep(self.args.settle_seconds)
        for rep in range(self.args.idle_reps):
            self.log(f"bench: idle {self.args.idle_seconds} s, repetition {rep + 1} of {self.args.idle_reps}")
            before = {t.name: context_switches(t.pids()) for t in (self.helper, self.nginx)}
            time.sleep(self.args.idle_seconds)
            for target in (self.helper, self.nginx):
                wakeups = context_switches(target.pids()) - before[target.name]
                rss_kib, threads = memory_and_threads(target.pids())
                self.record("idle_wakeups", rep, **{target.name: wakeups})
                self.record("idle_rss", rep, **{target.name: rss_kib / 1024})
                self.record("idle_threads", rep, **{target.name: threads})

    def capture(self):
        # Lines of 80 bytes on the wire: 79 characters and the line feed.
        lines = CAPTURE_BYTES // LOG_LINE_BYTES
        written = lines * LOG_LINE_BYTES
        for rep in range(self.args.reps):
            self.log(f"bench: capture of {written / 1e6:.0f} MB, repetition {rep + 1} of {self.args.reps}")
            marker = f"bench-capture-{uuid.uuid4().hex}"
            script = f"lines:{lines}:{LOG_LINE_BYTES - 1};err:{marker}\\n"
            for kind in (["helper", "pipe"] if rep % 2 == 0 else ["pipe", "helper"]):
                if kind == "helper":
                    start = time.monotonic()
                    start_child(HELPER_PORT, self.child, script)
                    wait_for_log(HELPER_PORT, marker.encode(), 120, interval=0.002)
                    elapsed = time.monotonic() - start
                else:
                    start = time.monotonic()
                    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
                    child = subprocess.Popen([str(self.child), script], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=cat.stdin)
                    cat.stdin.close()
                    child.wait(timeout=120)
                    cat.wait(timeout=120)
                    elapsed = time.monotonic() - start
                self.record("capture", rep, **{kind: written / elapsed / 1e6})

    def flood(self):
        # /ping answered one after another while a child writes lines to its standard error as
        # fast as it can; the flood lasts longer than the pings.
        for rep in range(self.args.reps):
            self.log(f"bench: /ping during a flood, repetition {rep + 1} of {self.args.reps}")
            marker = f"bench-flood-{uuid.uuid4().hex}"
            start_child(HELPER_PORT, self.child, f"lines:{10 * CAPTURE_BYTES // LOG_LINE_BYTES}:"
                        f"{LOG_LINE_BYTES - 1};err:{marker}\\n")
            conn = http.client.HTTPConnection("127.0.0.1", HELPER_PORT, timeout=10)
            latencies = []
            for _ in range(500):
                began = time.monotonic()
                status, body = http_get(HELPER_PORT, "/ping", conn)
                latencies.append(time.monotonic() - began)
                if status != 200:
                    raise BenchError(f"GET /ping during the flood answered {status}")
            conn.close()
            if marker.encode() in http_get(HELPER_PORT, "/logs")[1]:
                raise BenchError("the flood ended before the pings did: make it longer")
            wait_for_log(HELPER_PORT, marker.encode(), 300, interval=0.01)
            self.record("flood_ping_p95", rep, helper=statistics.quantiles(latencies, n=20)[-1] * 1000)

    def descendants(self):
        # Starts that each leave a descendant holding the child's standard error (it waits for a
        # file, at most 5 x 60 s): the threads and descriptors the service has while they live.
        starts = 200
        pid = self.helper.process.pid
        for rep in range(self.args.reps):
            self.log(f"bench: {starts} starts leaving a descendant each, repetition {rep + 1} of {self.args.reps}")
            go = self.workdir / f"go-{rep}"
            stop_child(HELPER_PORT)
            time.sleep(1)
            threads_before = len(os.listdir(f"/proc/{pid}/task"))
            fds_before = len(os.listdir(f"/proc/{pid}/fd"))
            wait = ";".join([f"waitfile:{go}"] * 5)
            try:
                for i in range(starts):
                    marker = f"bench-desc-{rep}-{i}-{uuid.uuid4().hex[:8]}"
                    start_child(HELPER_PORT, self.child, f"spawn({wait});err:{marker}\\n;sleep:600000")
                    wait_for_log(HELPER_PORT, marker.encode(), 60, interval=0.002)
                stop_child(HELPER_PORT)  # the last child too: only descendants hold pipes now
                threads = len(os.listdir(f"/proc/{pid}/task"))
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            finally:
                go.touch()
            self.record("desc_threads", rep, helper=threads - threads_before)
            self.record("desc_fds", rep, helper=(fds - fds_before) / starts)
            wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= fds_before, 60,
                       "the descendants' pipes to close")

    def launch_medians(self, count):
        """Median launch latencies (ms) of one client run: through the helper, and direct spawns."""
        nonce = uuid.uuid4().hex[:12]
        # One client alternates launches through the helper with direct spawns, round by round.
        out = run_tool([str(self.client), "launch", str(HELPER_PORT), str(self.child),
                        f"err:launch-{nonce}-{{}}\\n", f"launch-{nonce}-{{}}", str(count)], count * 20 + 30)
        figures = {}
        for line in out.splitlines():
            kind, _, samples = line.partition("_us=")
            figures[kind] = statistics.median(int(v) for v in samples.split(",")) / 1000
        return figures

    def launch(self):
        count = self.args.launches
        for rep in range(self.args.reps):
            self.log(f"bench: launch latency x{count} each way, repetition {rep + 1} of {self.args.reps}")
            figures = self.launch_medians(count)
            self.record("launch", rep, helper=figures["helper"], direct=figures["direct"])

    def policy(self):
        """What the launch policy adds to a launch: the helper restarted with a policy that allows
        the child's folder (so every check runs to the end and allows), against none, the order
        alternating between repetitions."""
        count = self.args.launches
        folder = str(self.child.resolve().parent) + "/"
        try:
            for rep in range(self.args.reps):
                self.log(f"bench: launch latency x{count} with and without a policy, "
                         f"repetition {rep + 1} of {self.args.reps}")
                medians = {}
                for args in ([], ["--allow", folder]) if rep % 2 == 0 else (["--allow", folder], []):
                    self.helper.restart(args)
                    medians[bool(args)] = self.launch_medians(count)["helper"]
                self.record("policy_check", rep, helper=medians[True] - medians[False])
        finally:
            self.helper.restart([])


# --- the table -------------------------------------------------------------------------------

# figure, description, unit, peer key, kind of target, target value, how repetitions combine
#   kind "ratio_min": median ratio helper/peer must be >= value
#   kind "ratio_max": median ratio helper/peer must be <= value
#   kind "abs_max":   helper's figure must be <= value
#   kind "before_max": helper's figure must not exceed the same figure of the run given with
#                      --before (within the machine's noise, value is the allowed factor)
#   combine "median" (default) or "sum" (the idle windows add up to one long window)
IDLE_THREADS = 1 + min(2, os.cpu_count() or 1)  # the main thread and its one or two I/O workers
BLOCKING_THREADS = 4  # the pool where starts and stops wait, made on demand
ROWS = [
    ("ping_1", "GET /ping, HTTP/1.1, 1 connection", "req/s", "nginx", None, None, "median"),
    ("ping_64", "GET /ping, HTTP/1.1, 64 connections", "req/s", "nginx", "ratio_min", 0.95, "median"),
    ("ping_h2", "GET /ping, HTTP/2, 16 conns x 10 streams", "req/s", "nginx", "ratio_min", 3.0, "median"),
    ("ping_churn", "GET /ping, new connection per request", "req/s", "nginx", "ratio_min", 0.8, "median"),
    ("logs_64", "GET /logs (full ring), HTTP/1.1, 64 conns", "req/s", "nginx", "ratio_min", 1.0, "median"),
    ("cpu_h1", "server CPU per HTTP/1.1 request", "us", "nginx", "before_max", 1.1, "median"),
    ("cpu_h2", "server CPU per HTTP/2 request", "us", "nginx", "before_max", 1.1, "median"),
    ("idle_wakeups", "wake-ups in the idle windows (summed)", "count", "nginx", "abs_max", 0, "sum"),
    ("idle_rss", "idle RSS", "MiB", "nginx", "abs_max", 5, "median"),
    ("idle_threads", "threads after activity and idle", "count", "nginx", "abs_max", IDLE_THREADS, "median"),
    ("capture", "stderr capture, 100 MB of 80-byte lines", "MB/s", "pipe", "ratio_min", 0.9, "median"),
    ("flood_ping_p95", "GET /ping p95 while a child floods stderr", "ms", None, "abs_max", 100, "median"),
    ("desc_threads", "threads added by 200 starts, each leaving a descendant", "count", None, "abs_max",
     BLOCKING_THREADS, "median"),
    ("desc_fds", "descriptors added per surviving descendant", "count", None, "abs_max", 1, "median"),
    ("launch", "launch until first stderr line", "ms", "direct", "ratio_max", 1.2, "median"),
    ("policy_check", "time a launch policy adds to a launch", "ms", None, "abs_max", 1, "median"),
]


def number(value):
    if float(value).is_integer() and abs(value) < 1e15:
        return f"{int(value):,}"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def combined(values, how):
    values = list(values)
    return sum(values) if how == "sum" else statistics.median(values)


def table(results, before=None):
    """The table; `before` (the per-repetition figures of an earlier run) adds its column."""
    header = ("figure", "unit", "helper", "before", "peer", "peer value", "helper/peer", "target", "met")
    rows = []
    for figure, text, unit, peer, kind, goal, how in ROWS:
        reps = results.get(figure)
        if not reps:
            rows.append((text, unit, "not run", "-", peer or "-", "-", "-", "-", "-"))
            continue
        mine = combined((r["helper"] for r in reps), how)
        if peer is None:  # a figure of the helper alone, held to an absolute target
            peer, theirs = "-", None
            reps = [dict(r, **{"-": None}) for r in reps]
        else:
            theirs = combined((r[peer] for r in reps), how)
        earlier = None
        if before and before.get(figure):
            earlier = combined((r["helper"] for r in before[figure]), how)
        ratios = [r["helper"] / r[peer] for r in reps if r[peer]]
        ratio = f"{statistics.median(ratios):.2f}x" if ratios else "-"
        if kind == "ratio_min":
            target, met = f">= {goal}x", bool(ratios) and statistics.median(ratios) >= goal
        elif kind == "ratio_max":
            target, met = f"<= {goal}x", bool(ratios) and statistics.median(ratios) <= goal
        elif kind == "abs_max":
            target, met = f"<= {goal} {unit}", mine <= goal
        elif kind == "before_max":
            target = "<= before" if goal == 1 else f"<= before x{goal}"
            met = None if earlier is None else mine <= earlier * goal
            if earlier is None:
                target += " (no --before)"
        else:
            target, met = "-", None
        rows.append((text, unit, number(mine), "-" if earlier is None else number(earlier), peer,
                     "-" if theirs is None else number(theirs), ratio, target, "-" if met is None else ("met" if met else "MISSED")))
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    lines = [" | ".join(str(cell).ljust(w) for cell, w in zip(header, widths)),
             "-+-".join("-" * w for w in widths)]
    lines += [" | ".join(str(cell).ljust(w) for cell, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "release"))
    parser.add_argument("--reps", type=int, default=5,
                        help="repetitions of each scenario (at least 3; the idle window has its own)")
    parser.add_argument("--idle-reps", type=int, default=3, help="repetitions of the idle window")
    parser.add_argument("--seconds", type=int, default=3, help="length of each load run")
    parser.add_argument("--idle-seconds", type=int, default=20,
                        help="length of each idle window; the windows add up (3 x 20 s = 60 s)")
    parser.add_argument("--settle-seconds", type=int, default=15,
                        help="quiet time after the activity, before the idle windows")
    parser.add_argument("--before", help="JSON of an earlier run (--json): adds its figures and "
                        "judges the rows that must not grow against it")
    parser.add_argument("--launches", type=int, default=100, help="launches per repetition")
    parser.add_argument("--json", help="also write every per-repetition figure to this file")
    parser.add_argument("--only", type=lambda text: text.split(","),
                        help="comma-separated groups to run: throughput, idle, capture, flood, "
                        "descendants, launch, policy")
    args = parser.parse_args()
    if min(args.reps, args.idle_reps) < 3:
        raise BenchError("every scenario runs at least 3 times: medians of fewer say little")
    for tool in ("nginx", "wrk", "h2load"):
        if not shutil.which(tool):
            raise BenchError(f"{tool} is not installed (scripts/setup.sh installs it)")
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench.run()
    if args.json:
        Path(args.json).write_text(json.dumps(bench.results, indent=1))
    print(f"helper vs peers: {args.reps} repetitions ({args.idle_reps} idle windows of "
          f"{args.idle_seconds} s after {args.settle_seconds} s of quiet), medians; "
          "peer = nginx for HTTP, "
          "a raw pipe into cat for capture, a direct spawn for launch")
    before = json.loads(Path(args.before).read_text()) if args.before else None
    print(table(bench.results, before))


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
