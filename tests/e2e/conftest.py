import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))


class LinuxService:
    host = "127.0.0.1"
    port = 47890
    target = "linux"
    exe_suffix = ""

    def __init__(self, build_dir):
        self.build_dir = Path(build_dir)
        self.tools_dir = str(self.build_dir / "tests" / "tools")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([str(self.build_dir / "src" / "helper")], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("helper did not listen")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(30)


@pytest.fixture(scope="session")
def service():
    s = LinuxService(os.environ.get("HELPER_BUILD_DIR", "build/linux"))
    s.start()
    yield s
    s.stop()
