"""End-to-end suite: one suite, two targets, chosen by HELPER_E2E_TARGET.

- linux: the Linux `helper` from HELPER_BUILD_DIR (default build/linux), started directly.
         Tests that measure the service's memory run the `helper` of HELPER_PLAIN_BUILD_DIR, a
         build without sanitizers, when it is given (the children stay those of HELPER_BUILD_DIR).
- wine:  `helper.exe` from HELPER_BUILD_DIR (default build/mingw), installed as the own-process
         service "tessaroHelperService" in a private Wine prefix and driven through Wine's
         service manager with tests/win32/scm_client.exe. WINEPREFIX names the prefix when the
         caller (scripts/test-e2e.sh) has started it; otherwise the suite starts and ends the
         prefix .cache/wine/e2e itself.

Every wait is bounded; nothing sleeps for synchronisation.
"""
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

# The suite's helpers (http_client.py) are imported by plain module name.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

HOST = "127.0.0.1"
PORT = 47890
SERVICE_NAME = "tessaroHelperService"
ROOT = pathlib.Path(__file__).resolve().parents[2]

TARGET = os.environ.get("HELPER_E2E_TARGET", "linux")
if TARGET not in ("linux", "wine"):
    raise pytest.UsageError(f"HELPER_E2E_TARGET must be linux or wine, not {TARGET!r}")
BUILD_DIR = pathlib.Path(
    os.environ.get("HELPER_BUILD_DIR", ROOT / "build" / ("linux" if TARGET == "linux" else "mingw"))
).resolve()

# Generous: these machines are shared, and Wine's first start of a program is slow.
START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
COMMAND_TIMEOUT = 120.0


def wait_until(predicate, timeout, what, poll=0.02):
    """Polls `predicate` until it returns a true value; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(poll)


def port_answers(host=HOST, port=PORT):
    """True when something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def fail_port_taken():
    """Fails with what the system knows about the listener that holds the port."""
    listeners = subprocess.run(
        ["ss", "-tlnp", f"sport = :{PORT}"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30
    ).stdout
    pytest.fail(f"{HOST}:{PORT} is already served by another process:\n{listeners}")


def windows_path(path):
    """The path of a Linux file as a Wine program sees it (drive Z: is the Linux root)."""
    return "Z:" + str(path).replace("/", "\\")


class LinuxService:
    """The Linux `helper`, run in the foreground as a child of the test session."""

    target = "linux"
    exe_suffix = ""

    def __init__(self, build_dir, work_dir):
        self.host = HOST
        self.port = PORT
        self.build_dir = build_dir
        self.executable = build_dir / "src" / "helper"
        self.tools_dir = str(build_dir / "tests" / "tools")
        self.work_dir = work_dir
        self.process = None
        self.starts = 0
        self.args = []  # the command line's options (the launch policy's --allow PATH)
        if not self.executable.is_file():
            pytest.exit(f"no {self.executable}: build the Linux target first", returncode=2)

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def start(self, env=None):
        """Starts helper, with `env` as its environment when given."""
        if port_answers():
            fail_port_taken()
        self.starts += 1
        self.log_path = self.work_dir / f"helper-{self.starts}.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [str(self.executable), *self.args], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=env
            )

        def ready():
            if self.process.poll() is not None:
                pytest.fail(f"helper ended with {self.process.returncode}: {self.log_path.read_text()!r}")
            return port_answers()

        wait_until(ready, START_TIMEOUT, f"helper to answer on {HOST}:{PORT}")

    def stop(self, sig=signal.SIGTERM):
        """Ends helper the way its users do (SIGTERM, or Ctrl+C's SIGINT); returns its exit code."""
        if self.process is None:
            return None
        self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)
            pytest.fail(f"helper did not end on {signal.Signals(sig).name}")
        self.process = None
        return code

    def restart(self, env=None):
        code = self.stop()
        assert code == 0, f"helper ended with {code} on SIGTERM"
        self.start(env)

    def scm(self, *args):
        raise RuntimeError("the service manager exists only for the wine target")

    def close(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)
            self.process = None


