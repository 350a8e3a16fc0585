"""The Linux host: SIGTERM and SIGINT end helper at once with exit code 0."""
import http.client
import signal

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
