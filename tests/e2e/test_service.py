"""helper.exe as a Windows service under Wine's service manager, and run from a prompt."""
import http.client
import socket

import pytest

from conftest import HOST, PORT, STOP_TIMEOUT, TARGET, port_answers

pytestmark = pytest.mark.skipif(TARGET != "wine", reason="the service manager exists only for the wine target")

SERVICE_WIN32_OWN_PROCESS = 0x10
SERVICE_ACCEPT_STOP = 0x1
SERVICE_CONTROL_PAUSE = 2
SERVICE_CONTROL_INTERROGATE = 4
ERROR_INVALID_SERVICE_CONTROL = 1052
WSAEADDRINUSE = 10048
LISTENER_FAILURE_EXIT_CODE = 2


def ping(service):
    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        connection.request("GET", "/ping")
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def test_installed_as_own_process_service_and_running_with_only_stop_accepted(service):
    status = service.scm("query")
    assert status["ok"] == 1, status["raw"]
    assert status["type"] == SERVICE_WIN32_OWN_PROCESS
    assert status["state"] == "RUNNING"
    # Stop only: not pausable, no shutdown or other notifications.
    assert status["controls"] == SERVICE_ACCEPT_STOP
    assert status["pid"] == service.pid != 0
    assert (status["win32_exit"], status["service_exit"], status["checkpoint"], status["wait_hint"]) == (0, 0, 0, 0)
    assert ping(service) == (200, b"2024125")


def test_interrogate_is_answered_and_changes_nothing(service):
    reply = service.scm("control", SERVICE_CONTROL_INTERROGATE)
    assert (reply["ok"], reply["error"]) == (1, 0), reply["raw"]
    assert (reply["reply_state"], reply["reply_controls"]) == ("RUNNING", SERVICE_ACCEPT_STOP)
    status = service.scm("query")
    assert (status["state"], status["pid"]) == ("RUNNING", service.pid)
    assert ping(service) == (200, b"2024125")


def test_pause_is_refused_by_the_service_manager(service):
    reply = service.scm("control", SERVICE_CONTROL_PAUSE)
    assert (reply["ok"], reply["error"]) == (0, ERROR_INVALID_SERVICE_CONTROL), reply["raw"]
    status = service.scm("query")
    assert (status["state"], status["pid"]) == ("RUNNING", service.pid)


def test_stop_reports_stopped_ends_the_process_with_zero_and_starts_again(service):
    old_pid = service.pid
    try:
        result = service.stop()
        # The stop command succeeds (no broken pipe): the service told the manager it stopped.
        assert (result["ok"], result["error"]) == (1, 0), result["raw"]
        assert result["pid"] == old_pid
        assert result["process_opened"] == 1 and result["process_ended"] == 1, result["raw"]
        assert result["process_exit"] == 0
        assert result["reached"] == 1 and result["final_state"] == "STOPPED", result["raw"]
        assert (result["final_win32_exit"], result["final_service_exit"], result["final_pid"]) == (0, 0, 0)
        assert not port_answers()
    finally:
        service.start()
    assert service.pid != old_pid
    assert ping(service) == (200, b"2024125")


def test_listener_failure_is_told_to_the_service_manager(service):
    result = service.stop()
    assert result["process_ended"] == 1, result["raw"]
    holder = socket.socket()
    try:
        # Connections the service just had may linger in TIME_WAIT on the port; address reuse
        # lets the holder bind past them, and still no second listener can share the port.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen()
        started = service.scm("start")
        assert started["ok"] == 1, started["raw"]
        # RUNNING comes first, then the listener fails and the service reports it stopped with
        # the socket error; its process ends with the listener failure exit code.
        stopped = service.scm("wait", "STOPPED", int(STOP_TIMEOUT * 1000))
        assert stopped["reached"] == 1, stopped["raw"]
        assert (stopped["win32_exit"], stopped["service_exit"], stopped["pid"]) == (WSAEADDRINUSE, 0, 0)
    finally:
        holder.close()
        service.start()
    assert ping(service) == (200, b"2024125")


def test_run_from_a_prompt_writes_the_dispatcher_error_and_exits_with_1(service):
    code, out, err = service.wine(service.executable)
    # Wine's text for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    assert err.decode() == (
        'Error: Winapi(Os { code: 1063, kind: Uncategorized, message: "Service controller connect failed." })\n'
    )
    assert out == b""
    assert code == 1
    # The service itself is not disturbed.
    assert ping(service) == (200, b"2024125")
