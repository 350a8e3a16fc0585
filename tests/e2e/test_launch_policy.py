"""The launch policy end to end: set as an administrator sets it (`reg add` of the service's
AllowedPrograms under Wine, `--allow` on the Linux host's command line), it lets the programs of
its list start, refuses every other one (however its path is written) with the same answer as a
failed launch, and a refused start leaves the running child alone. It holds against a caller who
races it (a link flipped between the check and the start), and nothing but a file is ever opened:
not a pipe the caller serves, not a device, not a FIFO."""
import os
import shutil
import subprocess
import threading
import time
import uuid

import pytest

from conftest import TARGET, wait_until, windows_path
from http_client import request
from test_hub import TIMEOUT, after_marker, child_path, entries, new_marker, service_path, start

POLICY_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\tessaroHelperService\Parameters"


def refusal(program):
    """The answer for a refused program: its resolved name, quoted as the service quotes texts."""
    quoted = program.replace("\\", "\\\\").replace('"', '\\"')
    return f'the service\'s launch policy does not allow the program "{quoted}"'


def set_policy(service, entries_):
    """Sets the policy's list (None or, on Linux, empty: no policy; on Windows an empty list is an
    empty value). Linux reads it at start; Windows at every start."""
    if service.target == "linux":
        service.stop()
        service.args = [arg for entry in entries_ or [] for arg in ("--allow", entry)]
        service.start()
        return
    if entries_ is not None and (entries_ or service.target == "wine"):
        # An empty list is a value that is there but holds nothing: a policy that allows nothing.
        code, out, err = service.wine("reg", "add", POLICY_KEY, "/v", "AllowedPrograms", "/t", "REG_MULTI_SZ",
                                      "/d", "\\0".join(entries_), "/f")
        assert code == 0, f"reg add failed: {out!r} {err!r}"
    else:
        service.wine("reg", "delete", POLICY_KEY, "/v", "AllowedPrograms", "/f")


class Folders:
    """An allowed folder and one outside it, each with a copy of the test child (and, for Windows,
    of the batch file), and the links the path tricks need."""

    def __init__(self, service, root):
        self.service = service
        self.sep = "\\" if service.target == "wine" else "/"
        self.exe = "child" + service.exe_suffix
        self.root = root.resolve()
        self.allowed = self.root / "allowed"
        self.outside = self.root / "outside"
        for folder in (self.allowed / "sub", self.outside):
            folder.mkdir(parents=True)
        tools = service.build_dir / "tests" / "tools"
        for folder in (self.allowed, self.outside):
            shutil.copy2(tools / self.exe, folder / self.exe)
            if service.target == "wine":
                shutil.copy2(tools / "show_arg.cmd", folder / "show_arg.cmd")
        # Links made by the system underneath (Wine shows a Linux symbolic link as a link too).
        os.symlink(self.outside / self.exe, self.allowed / ("link-out" + service.exe_suffix))
        os.symlink(self.allowed / self.exe, self.outside / ("link-in" + service.exe_suffix))
        os.symlink(self.allowed, self.outside / "folder-link-in")
        os.link(self.allowed / self.exe, self.outside / ("hard-in" + service.exe_suffix))

    def path(self, *parts):
        """The path as the service is asked for it."""
        return service_path(self.service, self.root) + self.sep + self.sep.join(parts)

    @property
    def entry(self):
        return self.path("allowed") + self.sep


@pytest.fixture
def folders(service, tmp_path):
    made = Folders(service, tmp_path)
    set_policy(service, [made.entry])
    try:
        yield made
    finally:
        set_policy(service, None)


def refused_cases(f):
    """(path asked for, the name the refusal shows): paths outside the allowed folder, written in
    every way that reaches them."""
    outside_child = f.path("outside", f.exe)
    cases = [
        (outside_child, outside_child),
        (f.path("allowed", "..", "outside", f.exe), outside_child),
        # A link in the allowed folder to a program outside is the program outside.
        (f.path("allowed", "link-out" + f.service.exe_suffix), outside_child),
        # A hard link outside to an allowed program is a name outside the folder.
        (f.path("outside", "hard-in" + f.service.exe_suffix), f.path("outside", "hard-in" + f.service.exe_suffix)),
    ]
    if f.service.target == "wine":
        cases += [
            ("\\\\?\\" + outside_child, outside_child),
            (outside_child + ".", outside_child),
            (outside_child + " ", outside_child),
            # A batch file is checked as the program (cmd.exe, which runs it, is the system's).
            (f.path("outside", "show_arg.cmd"), f.path("outside", "show_arg.cmd")),
        ]
    return cases


