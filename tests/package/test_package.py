"""helper.msi's life under Wine's installer, in a Wine prefix of its own (WINEPREFIX, started by
scripts/test-package.sh): install, the launch policy it sets, a major upgrade, removal; each
step checked from outside the package (the service manager, the files, the registry, the port).

What Wine's installer does differently, and what this test does about it, is reproduced apart
from the service by packaging/probe/run.sh.
"""
import http.client
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from conftest import HOST, PORT, SERVICE_NAME, port_answers, wait_until, windows_path  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("HELPER_BUILD_DIR", "build/mingw")).resolve()
PREFIX = pathlib.Path(os.environ["WINEPREFIX"])
INSTALLED = PREFIX / "drive_c" / "Program Files" / "tessaro" / "helper.exe"
SERVICE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\{SERVICE_NAME}"
PARAMETERS_KEY = SERVICE_KEY + r"\Parameters"
SERVICE_WIN32_OWN_PROCESS = 0x10
SERVICE_AUTO_START = 2
ERROR_SERVICE_DOES_NOT_EXIST = 1060
STEP_BOUND = 60.0  # seconds for an install, an upgrade or a removal


class Wine:
    def __init__(self, work):
        self.work = work
        self.calls = 0
        self.env = dict(os.environ, WINEDEBUG="-all")

    def run(self, *args, timeout=120):
        """(exit code, stdout text): output through files, which Wine's background processes may keep."""
        self.calls += 1
        out_path = self.work / f"wine-{self.calls}.out"
        with open(out_path, "wb") as out:
            code = subprocess.run(["wine", *map(str, args)], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, env=self.env, timeout=timeout).returncode
        return code, out_path.read_bytes().decode(errors="replace")

    def msiexec(self, *args):
        """Runs msiexec quietly with a verbose log; returns (exit code, seconds taken)."""
        log = self.work / f"msiexec-{self.calls + 1}.log"
        began = time.monotonic()
        code, _ = self.run("msiexec", *args, "/qn", "/l*v", windows_path(log), timeout=2 * STEP_BOUND)
        return code, time.monotonic() - began

    def scm(self, verb, *rest):
        code, out = self.run(BUILD_DIR / "tests" / "win32" / "scm_client.exe", verb, SERVICE_NAME, *rest)
        fields = {"raw": out.strip()}
        for pair in out.split():
            key, _, value = pair.partition("=")
            fields[key] = int(value) if value.lstrip("-").isdigit() else value
        return fields

    def reg_values(self, key):
        """{name: (type, data)} of the key's values, or None when the key does not exist."""
        code, out = self.run("reg", "query", key)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            match = re.match(r"\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
            if match:
                values[match[1]] = (match[2], match[3].strip())
        return values

    def services_running(self, image):
        """Names of the registered services whose program is `image` (case ignored)."""
        code, out = self.run("reg", "query", r"HKLM\SYSTEM\CurrentControlSet\Services", "/s", "/v", "ImagePath")
        assert code == 0, out
        names, key = [], None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                key = line.rsplit("\\", 1)[-1].strip()
            elif "ImagePath" in line and line.split("REG_", 1)[-1].split(None, 1)[-1].strip().lower() == image.lower():
                names.append(key)
        return names


def file_version(path):
    """major.minor.patch of the program's version resource (VS_FIXEDFILEINFO)."""
    data = path.read_bytes()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    assert at >= 0, f"{path} has no version resource"
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"


def get(path):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def start_child(path, arg):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        connection.request("POST", "/start", json.dumps({"path": path, "arg": arg}),
                           {"content-type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def assert_running(wine, version, account="LocalSystem"):
    """The service is registered once, as installed, running this version, and answers /ping."""
    status = wine_status = wine.scm("wait", "RUNNING", int(STEP_BOUND * 1000))
    assert status.get("reached") == 1, wine_status["raw"]
    assert status["type"] == SERVICE_WIN32_OWN_PROCESS
    config = wine.reg_values(SERVICE_KEY)
    assert config["Start"] == ("REG_DWORD", f"0x{SERVICE_AUTO_START:x}")
    assert config["ObjectName"] == ("REG_SZ", account)
    assert config["ImagePath"] == ("REG_SZ", r"C:\Program Files\tessaro\helper.exe")
    assert wine.services_running(config["ImagePath"][1]) == [SERVICE_NAME]
    assert file_version(INSTALLED) == version
    wait_until(port_answers, STEP_BOUND, f"the service to answer on {HOST}:{PORT}", poll=0.05)
    assert get("/ping") == (200, b"2024125")
    return status["pid"]


def test_install_policy_upgrade_and_removal(tmp_path):
    wine = Wine(tmp_path)
    msi = BUILD_DIR / "packaging" / "helper.msi"
    next_msi = BUILD_DIR / "packaging" / "helper-next.msi"
    older, newer = "0.1.0", "0.1.1"
    assert file_version(BUILD_DIR / "src" / "helper.exe") == older
    # A run that failed half-way leaves its package installed: remove it, whichever it is.
    for package in (next_msi, msi):
        wine.msiexec("/x", windows_path(package))
    assert wine.scm("query").get("error") == ERROR_SERVICE_DOES_NOT_EXIST
    assert not port_answers(), f"{HOST}:{PORT} is served before the install"

    # The launch policy, once set, allows one folder; a copy of the test child sits inside, one outside.
    allowed, outside = tmp_path / "allowed", tmp_path / "outside"
    for folder in (allowed, outside):
        folder.mkdir()
        shutil.copy2(BUILD_DIR / "tests" / "tools" / "child.exe", folder / "child.exe")
    policy = windows_path(allowed) + "\\"

    # With the launch policy: one folder allowed.
    refused = windows_path(outside / "child.exe")
    code, took = wine.msiexec("/i", windows_path(msi), f"ALLOWEDPROGRAMS={policy}")
    assert code == 0, f"install ended with {code}"
    assert took < STEP_BOUND
    print(f"install: {took:.1f} s")
    first_pid = assert_running(wine, older)
    assert wine.reg_values(PARAMETERS_KEY)["AllowedPrograms"] == ("REG_MULTI_SZ", policy)
    # The program outside is refused; one inside runs, and lives on through the upgrade and the
    # removal (it waits for a file the test makes at the end).
    assert start_child(refused, "pid") == (
        200, f'the service\'s launch policy does not allow the program "{refused.replace(chr(92), chr(92) * 2)}"')
    go, lived = tmp_path / "go", tmp_path / "lived"
    escaped = {path: windows_path(path).replace("\\", "\\\\") for path in (go, lived)}  # the child's escapes
    assert start_child(windows_path(allowed / "child.exe"), f"waitfile:{escaped[go]};touch:{escaped[lived]}") == (200, "")

    # The newer package, given no settings: it keeps the policy (an upgrade never drops it).
    code, took = wine.msiexec("/i", windows_path(next_msi))
    assert code == 0, f"upgrade ended with {code}"
    assert took < STEP_BOUND
    print(f"upgrade: {took:.1f} s")
    assert assert_running(wine, newer) != first_pid
    assert wine.reg_values(PARAMETERS_KEY)["AllowedPrograms"] == ("REG_MULTI_SZ", policy)
    assert start_child(refused, "pid")[1].startswith("the service's launch policy does not allow")

    code, took = wine.msiexec("/x", windows_path(next_msi))
    assert code == 0, f"removal ended with {code}"
    assert took < STEP_BOUND
    print(f"removal: {took:.1f} s")
    assert wine.scm("query").get("error") == ERROR_SERVICE_DOES_NOT_EXIST
    assert wine.reg_values(PARAMETERS_KEY) is None
    assert wine.reg_values(SERVICE_KEY) is None
    assert not port_answers()
    if INSTALLED.exists():
        # Wine's RemoveFiles cannot delete the program of a service whose process still ends after
        # it reported SERVICE_STOPPED, and says nothing (packaging/probe/run.sh, case "linger"):
        # helper.exe lives on for its stop answer to leave Wine's control thread (see
        # let_the_stop_answer_go_out in src/service/windows/service.cpp), which Windows runs on
        # the dispatcher's thread instead. Held here: the file is
        # the one the package installed and nothing holds it once the process has ended.
        assert file_version(INSTALLED) == newer
        INSTALLED.unlink()
        INSTALLED.parent.rmdir()
    assert not INSTALLED.parent.exists(), "the package left files in its folder"

    go.touch()
    wait_until(lived.exists, STEP_BOUND, "the child started before the upgrade to carry on")

    # Installed without settings: no policy (not even an empty one, which would allow nothing),
    # so the program outside runs.
    code, took = wine.msiexec("/i", windows_path(msi))
    assert (code, took < STEP_BOUND) == (0, True), f"plain install ended with {code} after {took:.1f} s"
    assert_running(wine, older)
    assert "AllowedPrograms" not in (wine.reg_values(PARAMETERS_KEY) or {})
    assert start_child(refused, "pid") == (200, "")
    code, took = wine.msiexec("/x", windows_path(msi))
    assert (code, took < STEP_BOUND) == (0, True), f"removal ended with {code} after {took:.1f} s"
    if INSTALLED.exists():  # as above
        INSTALLED.unlink()
        INSTALLED.parent.rmdir()
    assert not INSTALLED.parent.exists(), "the package left files in its folder"

