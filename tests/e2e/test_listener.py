"""The listener set-up failure, on both targets: while the service holds 127.0.0.1:47890, a
second serve_api cannot bind. It writes the failure text to standard error and ends with the
listener failure exit code (2), and the running service is not disturbed."""
import errno
import http.client
import os
import subprocess

LISTENER_FAILURE_EXIT_CODE = 2


def expected_text(service):
    if service.target == "linux":
        code, message = errno.EADDRINUSE, os.strerror(errno.EADDRINUSE)
    else:
        # Wine has no text for WSAEADDRINUSE: the fallback names the number.
        code, message = 10048, "Unknown error 10048"
    return f"error binding to 127.0.0.1:47890: error creating server listener: {message} (os error {code})\n"


def run_second_listener(service):
    if service.target == "linux":
        result = subprocess.run(
            [str(service.executable)], stdin=subprocess.DEVNULL, capture_output=True, timeout=60
        )
        return result.returncode, result.stdout, result.stderr
    # A service has no standard error: serve_api runs outside the service manager here.
    return service.wine(service.probe)


def test_second_listener_fails_with_the_address_in_use_text(service):
    code, out, err = run_second_listener(service)
    assert err.decode() == expected_text(service)
    assert out == b""
    assert code == LISTENER_FAILURE_EXIT_CODE

    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        connection.request("GET", "/ping")
        assert connection.getresponse().read() == b"2024125"
    finally:
        connection.close()