def allowed_cases(f):
    """Paths that lead into the allowed folder, however written."""
    cases = [
        f.path("allowed", f.exe),
        f.path("allowed", "sub", "..", f.exe),
        f.path("outside", "link-in" + f.service.exe_suffix),
        f.path("outside", "folder-link-in", f.exe),
    ]
    if f.service.target == "wine":
        cases += ["\\\\?\\" + f.path("allowed", f.exe), f.path("allowed", f.exe) + ".",
                  f.path("allowed", f.exe) + " ", f.path("allowed", f.exe).upper()]
    return cases


def test_a_refused_start_is_answered_logged_and_leaves_the_child_running(service, folders):
    marker = new_marker()
    go = folders.root / "go"
    waitfile = service_path(service, go).replace("\\", "\\\\")  # the child reads backslashes as escapes
    script = f"err:{marker}\\n;waitfile:{waitfile};err:still running\\n"
    assert start(service, script, path=folders.path("allowed", folders.exe)) == (200, "")
    after_marker(service, marker, 0)
    for path, shown in refused_cases(folders):
        answer = start(service, "err:must not run\\n", path=path)
        # Windows' final path may differ in the case of the letters the file system keeps.
        if service.target == "wine":
            answer = (answer[0], answer[1].lower())
            assert answer == (200, refusal(shown).lower()), path
        else:
            assert answer == (200, refusal(shown)), path
        assert entries(service)[-1].lower() == answer[1].lower()
    go.touch()
    following = wait_until(lambda: "still running" in (f := after_marker(service, marker, 0)) and f, TIMEOUT,
                           "the first child to go on after the refused starts")
    assert "must not run" not in following, following


def test_every_way_to_the_allowed_folder_starts_its_program(service, folders):
    for path in allowed_cases(folders):
        marker = new_marker()
        assert start(service, f"err:{marker}\\n;err:started\\n", path=path) == (200, ""), path
        assert after_marker(service, marker, 1)[0] == "started", path
    if service.target == "wine":
        marker = new_marker()
        assert start(service, marker, path=folders.path("allowed", "show_arg.cmd")) == (200, "")
        wait = after_marker  # the script echoes its argument: the marker, quoted
        assert wait(service, f'"{marker}"', 0) == []


def test_a_program_replaced_between_two_starts_is_checked_anew(service, folders):
    program = folders.allowed / ("replaced" + service.exe_suffix)
    shutil.copy2(folders.allowed / folders.exe, program)
    path = folders.path("allowed", program.name)
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;err:first\\n", path=path) == (200, "")
    assert after_marker(service, marker, 1)[0] == "first"
    # The name now leads outside: the next start checks what it opens, not what ran before.
    program.unlink()
    os.symlink(folders.outside / folders.exe, program)
    assert start(service, "err:must not run\\n", path=path)[1].lower() == \
        refusal(folders.path("outside", folders.exe)).lower()


def test_without_a_policy_every_program_may_start(service, folders):
    set_policy(service, None)
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;err:outside runs\\n", path=folders.path("outside", folders.exe)) == (200, "")
    assert after_marker(service, marker, 1)[0] == "outside runs"


@pytest.mark.skipif(TARGET != "wine", reason="only the registry can hold a policy without entries")
def test_a_policy_set_empty_allows_nothing(service, folders):
    set_policy(service, [])
    path = folders.path("allowed", folders.exe)
    assert start(service, "err:must not run\\n", path=path)[1].lower() == refusal(path).lower()
    # Deleting the value removes the policy.
    set_policy(service, None)
    marker = new_marker()
    assert start(service, f"err:{marker}\\n", path=path) == (200, "")
    after_marker(service, marker, 0)


def flip(link, targets, stop):
    """Points `link` at each of `targets` in turn, as fast as it can, until `stop` is set: the
    caller who races the service owns a link on the way to the program."""
    turn = 0
    fresh = link.with_name(link.name + ".new")
    while not stop.is_set():
        if fresh.is_symlink():
            fresh.unlink()
        os.symlink(targets[turn % len(targets)], fresh)
        os.replace(fresh, link)
        turn += 1


