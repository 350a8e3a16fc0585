"""POST /start, POST /stop and GET /logs end to end: launching the test child, capturing its standard
error into the log, stopping it, and the failures of a launch."""
import json
import os
import tempfile
import uuid
from pathlib import Path

import pytest

from conftest import ROOT, wait_until
from http_client import H2Client, request
from support import thread_count

TIMEOUT = 60


def child_path(service):
    sep = "\\" if service.target == "wine" else "/"
    return service.tools_dir + sep + "child" + service.exe_suffix


def service_path(service, path):
    """A Linux path as the service sees it (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(path).replace("/", "\\") if service.target == "wine" else str(path)


def start(service, arg, path=None, h2=False):
    body = json.dumps({"path": child_path(service) if path is None else path, "arg": arg}).encode()
    if h2:
        with H2Client(service) as c:
            r = c.request("POST", "/start", body=body)
            return r.status, r.body.decode("utf-8")
    r = request(service, "POST", "/start", body=body, headers={"Content-Type": "application/json"})
    assert r.header("content-type") == "text/plain; charset=utf-8"
    return r.status, r.body.decode("utf-8")


def stop(service):
    r = request(service, "POST", "/stop")
    assert (r.status, r.body) == (200, b"")


def entries(service):
    """The log's entries, oldest first, each without its own line feed."""
    r = request(service, "GET", "/logs")
    assert r.status == 200 and r.header("content-type") == "text/plain"
    text = r.body.decode("utf-8")
    if not text:
        return []
    assert text.endswith("\n")
    return text[:-1].split("\n\n")


def following_marker(service, marker):
    """The entries after the last entry `marker`, or None while there is no such entry."""
    log = entries(service)
    if marker not in log:
        return None
    return log[len(log) - 1 - log[::-1].index(marker) + 1:]


def after_marker(service, marker, count, timeout=TIMEOUT):
    """Waits until `count` entries follow the entry `marker`, and returns them."""
    # (Wrapped in a tuple: no entries after the marker is a result too, but an empty list is false.)
    return wait_until(lambda: (f := following_marker(service, marker)) is not None and len(f) >= count and (f,),
                      timeout, f"{count} log entries after {marker!r}")[0]


def new_marker():
    return "mark-" + uuid.uuid4().hex


def fill_log(service, length):
    """A full log of this child's own lines, 1 to 100, each padded with "." to `length` bytes. A
    marker goes first, so that a log of the same lines left by an earlier test is not taken for
    this one's: a reader that came before this child's lines would hold an old version."""
    marker = new_marker()
    assert start(service, f"err:{marker}\\n") == (200, "")
    after_marker(service, marker, 0)
    assert start(service, f"lines:100:{length}") == (200, "")
    own = [str(i).ljust(length, ".") for i in range(1, 101)]
    wait_until(lambda: entries(service) == own, TIMEOUT, f"a full log of this child's {length}-byte lines")


def decode_argv(line):
    parts = line.split(" ")
    assert parts[0] == "argv"
    return [bytes.fromhex(p[1:]).decode("utf-8") for p in parts[1:]]


@pytest.mark.parametrize("payload", ["plain", "with blanks  inside", 'a"quote', 'back\\slash\\', 'end\\"',
                                     "tab\there", "é 日本 😀", '\\\\"\\', ""])
def test_the_argument_reaches_the_child_exactly(service, payload):
    marker = new_marker()
    arg = f"err:{marker}\\n;argv#{payload}"
    assert start(service, arg) == (200, "")
    [line] = after_marker(service, marker, 1)
    assert decode_argv(line) == [arg]


def test_an_empty_argument_arrives_as_one_empty_argument(service):
    marker = new_marker()
    assert start(service, f"err:{marker}\\n") == (200, "")
    after_marker(service, marker, 0)
    assert start(service, "") == (200, "")
    wait_until(lambda: "argv x" in entries(service)[-1:], TIMEOUT, "the child's argv line")


def line_cases():
    """The cases of tests/data/line-cases.txt that log something, as (pieces, entries): pieces in
    the test child's escapes, entries as the text the log holds."""
    def items(text):
        if text == "(none)":
            return []
        return ["" if item == "(empty)" else item for item in text.split(" | ")]

    def unescape(text):
        out, i = bytearray(), 0
        while i < len(text):
            if text[i] == "\\" and i + 1 < len(text):
                c = text[i + 1]
                if c == "x":
                    out.append(int(text[i + 2:i + 4], 16))
                    i += 4
                    continue
                out += {"n": b"\n", "r": b"\r", "t": b"\t"}.get(c, c.encode())
                i += 2
            else:
                out += text[i].encode()
                i += 1
        return out.decode("utf-8")

    cases = []
    for line in (ROOT / "tests" / "data" / "line-cases.txt").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        written, logged = line.split(" => ")
        if items(logged):
            cases.append(pytest.param(items(written), [unescape(e) for e in items(logged)], id=written))
    return cases


@pytest.mark.parametrize("pieces,logged", line_cases())
def test_lines_of_standard_error(service, pieces, logged):
    marker = new_marker()
    writes = "".join(f";err:{piece}" for piece in pieces)
    assert start(service, f"err:{marker}\\n{writes}") == (200, "")
    assert after_marker(service, marker, len(logged)) == logged


