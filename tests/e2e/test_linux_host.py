"""The Linux host: SIGTERM and SIGINT end helper at once with exit code 0."""
import http.client
import signal
import subprocess

import pytest

from conftest import TARGET, port_answers

pytestmark = pytest.mark.skipif(TARGET != "linux", reason="the foreground host is the linux target's")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_ends_helper_with_zero(service, sig):
    # A connection left open does not hold the end up: nothing is shut down in order.
    idle = http.client.HTTPConnection(service.host, service.port, timeout=30)
    idle.connect()
    try:
        code = service.stop(sig)
        assert code == 0
        assert not port_answers()
    finally:
        idle.close()
        service.start()


@pytest.mark.parametrize("args", [["--bogus"], ["--allow"], ["--allow", "/opt/", "extra"], ["--allow", ""],
                                  ["--allow", "/opt/", "--allow", ""]],
                         ids=["unknown option", "--allow without a path", "stray argument", "--allow with an empty path",
                              "an empty path among others"])
def test_a_command_line_it_does_not_know_ends_helper_with_2_and_its_usage(service, args):
    # Never a service running without the policy its administrator meant.
    result = subprocess.run([str(service.executable), *args], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60)
    assert result.returncode == 2
    assert result.stderr.decode().startswith("helper: usage: helper [--allow PATH]...")
    assert port_answers()  # the running helper was never touched
