"""Small HTTP/1.x and HTTP/2 clients for the end-to-end tests: exact bytes in, parsed answers out."""
import socket
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

TIMEOUT = 30.0


class Http1Response:
    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    def __repr__(self):
        return f"<{self.version} {self.status} {self.headers} {self.body!r}>"


def connect(service):
    s = socket.create_connection((service.host, service.port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Http1Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def read_response(self, head_only=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.append((name.strip().lower(), value.strip()))
        response = Http1Response(version, int(status), reason, headers, b"")
        if head_only or response.status == 100:
            return response
        length = int(response.header("content-length"))
        while len(self.buffer) < length:
            self._fill()
        response.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return response

    def closed(self):
        """True when the server has closed the connection and sent nothing more."""
        if self.buffer:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def exchange(service, raw, count=1, head_only=False):
    """Sends raw bytes on a new connection and reads `count` responses."""
    with connect(service) as s:
        s.sendall(raw)
        reader = Http1Reader(s)
        responses = [reader.read_response(head_only=head_only) for _ in range(count)]
        return responses if count > 1 else responses[0]


def request(service, method, path, body=None, headers=None, version="HTTP/1.1"):
    lines = [f"{method} {path} {version}"]
    headers = dict(headers or {})
    if version == "HTTP/1.1":
        headers.setdefault("Host", f"127.0.0.1:{service.port}")
    if body is not None:
        headers.setdefault("Content-Length", str(len(body)))
    lines += [f"{k}: {v}" for k, v in headers.items()]
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")
    return exchange(service, raw, head_only=(method == "HEAD"))


class H2Response:
    def __init__(self):
        self.headers = []
        self.informational = []
        self.body = b""
        self.ended = False
        self.reset = None

    @property
    def status(self):
        return int(dict(self.headers)[":status"])

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        assert len(values) <= 1
        return values[0] if values else None


class H2Client:
    """An HTTP/2 client by prior knowledge over a plain socket."""

    def __init__(self, service):
        self.sock = connect(service)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.remote_settings = {}
        self.connection_window_updates = 0
        self.responses = {}
        self.terminated = None

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, method, path, body=None, headers=None, end_stream=True, authority=None):
        stream_id = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"),
                (":authority", authority or "127.0.0.1:47890")]
        hdrs += list((headers or {}).items())
        self.conn.send_headers(stream_id, hdrs, end_stream=(body is None and end_stream))
        if body is not None:
            self.conn.send_data(stream_id, body, end_stream=end_stream)
        self.responses[stream_id] = H2Response()
        self.sock.sendall(self.conn.data_to_send())
        return stream_id

    def pump(self, until, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not until():
            remaining = deadline - time.monotonic()
            assert remaining > 0, "timed out waiting for the server"
            self.sock.settimeout(remaining)
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            for event in self.conn.receive_data(data):
                self._handle(event)
            out = self.conn.data_to_send()
            if out:
                self.sock.sendall(out)

    def _handle(self, event):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            for key, change in event.changed_settings.items():
                self.remote_settings[key] = change.new_value
        elif isinstance(event, h2.events.WindowUpdated) and event.stream_id == 0:
            self.connection_window_updates += event.delta
        elif isinstance(event, h2.events.InformationalResponseReceived):
            self.responses[event.stream_id].informational.append(event.headers)
        elif isinstance(event, h2.events.ResponseReceived):
            self.responses[event.stream_id].headers = event.headers
        elif isinstance(event, h2.events.DataReceived):
            self.responses[event.stream_id].body += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.responses[event.stream_id].ended = True
        elif isinstance(event, h2.events.StreamReset):
            if event.stream_id in self.responses:
                self.responses[event.stream_id].reset = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event

    def wait(self, stream_id, timeout=TIMEOUT):
        r = self.responses[stream_id]
        self.pump(lambda: r.ended or r.reset is not None, timeout)
        return r

    def request(self, method, path, body=None, headers=None, authority=None):
        return self.wait(self.send(method, path, body, headers, authority=authority))