def test_a_link_flipped_while_starts_go_through_it_never_starts_the_program_outside(service, folders):
    # Outside, under the allowed program's name, a copy that says it ran before anything else.
    tools = service.build_dir / "tests" / "tools"
    (folders.outside / folders.exe).unlink()
    shutil.copy2(tools / ("marked_child" + service.exe_suffix), folders.outside / folders.exe)
    link = folders.root / "flip"
    os.symlink(folders.allowed, link)
    path = folders.path("flip", folders.exe)
    refused = refusal(folders.path("outside", folders.exe)).lower()
    stop = threading.Event()
    flipper = threading.Thread(target=flip, args=(link, [folders.allowed, folders.outside], stop))
    flipper.start()
    outcomes = {"started": 0, "refused": 0}
    deadline = time.monotonic() + 60
    try:
        for _ in range(100):
            assert time.monotonic() < deadline, f"100 starts took over a minute: {outcomes}"
            marker = new_marker()
            status, body = start(service, f"err:{marker}\\n", path=path)
            assert status == 200
            if body == "":
                outcomes["started"] += 1
                # The program that ran writes the marker; the marked copy would have said so first.
                after_marker(service, marker, 0)
                assert "marked child ran" not in entries(service), outcomes
            else:
                assert body.lower() == refused, body
                outcomes["refused"] += 1
    finally:
        stop.set()
        flipper.join()
    print(f"[ figures ] 100 starts through a flipped link: {outcomes}, the program outside never ran")
    # Both ways were taken: the race was run, not missed.
    assert outcomes["started"] > 0 and outcomes["refused"] > 0, outcomes


@pytest.mark.skipif(TARGET != "linux", reason="a FIFO is Linux's")
@pytest.mark.parametrize("policed", [False, True], ids=["without a policy", "with a policy"])
def test_a_fifo_named_as_the_program_is_answered_at_once_and_holds_nothing_up(service, folders, policed):
    if not policed:
        set_policy(service, None)
    fifo = folders.allowed / "fifo"
    os.mkfifo(fifo)
    began = time.monotonic()
    assert start(service, "x", path=str(fifo)) == (200, "program is not a regular file")
    print(f"[ figures ] a FIFO named as the program answered in {time.monotonic() - began:.3f} s")
    # Nothing waits for a writer: the answer, then a start and /ping after it, each at once.
    assert time.monotonic() - began < 2
    marker = new_marker()
    began = time.monotonic()
    assert start(service, f"err:{marker}\\n", path=folders.path("allowed", folders.exe)) == (200, "")
    assert request(service, "GET", "/ping").status == 200
    assert time.monotonic() - began < 2
    after_marker(service, marker, 0)


@pytest.mark.skipif(TARGET != "wine", reason="named pipes are Windows'")
@pytest.mark.parametrize("policed", [False, True], ids=["without a policy", "with a policy"])
def test_a_pipe_or_device_named_as_the_program_is_never_opened(service, folders, tmp_path, policed):
    if not policed:
        set_policy(service, None)
    name = "helper-e2e-" + uuid.uuid4().hex
    done = tmp_path / "done"
    said = tmp_path / "pipe_server.out"
    server_exe = service.build_dir / "tests" / "win32" / "pipe_server.exe"
    with open(said, "wb") as out:
        server = subprocess.Popen(["wine", str(server_exe), name, windows_path(done)], stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.DEVNULL, env=service.env)
    try:
        wait_until(lambda: b"listening" in said.read_bytes(), TIMEOUT, "the test's pipe server")
        for path in (f"\\\\.\\pipe\\{name}", f"\\\\?\\pipe\\{name}", f"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\{name}",
                     f"//?/C:/../pipe/{name}", f"\\\\?/C:/../pipe/{name}", f"\\\\localhost\\pipe\\{name}",
                     "//?/C:/../NUL", "\\\\.\\NUL", "NUL"):
            assert start(service, "x", path=path) == (200, "program path names a device, not a file"), path
        done.touch()
        assert server.wait(timeout=TIMEOUT) == 0
    finally:
        done.touch()
        if server.poll() is None:
            server.kill()
    assert said.read_bytes().split() == [b"listening", b"no", b"client"]


@pytest.mark.skipif(TARGET != "wine", reason="batch files are Windows'")
def test_an_allowed_script_reached_by_a_name_that_is_no_script_still_takes_its_argument_as_data(service, folders):
    # A link named like a program, outside, to the allowed script: the checked file is the script,
    # and cmd.exe is what runs it, with the argument quoted as a script's, never as commands.
    link = folders.outside / "innocent.exe"
    os.symlink(folders.allowed / "show_arg.cmd", link)
    pwned = folders.root / "PWNED.txt"
    marker = new_marker()
    arg = f'{marker}" & echo pwned> {service_path(service, pwned)} & rem "'
    assert start(service, arg, path=folders.path("outside", "innocent.exe")) == (200, "")
    line = wait_until(lambda: next((e for e in entries(service) if marker in e), None), TIMEOUT, "the script's echo")
    assert line.startswith('"') and line.endswith('"'), line
    assert not pwned.exists()
