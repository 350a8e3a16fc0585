"""The launch policy end to end: set as an administrator sets it (`reg add` of the service's
AllowedPrograms under Wine, `--allow` on the Linux host's command line), it lets the programs of
its list start, refuses every other one (however its path is written) with the same answer as a
failed launch, and a refused start leaves the running child alone."""
import os
import shutil

import pytest

from conftest import wait_until
from test_hub import TIMEOUT, after_marker, child_path, entries, new_marker, service_path, start

POLICY_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\tessaroHelperService\Parameters"


def refusal(program):
    """The answer for a refused program: its resolved name, quoted as the service quotes texts."""
    quoted = program.replace("\\", "\\\\").replace('"', '\\"')
    return f'the service\'s launch policy does not allow the program "{quoted}"'


def set_policy(service, entries_):
    """Sets the policy's list (none: no policy). Linux reads it at start; Windows at every start."""
    if service.target == "linux":
        service.stop()
        service.args = [arg for entry in entries_ for arg in ("--allow", entry)]
        service.start()
        return
    if entries_:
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
        set_policy(service, [])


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


def test_without_entries_every_program_may_start(service, folders):
    set_policy(service, [])
    marker = new_marker()
    assert start(service, f"err:{marker}\\n;err:outside runs\\n", path=folders.path("outside", folders.exe)) == (200, "")
    assert after_marker(service, marker, 1)[0] == "outside runs"
