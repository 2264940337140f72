"""Slow clients: many connections that trickle a request head or body a byte at a time. The
gateway's time limits must close them (the first head within 5 s of the connection, a later
head within 5 s of its first byte, a body that goes silent for 5 s), while a canary is served
throughout and memory and descriptors come back afterwards."""
import select
import socket
import time

import pytest

from conftest import Canary, Memory, client_sockets, ok_upstream_handler, open_fds, scaled

LIMIT = 5.0  # the head limit and the body's silence limit
SLACK = 3.0  # a shared, loaded machine


class Trickler:
    """One slow client. `lead` is sent at once (and, when `await_answer`, its answer read);
    then `trickle` one byte every `interval` seconds, then nothing. Records when its trickle
    began, what the gateway sent and when the gateway closed the connection."""

    def __init__(self, port, trickle, interval, lead=b"", await_answer=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.received = b""
        if lead:
            self.sock.sendall(lead)
        if await_answer:
            while b"\r\n\r\n" not in self.received:
                self.received += self.sock.recv(65536)
            self.received = b""
        self.sock.setblocking(False)
        self.trickle, self.interval = trickle, interval
        self.started = time.monotonic()
        self.first_byte = None
        self.last_byte = None
        self.sent = 0
        self.closed_at = None

    def due(self, now):
        return (self.closed_at is None and self.sent < len(self.trickle)
                and now >= self.started + self.sent * self.interval)

    def send_one(self, now):
        try:
            self.sock.send(self.trickle[self.sent:self.sent + 1])
        except OSError:
            self.closed(now)
            return
        self.sent += 1
        self.first_byte = self.first_byte or now
        self.last_byte = now

    def readable(self, now):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.received += data
        else:
            self.closed(now)

    def closed(self, now):
        if self.closed_at is None:
            self.closed_at = now
            self.sock.close()


def drive(clients, give_up):
    """Runs every trickle until the gateway has closed each client or `give_up` seconds pass."""
    end = time.monotonic() + give_up
    while time.monotonic() < end:
        open_ = [c for c in clients if c.closed_at is None]
        if not open_:
            return
        now = time.monotonic()
        for c in open_:
            if c.due(now):
                c.send_one(now)
        poller = select.poll()
        by_fd = {}
        for c in open_:
            if c.closed_at is None:
                poller.register(c.sock, select.POLLIN)
                by_fd[c.sock.fileno()] = c
        ready = poller.poll(50)
        now = time.monotonic()
        for fd, _ in ready:
            by_fd[fd].readable(now)
    for c in clients:
        if c.closed_at is None:
            c.sock.close()


def wait_for_fds(pid, at_most, timeout=10):
    deadline = time.monotonic() + timeout
    while open_fds(pid) > at_most and time.monotonic() < deadline:
        time.sleep(0.1)
    return open_fds(pid)


@pytest.fixture
def up(upstream_factory):
    return upstream_factory(ok_upstream_handler())


@pytest.fixture
def gw(gateway_factory, up):
    return gateway_factory(env={"REST_URL": up.base})


def test_trickled_heads_and_stalled_bodies_are_closed_by_the_limits(gw, up, report):
    n = scaled(40, 400)  # of each kind
    head = b"GET /v1/slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 200
    before_fds = open_fds(gw.proc.pid)
    with Canary(gw.port, "/v1/canary") as canary, Memory(gw.proc.pid) as mem:
        first_heads = [Trickler(gw.port, head, 0.5) for _ in range(n)]
        # A later head on a kept-alive connection: the limit counts from its first byte.
        later_heads = [Trickler(gw.port, head, 0.5, lead=b"GET /v1/first HTTP/1.1\r\n\r\n",
                                await_answer=True) for _ in range(n)]
        # A body that trickles ten bytes and then goes silent.
        stalled = [Trickler(gw.port, b"0123456789", 0.2,
                            lead=b"POST /v1/body HTTP/1.1\r\nContent-Length: 1000\r\n\r\n")
                   for _ in range(n)]
        peak_fds = open_fds(gw.proc.pid)
        drive(first_heads + later_heads + stalled, give_up=2 * LIMIT + 2 * SLACK)
    canary.check()

    for c in first_heads:
        assert c.closed_at is not None, "a trickled first head outlived its limit"
        assert LIMIT - 0.5 <= c.closed_at - c.started <= LIMIT + SLACK
        assert c.received.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), c.received[:60]
    for c in later_heads:
        assert c.closed_at is not None, "a trickled later head outlived its limit"
        assert LIMIT - 0.5 <= c.closed_at - c.first_byte <= LIMIT + SLACK
        assert c.received in (b"",) or c.received.startswith(b"HTTP/1.1 408 "), c.received[:60]
    for c in stalled:
        assert c.closed_at is not None, "a silent body held its connection"
        assert LIMIT - 0.5 <= c.closed_at - c.last_byte <= LIMIT + SLACK
        assert not c.received.startswith(b"HTTP/1.1 200 "), c.received[:80]
    # No body completed, so nothing may have been forwarded for one.
    assert not [raw for _, raw in up.requests if raw.startswith(b"POST /v1/body ")]

    after_fds = wait_for_fds(gw.proc.pid, before_fds + 2)
    assert after_fds <= before_fds + 2, (before_fds, after_fds)
    report(connections=3 * n, peak_rss_growth_kib=mem.growth_kib,
           canary_worst_s=round(canary.worst, 3), canary_requests=len(canary.latencies),
           fds_before=before_fds, fds_peak=peak_fds, fds_after=after_fds)


def test_trickled_bodies_cost_only_what_they_sent(gw, report):
    # A body that keeps coming, however slowly, is not cut: only 5 s of silence ends it, and
    # nothing else bounds a request body's time (as with the per-read body time-outs of other
    # proxies). What such a client can hold is bounded instead: the bytes it sent, within the
    # body limit, and all of it goes when the client does.
    n = scaled(10, 100)
    hold = scaled(8, 12)
    with Canary(gw.port, "/v1/canary") as canary, Memory(gw.proc.pid) as mem:
        bodies = [Trickler(gw.port, b"b" * 4000, 0.5,
                           lead=b"POST /v1/body HTTP/1.1\r\nContent-Length: 4000\r\n\r\n")
                  for _ in range(n)]
        drive(bodies, give_up=hold)
    canary.check()
    still_open = sum(c.closed_at is None for c in bodies)
    for c in bodies:
        c.closed(time.monotonic())
    deadline = time.monotonic() + 5
    while client_sockets(gw.proc.pid, gw.port) > 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    report(connections=n, held_s=hold, still_open=still_open, peak_rss_growth_kib=mem.growth_kib,
           canary_worst_s=round(canary.worst, 3))
    assert client_sockets(gw.proc.pid, gw.port) == 0
    assert mem.growth_kib < 64 * n + 2048, mem.growth_kib