def test_long_lines_and_lines_in_pieces(service):
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;lines:1:20000;err:hel;sleep:300;err:lo\\n") == (200, "")
    long_line, pieces = after_marker(service, marker, 2)
    assert long_line == "1".ljust(20000, ".")
    assert pieces == "hello"


def test_the_log_keeps_the_last_100_entries(service):
    assert start(service, "lines:150:12") == (200, "")
    log = wait_until(lambda: (log := entries(service))[-1:] == ["150".ljust(12, ".")] and log, TIMEOUT,
                     "the 150th line")
    assert log == [str(i).ljust(12, ".") for i in range(51, 151)]
    assert entries(service) == log  # reading removes nothing


def test_standard_output_is_not_captured(service):
    marker = new_marker()
    assert start(service, f"out:stdout-{marker}\\n;err:{marker}\\n;err:done\\n") == (200, "")
    assert after_marker(service, marker, 1) == ["done"]
    assert not [e for e in entries(service) if "stdout-" + marker in e]


def test_stop_ends_the_child_and_keeps_what_it_wrote(service):
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;pid;lines:50:30;sleep:600000") == (200, "")
    following = after_marker(service, marker, 51)
    stop(service)
    assert following[1:] == [str(i).ljust(30, ".") for i in range(1, 51)]
    if service.target == "linux":
        pid = int(following[0].split()[1])
        # Killed and reaped before the answer: the process is gone, not even a zombie.
        assert not Path(f"/proc/{pid}").exists()
    stop(service)  # a second stop finds nothing and answers the same


def test_a_start_replaces_the_running_child(service):
    first, second = new_marker(), new_marker()
    assert start(service, f"err:{first}\\n;pid;sleep:600000") == (200, "")
    [pid_line] = after_marker(service, first, 1)
    assert start(service, f"err:{second}\\n") == (200, "")
    after_marker(service, second, 0)
    if service.target == "linux":
        assert not Path(f"/proc/{pid_line.split()[1]}").exists()


def test_a_grandchild_keeps_the_capture_going(service, tmp_path):
    go = tmp_path / "go"
    marker = new_marker()
    # The child's script language takes a backslash as an escape.
    go_arg = service_path(service, go).replace("\\", "\\\\")
    script = f"err:{marker}\\n;spawn(waitfile:{go_arg};err:late\\n);err:parent\\n;exit:0"
    assert start(service, script) == (200, "")
    assert after_marker(service, marker, 1) == ["parent"]
    stop(service)
    go.touch()
    assert after_marker(service, marker, 2) == ["parent", "late"]


def test_failed_launches_answer_and_log_their_message(service, tmp_path):
    missing_dir = service_path(service, tmp_path / "no-such-dir" / "program")
    cases = [
        ("", "x", "program path has no file name"),
        (child_path(service)[:-len("child" + service.exe_suffix)], "x", "program path has no file name"),
        ("no-such-program-" + uuid.uuid4().hex, "x", "program not found"),
        ("no-such-program-" + uuid.uuid4().hex, "x", "program not found"),
        (child_path(service), "nul\u0000byte", "nul byte found in provided data"),
    ]
    for path, arg, message in cases:
        assert start(service, arg, path=path) == (200, message)
        assert entries(service)[-1] == message
    status, message = start(service, "x", path=missing_dir)
    assert status == 200 and message.endswith(")") and " (os error " in message
    if service.target == "linux":
        assert message == "No such file or directory (os error 2)"
    assert entries(service)[-1] == message
    # After a failed launch the next one works normally, over HTTP/2 as well.
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;err:ok\\n", h2=True) == (200, "")
    assert after_marker(service, marker, 1) == ["ok"]


def test_the_child_inherits_only_its_standard_streams(service):
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;handles") == (200, "")
    following = wait_until(lambda: (f := after_marker(service, marker, 1))[-1].startswith("handles ") and f,
                           TIMEOUT, "the child's list of handles")
    handles = following[:-1]
    assert int(following[-1].split()[1]) == len(handles)
    if service.target == "linux":
        assert sorted(int(h.split()[1]) for h in handles) == [0, 1, 2], handles
    else:
        # No socket (\Device\Afd) and nothing but files, pipes and what every process has.
        assert not [h for h in handles if "Afd" in h or "socket" in h.lower()], handles


def test_stop_without_a_child_changes_nothing(service):
    stop(service)
    before = entries(service)
    r = request(service, "POST", "/stop", body=b"ignored body")
    assert (r.status, r.body, r.header("content-length")) == (200, b"", "0")
    assert entries(service) == before


def test_an_idle_service_runs_only_its_main_thread_and_its_workers(service):
    """The pool where starts and stops wait is gone 5 s after its last work, and a stopped child's
    reader ends with the child: an idle service is left with the thread that accepts and its I/O
    workers (two; one on a machine with a single logical processor)."""
    if service.target != "linux":
        pytest.skip("the Linux host's threads, from /proc")
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;sleep:600000") == (200, "")
    after_marker(service, marker, 0)
    stop(service)
    idle = 1 + (2 if os.cpu_count() > 1 else 1)
    wait_until(lambda: thread_count(service) == idle, TIMEOUT, f"the idle service to run {idle} threads")