class WineService:
    """helper.exe installed and driven as a Windows service in a private Wine prefix."""

    target = "wine"
    exe_suffix = ".exe"

    def __init__(self, build_dir, work_dir):
        self.host = HOST
        self.port = PORT
        self.build_dir = build_dir
        self.executable = build_dir / "src" / "helper.exe"
        self.scm_client = build_dir / "tests" / "win32" / "scm_client.exe"
        self.probe = build_dir / "tests" / "win32" / "serve_api_probe.exe"
        self.tools_dir = windows_path(build_dir / "tests" / "tools")
        self.work_dir = work_dir
        for program in (self.executable, self.scm_client, self.probe):
            if not program.is_file():
                pytest.exit(f"no {program}: build the mingw target first", returncode=2)
        self.own_prefix = "WINEPREFIX" not in os.environ
        if self.own_prefix:
            self.prefix = self._prefix_script("start").strip()
        else:
            self.prefix = os.environ["WINEPREFIX"]
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.pid = None
        self.calls = 0

    def _prefix_script(self, action):
        return subprocess.run(
            [str(ROOT / "scripts" / "wine-prefix.sh"), "e2e", action],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True, timeout=600,
        ).stdout

    def wine(self, *args, timeout=COMMAND_TIMEOUT):
        """Runs a Wine program; returns (exit code, stdout bytes, stderr bytes).

        Output goes through files, never pipes: a background Wine process that inherited a pipe
        would keep it open and make the read hang.
        """
        self.calls += 1
        out_path = self.work_dir / f"wine-{self.calls}.out"
        err_path = self.work_dir / f"wine-{self.calls}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            code = subprocess.run(
                ["wine", *map(str, args)], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=self.env, timeout=timeout,
            ).returncode
        return code, out_path.read_bytes(), err_path.read_bytes()

    def scm(self, *args, timeout=COMMAND_TIMEOUT):
        """Runs scm_client.exe (verb first, the service name is added) and parses its key=value line."""
        verb, *rest = args
        code, out, err = self.wine(self.scm_client, verb, SERVICE_NAME, *rest, timeout=timeout)
        fields = {"rc": code, "raw": out.decode(errors="replace").strip(), "stderr": err.decode(errors="replace")}
        for pair in fields["raw"].split():
            key, _, value = pair.partition("=")
            fields[key] = int(value) if value.lstrip("-").isdigit() else value
        return fields

    def sc(self, *args):
        """Wine's own sc.exe, for the verbs it has."""
        return self.wine("sc", *args)

    def install(self):
        # Never let a crash start Wine's debugger, which would wait forever for someone.
        self.wine("reg", "delete", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug", "/v", "Debugger", "/f")
        existing = self.scm("query")
        if existing.get("ok") == 1:
            if existing["state"] != "STOPPED":
                self.scm("stop", int(STOP_TIMEOUT * 1000))
            code, out, err = self.sc("delete", SERVICE_NAME)
            assert code == 0, f"sc delete failed: {out!r} {err!r}"
        code, out, err = self.sc(
            "create", SERVICE_NAME, "binPath=", windows_path(self.executable), "type=", "own"
        )
        assert code == 0, f"sc create failed ({code}): {out!r} {err!r}"

    def start(self):
        if port_answers():
            fail_port_taken()
        started = self.scm("start")
        assert started.get("ok") == 1, f"StartServiceW failed: {started['raw']}"
        running = self.scm("wait", "RUNNING", int(START_TIMEOUT * 1000))
        assert running.get("reached") == 1, f"service not RUNNING: {running['raw']}"
        self.pid = running["pid"]

        def ready():
            if port_answers():
                return True
            state = self.scm("query")
            if state.get("state") != "RUNNING":
                pytest.fail(f"service left RUNNING before answering: {state['raw']}")
            return False

        wait_until(ready, START_TIMEOUT, f"the service to answer on {HOST}:{PORT}", poll=0.05)

    def stop(self):
        """Stops the service; returns scm_client's report (ok, error, process_exit, final_state...)."""
        result = self.scm("stop", int(STOP_TIMEOUT * 1000), timeout=2 * STOP_TIMEOUT)
        self.pid = None
        return result

    def restart(self):
        result = self.stop()
        assert result.get("ok") == 1 and result.get("process_ended") == 1, f"stop failed: {result['raw']}"
        self.start()

    def close(self):
        try:
            state = self.scm("query")
            if state.get("ok") == 1 and state["state"] != "STOPPED":
                self.stop()
            self.sc("delete", SERVICE_NAME)
        finally:
            if self.own_prefix:
                self._prefix_script("stop")


@pytest.fixture(scope="session")
def service():
    """The service under test, started once for the session and ended at its end.

    Tests that stop it start it again before they finish (restart() or start() in a finally).
    """
    with tempfile.TemporaryDirectory(prefix="helper-e2e-") as work:
        work_dir = pathlib.Path(work)
        if TARGET == "linux":
            svc = LinuxService(BUILD_DIR, work_dir)
        else:
            svc = WineService(BUILD_DIR, work_dir)
        try:
            if TARGET == "wine":
                svc.install()
            svc.start()
            yield svc
        finally:
            svc.close()


# ASan keeps freed memory in a quarantine (256 MiB by default) to catch late uses, keeps free
# pages, and ignores glibc's malloc_trim, with which the service gives its heap back: the resident
# set of a sanitized service shows the sanitizer as much as the service. Memory is measured on a
# build without sanitizers, the allocator the users run, when there is one; else on the sanitized
# build without the quarantine.
PLAIN_BUILD_DIR = os.environ.get("HELPER_PLAIN_BUILD_DIR")
QUARANTINE_FREE = "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100"


@pytest.fixture
def measured_service(service):
    """The service for a test that measures its memory: on Linux restarted as the plain build's
    helper (or without ASan's quarantine), and restarted as before afterwards."""
    if service.target != "linux":
        yield service
        return
    sanitized = service.executable
    if PLAIN_BUILD_DIR:
        plain = pathlib.Path(PLAIN_BUILD_DIR).resolve() / "src" / "helper"
        if not plain.is_file():
            pytest.exit(f"no {plain}: build the plain Linux helper first", returncode=2)
        code = service.stop()
        assert code == 0, f"helper ended with {code} on SIGTERM"
        service.executable = plain
        service.start()
    else:
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), QUARANTINE_FREE]))
        service.restart(env=dict(os.environ, ASAN_OPTIONS=options))
    try:
        yield service
    finally:
        code = service.stop()
        service.executable = sanitized
        service.start()
        assert code == 0, f"helper ended with {code} on SIGTERM"
