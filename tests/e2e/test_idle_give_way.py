"""Idle connections give way at the connection cap. Past the cap, a new peer is served as soon as
an open connection waits for its peer with nothing under way (HTTP/1 between requests, HTTP/2
without an open stream): the one idle the longest closes cleanly, as keep-alive clients expect of
a server, and the new peer does not wait in the backlog for an idle timer."""
import resource
import time

import pytest

from http_client import H2Client, Http1Reader, connect
from support import PING_REQUEST as PING
from test_hostile_h1 import CONNECTION_CAP

IDLE_PEERS = 600
# How long a peer past the cap may wait for its /ping, connection included.
SERVED_WITHIN = 1.0


@pytest.fixture(autouse=True)
def descriptors():
    """This process holds every connection: its soft descriptor limit goes up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = IDLE_PEERS + 256
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"{IDLE_PEERS} connections need {needed} descriptors; the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed) if hard == resource.RLIM_INFINITY else hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Http1Peer:
    def __init__(self, service):
        self.sock = connect(service)
        self.reader = Http1Reader(self.sock)

    def ping(self):
        self.sock.sendall(PING)
        response = self.reader.read_response()
        assert (response.status, response.body) == (200, b"2024125"), response

    def check_gave_way(self):
        """Closed by the service with nothing sent: an end of stream, not a reset."""
        self.sock.settimeout(10)
        assert self.sock.recv(1) == b""

    def close(self):
        self.sock.close()


class Http2Peer:
    def __init__(self, service):
        self.client = H2Client(service)

    def ping(self):
        response = self.client.request("GET", "/ping")
        assert (response.status, response.body) == (200, b"2024125")

    def check_gave_way(self):
        """GOAWAY (NO_ERROR) naming the last stream it answered, then the close."""
        self.client.pump(lambda: self.client.terminated is not None, timeout=10)
        ended = self.client.terminated
        assert (ended.error_code, ended.last_stream_id) == (0, max(self.client.responses)), ended
        self.client.sock.settimeout(10)
        assert self.client.sock.recv(65536) == b""

    def close(self):
        self.client.close()


@pytest.mark.parametrize("peer", [Http1Peer, Http2Peer], ids=["http1", "http2"])
def test_past_the_cap_the_connection_idle_the_longest_gives_way(service, peer):
    opened = []
    try:
        past_the_cap = []
        for i in range(IDLE_PEERS):
            began = time.monotonic()
            p = peer(service)
            p.ping()
            opened.append(p)
            if len(opened) > CONNECTION_CAP:
                past_the_cap.append(time.monotonic() - began)
            elif len(opened) == CONNECTION_CAP:
                # At the cap and nobody waiting: nothing gives way.
                opened[0].ping()
        began = time.monotonic()
        newcomer = peer(service)
        newcomer.ping()
        took = time.monotonic() - began
        opened.append(newcomer)
        print(f"{peer.__name__}: a new peer's /ping beside {IDLE_PEERS} idle connections took {took * 1000:.0f} ms; "
              f"past the cap the slowest took {max(past_the_cap) * 1000:.0f} ms")
        assert took <= SERVED_WITHIN
        assert max(past_the_cap) <= SERVED_WITHIN

        # The first to go was the one idle the longest, not the oldest: opened[0], asked again at
        # the cap, stays open and served, as do the latest.
        opened[1].check_gave_way()
        opened[0].ping()
        opened[-2].ping()
    finally:
        for p in opened:
            p.close()
