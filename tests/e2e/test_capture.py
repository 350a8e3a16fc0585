"""What capturing children's standard error costs the service: descendants that keep a stopped
child's pipe open hold no thread of it, and a child that floods its pipe does not slow /ping."""
import os
import statistics
import threading
import time
from pathlib import Path

from conftest import wait_until
from http_client import request
from test_hub import after_marker, new_marker, service_path, start, stop

# The blocking pool's bound (threads made on demand for starts and stops, ended when idle).
BLOCKING_POOL_THREADS = 4


def linux_pid(service):
    """The Linux process that runs the service: itself, or under Wine the process of helper.exe in
    the suite's prefix (Wine runs each Windows thread as a thread of that process)."""
    if service.target == "linux":
        return service.pid
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if b"helper.exe" in cmdline and f"WINEPREFIX={service.prefix}".encode() in environ.split(b"\0"):
            return int(entry.name)
    raise AssertionError("no process of helper.exe in the prefix")


def threads_and_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def settled(pid, seconds=1.0):
    """Threads and descriptors once the service is quiet: the smallest reading over `seconds`."""
    readings = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readings.append(threads_and_descriptors(pid))
        time.sleep(0.05)
    return min(t for t, _ in readings), min(d for _, d in readings)


def test_descendants_that_keep_the_pipe_cost_no_thread(service, tmp_path):
    """Each start leaves a descendant that keeps the stopped child's standard error open until the
    test lets it end: the service's threads stay at their idle count and at most the blocking
    pool's, and its descriptors grow by at most one per such descendant (on Linux they are back
    at idle once the descendants have ended)."""
    starts = 200 if service.target == "linux" else 20
    pid = linux_pid(service)
    stop(service)
    idle_threads, idle_descriptors = settled(pid)
    go = tmp_path / "go"
    go_arg = service_path(service, go).replace("\\", "\\\\")
    marker = new_marker()
    try:
        for i in range(starts):
            # A wait for the file ends after 60 s; five of them outlast the starts on a busy machine.
            wait = ";".join([f"waitfile:{go_arg}"] * 5)
            script = f"spawn({wait};err:{marker}-late\\n);err:{marker}-{i}\\n;sleep:600000"
            assert start(service, script) == (200, "")
            # The child has started its descendant once its own line is in; only then may the next
            # start end it.
            after_marker(service, f"{marker}-{i}", 0)
        stop(service)
        # Quiet, as at idle: the connection of the last request may still be closing.
        threads, descriptors = settled(pid)
        print(f"[ figures ] {starts} starts with a descendant each: threads {idle_threads} -> {threads}, "
              f"descriptors {idle_descriptors} -> {descriptors}")
        assert threads <= idle_threads + BLOCKING_POOL_THREADS
        assert descriptors <= idle_descriptors + starts
    finally:
        go.touch()
    # Each descendant writes its line and ends; its pipe is read to the end and closed.
    wait_until(lambda: sum(e == f"{marker}-late" for e in request_entries(service)) >= min(starts, 100) - 1,
               120, "the descendants' last lines")
    if service.target == "linux":
        # (Wine's process keeps Linux descriptors of its own after the handles are closed; the
        # handles' return is a unit test's, HubHygiene, on both platforms.)
        wait_until(lambda: threads_and_descriptors(pid)[1] <= idle_descriptors, 60,
                   f"the descriptors back at {idle_descriptors}")


def request_entries(service):
    text = request(service, "GET", "/logs").body.decode("utf-8")
    return text[:-1].split("\n\n") if text else []


def test_ping_stays_fast_while_a_child_floods_its_pipe(service):
    """A child writes lines to its standard error as fast as it can; /ping is answered meanwhile
    (95th percentile under 100 ms) and every line of the flood reaches the log in order."""
    lines = 30_000_000 if service.target == "linux" else 1_000_000
    marker = new_marker()
    assert start(service, f"lines:{lines}:79;err:{marker}-end\\n") == (200, "")
    latencies = []
    flooding = True
    while flooding and len(latencies) < 2000:
        began = time.monotonic()
        assert request(service, "GET", "/ping").body == b"2024125"
        latencies.append(time.monotonic() - began)
        flooding = f"{marker}-end" not in request_entries(service)
    wait_until(lambda: f"{marker}-end" in request_entries(service), 120, "the end of the flood")
    tail = request_entries(service)
    assert tail[-1] == f"{marker}-end"
    assert tail[:-1] == [str(i).ljust(79, ".") for i in range(lines - 98, lines + 1)]
    assert len(latencies) >= 10, "the flood ended before /ping could be measured"
    p95 = statistics.quantiles(latencies, n=20)[-1]
    print(f"[ figures ] /ping during a flood of {lines} lines: {len(latencies)} requests, "
          f"median {statistics.median(latencies) * 1000:.1f} ms, p95 {p95 * 1000:.1f} ms")
    assert p95 < 0.1
