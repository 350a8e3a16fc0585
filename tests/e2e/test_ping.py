"""GET /ping on both targets."""
import http.client


def get_ping(connection):
    connection.request("GET", "/ping")
    response = connection.getresponse()
    return response.status, response.getheader("Content-Type"), response.read()


def test_ping_answers_the_fixed_text(service):
    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        assert get_ping(connection) == (200, "text/plain; charset=utf-8", b"2024125")
    finally:
        connection.close()


def test_pings_on_one_persistent_connection_are_all_answered(service):
    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        connection.connect()
        first_socket = connection.sock
        for _ in range(3):
            assert get_ping(connection) == (200, "text/plain; charset=utf-8", b"2024125")
            # http.client would silently reconnect if the server had closed the connection.
            assert connection.sock is first_socket
    finally:
        connection.close()


def test_restarted_service_answers_again(service):
    service.restart()
    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        assert get_ping(connection) == (200, "text/plain; charset=utf-8", b"2024125")
    finally:
        connection.close()
