"""Soak test of the Linux helper: mixed HTTP/1.1 and HTTP/2 load on all four routes with starts and
stops of short-lived children, many start/stop cycles, and a child flooding its standard error.
Afterwards the service's descriptors, threads and memory must be back where they were, every
request must have had its answer, and no log entry may be torn.

    soak.py BUILD_DIR [--short]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from http_client import H2Client, request  # noqa: E402


class Service:
    host = "127.0.0.1"
    port = 47890

    def __init__(self, build_dir):
        self.binary = Path(build_dir) / "src" / "helper"
        self.child = str(Path(build_dir) / "tests" / "tools" / "child")
        self.proc = subprocess.Popen([str(self.binary)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                request(self, "GET", "/ping")
                return
            except OSError:
                assert time.monotonic() < deadline, "helper did not start"
                time.sleep(0.05)

    def figures(self):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        fds = len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        return {"fds": fds, "threads": threads, "rss_kib": rss}

    def start(self, script):
        r = request(self, "POST", "/start", body=json.dumps({"path": self.child, "arg": script}).encode())
        assert (r.status, r.body) == (200, b""), r
        return r

    def stop(self):
        r = request(self, "POST", "/stop")
        assert (r.status, r.body) == (200, b""), r

    def end(self):
        self.proc.terminate()
        self.proc.wait(30)


def settle(service, baseline, keys, timeout=30):
    """Waits until the figures are back at the baseline (readers of ended children finish)."""
    deadline = time.monotonic() + timeout
    while True:
        now = service.figures()
        if all(now[k] <= baseline[k] for k in keys) or time.monotonic() > deadline:
            return now
        time.sleep(0.1)


def mixed_load(service, seconds, workers):
    answered = [0] * workers
    failures = []
    stop_at = time.monotonic() + seconds

    def worker(n):
        try:
            i = 0
            while time.monotonic() < stop_at:
                kind = (n + i) % 6
                if kind == 0:
                    assert request(service, "GET", "/ping").body == b"2024125"
                elif kind == 1:
                    service.start("err:short-lived\n;exit:0")
                elif kind == 2:
                    service.stop()
                elif kind == 3:
                    assert request(service, "GET", "/logs").status == 200
                elif kind == 4:
                    with H2Client(service) as h2c:
                        ids = [h2c.send("GET", "/ping"), h2c.send("GET", "/logs"), h2c.send("POST", "/stop")]
                        assert [h2c.wait(i).status for i in ids] == [200, 200, 200]
                    answered[n] += 2
                else:
                    assert request(service, "DELETE", "/nothing").status == 405
                answered[n] += 1
                i += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:5]
    return sum(answered)


def flood(service, total_bytes):
    lines = total_bytes // 80
    started = time.monotonic()
    service.start(f"lines:{lines}:80")
    last = f"{lines}".ljust(80, ".")
    deadline = started + 600
    while True:
        log = request(service, "GET", "/logs").body.decode()
        entries = [e for e in log.split("\n\n") if e]
        if entries and entries[-1].rstrip("\n") == last:
            break
        assert time.monotonic() < deadline, "the flood did not arrive"
        time.sleep(0.2)
    elapsed = time.monotonic() - started
    for entry in entries:
        text = entry.rstrip("\n")
        assert len(text) == 80 and re.fullmatch(r"\d+\.*", text), f"torn entry {text!r}"
    numbers = [int(e.rstrip("\n").rstrip(".")) for e in entries]
    assert numbers == list(range(lines - len(numbers) + 1, lines + 1)), "entries out of order"
    service.stop()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()
    load_seconds, cycles, flood_bytes = (5, 100, 10 * 2**20) if args.short else (120, 1000, 2**30)

    service = Service(args.build_dir)
    try:
        # Warm up: the pool of waiting handlers and the allocator reach their steady state.
        service.start("err:warm\n")
        service.stop()
        mixed_load(service, 1, 4)
        baseline = settle(service, service.figures(), ["fds", "threads"])
        print(f"baseline: {baseline}")

        requests = mixed_load(service, load_seconds, 8)
        print(f"mixed load: {requests} requests answered in {load_seconds} s, none lost")

        t0 = time.monotonic()
        for _ in range(cycles):
            service.start("sleep:60000")
            service.stop()
        print(f"{cycles} start/stop cycles in {time.monotonic() - t0:.1f} s")

        elapsed = flood(service, flood_bytes)
        print(f"flood: {flood_bytes / 2**20:.0f} MiB of 80-byte lines logged in {elapsed:.1f} s "
              f"({flood_bytes / 2**20 / elapsed:.0f} MiB/s), last 100 entries whole and in order")

        after = settle(service, baseline, ["fds", "threads"])
        print(f"after: {after}")
        assert service.proc.poll() is None, "the service ended"
        assert after["fds"] <= baseline["fds"], (baseline, after)
        assert after["threads"] <= baseline["threads"], (baseline, after)
        assert after["rss_kib"] <= baseline["rss_kib"] + 16 * 1024, (baseline, after)
        print("soak passed")
    finally:
        service.end()


if __name__ == "__main__":
    main()
