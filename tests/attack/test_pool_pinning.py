"""Clients that ask for a large body and never read it must not pin the upstream pool: each
exchange gives its upstream connection and permit back when its deadline passes, and the
gateway closes the client's connection without the last chunk."""
import os
import socket
import threading
import time

from conftest import (SANITIZED, Canary, Memory, Reader, client_sockets, open_fds, scaled,
                      upstream_sockets)

EXCHANGE_DEADLINE = 5.0
PERMITS = 100
# Far more than the socket buffers between upstream, gateway and client can hold.
BIG_BODY = 8 * 1024 * 1024


class PinningUpstream:
    """Answers /v1/big with a body of BIG_BODY bytes and anything else at once with a small
    body, and counts the big answers whose connection is still open."""

    def __init__(self, upstream_factory, closing=False):
        self.lock = threading.Lock()
        self.big_open = 0
        self.big_started = 0
        self.changed = threading.Condition(self.lock)
        # `closing`: the big answers say "connection: close", so that the gateway closes their
        # connection even when it reads them whole.
        self._big = b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n%s\r\n" % (
            BIG_BODY, b"connection: close\r\n" if closing else b"") + b"x" * BIG_BODY
        self.up = upstream_factory(self._handle)

    def _handle(self, index, raw, conn):
        if not raw.startswith(b"GET /v1/big "):
            return b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"
        with self.lock:
            self.big_open += 1
            self.big_started += 1
            self.changed.notify_all()
        try:
            conn.sendall(self._big)
            # All of it went out: the gateway must still close the connection, never reuse it
            # for another request while the client has not taken the body.
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with self.lock:
                self.big_open -= 1
                self.changed.notify_all()
        return "close"

    def wait(self, predicate, timeout):
        with self.lock:
            return self.changed.wait_for(lambda: predicate(self), timeout)


def single_worker_gateway(gateway_factory, env):
    """A gateway with one worker (it runs one per CPU it may use), so that the attack meets a
    single pool of PERMITS permits whatever the machine."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        return gateway_factory(env=env)
    finally:
        os.sched_setaffinity(0, saved)


def open_non_reader(port):
    s = socket.socket()
    # A small window, so that the gateway cannot park the body in the client's socket.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: attacker\r\n\r\n")
    return s


def outcome(sock, until):
    """How the gateway ended a non-reading client's exchange, read once it may have: "cut"
    (head and chunks, then the connection closed without the last chunk), "refused" (the
    time-out answer of an attacker that never got a permit, then the connection closed),
    "open" (still open at `until`) or "wrong"."""
    sock.settimeout(max(0.1, until - time.monotonic()))
    reader = Reader(sock)
    try:
        head = reader.read_until(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.1 500 "):
            text = b"Timeout while waiting for response"
            if reader.read_exact(len(text)) != text:
                return "wrong"
            return "refused" if reader.read_to_close() == b"" else "wrong"
        if not head.startswith(b"HTTP/1.1 200 OK\r\n") or b"transfer-encoding: chunked" not in head:
            return "wrong"
        while True:
            size = int(reader.read_until(b"\r\n")[:-2], 16)
            if size == 0:
                return "wrong"  # the whole body: never, the upstream was cut off
            reader.read_exact(size + 2)
    except (EOFError, ConnectionResetError):
        return "cut"
    except socket.timeout:
        return "open"


def test_clients_that_never_read_do_not_pin_the_pool(gateway_factory, upstream_factory, report):
    attackers = scaled(120, 250)
    up = PinningUpstream(upstream_factory)
    g = single_worker_gateway(gateway_factory, {"REST_URL": up.up.base})

    socks = [open_non_reader(g.port) for _ in range(attackers)]
    try:
        # Every permit is held by a body that nobody reads; the rest of the attackers queue.
        assert up.wait(lambda u: u.big_started >= PERMITS, 10), up.big_started
        pinned_at = time.monotonic()
        time.sleep(0.3)  # the queued attackers reach their permit wait before the canary
        with Canary(g.port, "/v1/canary", timeout=15) as canary:
            # Past the first deadline every pinned exchange has let go of its upstream side.
            closed = up.wait(lambda u: u.big_open == 0, EXCHANGE_DEADLINE + 10)
            open_after = up.big_open
            released_s = time.monotonic() - pinned_at
            time.sleep(1.0)
        # The gateway lets go of the clients by itself, before any of them reads a byte: the
        # refused ones when their keep-alive ends, the pinned ones when the deadline passes.
        until = time.monotonic() + 10
        while client_sockets(g.proc.pid, g.port) > 0 and time.monotonic() < until:
            time.sleep(0.1)
        fds_left = client_sockets(g.proc.pid, g.port)
        until = time.monotonic() + 10
        ends = [outcome(s, until) for s in socks]
    finally:
        for s in socks:
            s.close()

    report(attackers=attackers, canary_ok=len(canary.latencies),
           canary_failed=len(canary.failures), canary_worst_s=round(canary.worst, 3),
           upstream_open_after_deadline=open_after,
           upstream_released_s=round(released_s, 3),
           clients_cut=ends.count("cut"), clients_refused=ends.count("refused"),
           clients_open=ends.count("open"), gateway_fds_left=fds_left)
    assert closed, f"{open_after} upstream connections still open past the deadline"
    # The canary queues behind the pinned permits for at most one exchange deadline at the
    # start (the permits are granted in arrival order, and nothing may be handed on before
    # the client took it); it is never refused.
    canary.check(worst=EXCHANGE_DEADLINE + 3)
    assert fds_left == 0, f"the gateway still holds {fds_left} client connections"
    assert ends.count("open") == 0 and ends.count("wrong") == 0, ends
    # Every exchange that got a permit was cut off, at the latest when its deadline passed.
    assert ends.count("cut") >= PERMITS
    # The worker is not left at its limit: a fresh exchange goes through at once.
    with g.connect() as s:
        s.sendall(b"GET /v1/after HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert Reader(s).response().body == b"ok"


def pipe_ends(pid):
    """How many of the process's descriptors are ends of pipes."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:")
        except OSError:
            pass
    return count


def read_big_body(port):
    """One /v1/big exchange read whole; the size of each chunk of its body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /v1/big HTTP/1.1\r\nConnection: close\r\n\r\n")
        data = bytearray()
        while chunk := s.recv(1 << 20):
            data += chunk
    at = data.index(b"\r\n\r\n") + 4
    sizes = []
    while True:
        line_end = data.index(b"\r\n", at)
        size = int(data[at:line_end], 16)
        if size == 0:
            return sizes
        sizes.append(size)
        at = line_end + 2 + size + 2


def test_non_readers_of_bodies_moved_socket_to_socket_hold_nothing_past_the_deadline(
        gateway_factory, upstream_factory, report):
    """A body of known length moves from the upstream's socket to the client's through a pipe
    inside the gateway. Clients that never read hold such a pipe each while they wait: at the
    deadline every one is cut off, and its pipe closed with its upstream connection; the pipes
    hold the body's bytes, not the gateway's memory."""
    attackers = scaled(40, PERMITS)
    up = PinningUpstream(upstream_factory, closing=True)
    g = single_worker_gateway(gateway_factory, {"REST_URL": up.up.base})
    # One body read whole first: it went socket to socket (one chunk), and its pipe is kept for
    # the next body, so it is part of what the gateway holds at rest.
    assert read_big_body(g.port) == [BIG_BODY]
    assert up.wait(lambda u: u.big_open == 0, 5)
    fds_before, pipes_before = open_fds(g.proc.pid), pipe_ends(g.proc.pid)

    with Memory(g.proc.pid) as mem:
        socks = [open_non_reader(g.port) for _ in range(attackers)]
        try:
            assert up.wait(lambda u: u.big_started >= attackers + 1, 10), up.big_started
            started = time.monotonic()
            # Every body that waits on its client holds a pipe (both ends) once it has begun.
            pipes_busy = pipes_before
            until = started + 3
            while pipes_busy < 2 * attackers and time.monotonic() < until:
                time.sleep(0.05)
                pipes_busy = pipe_ends(g.proc.pid)
            released = up.wait(lambda u: u.big_open == 0, EXCHANGE_DEADLINE + 5)
            released_s = time.monotonic() - started
            until = time.monotonic() + 5
            while client_sockets(g.proc.pid, g.port) > 0 and time.monotonic() < until:
                time.sleep(0.1)
            ends = [outcome(s, time.monotonic() + 5) for s in socks]
        finally:
            for s in socks:
                s.close()
    fds_after, pipes_after = open_fds(g.proc.pid), pipe_ends(g.proc.pid)

    report(attackers=attackers, upstream_released_s=round(released_s, 3),
           peak_rss_growth_kib=mem.growth_kib, fds_before=fds_before, fds_after=fds_after,
           pipe_ends_before=pipes_before, pipe_ends_busy=pipes_busy, pipe_ends_after=pipes_after)
    assert released, f"{up.big_open} upstream connections still open past the deadline"
    assert ends == ["cut"] * attackers, ends
    assert pipes_busy >= 2 * attackers, pipes_busy
    # Every pipe of a body that was cut off is closed with it (a pipe that may hold bytes is
    # never kept), and so is every connection.
    assert pipes_after <= pipes_before and fds_after <= fds_before
    # The bytes in flight live in the kernel's socket and pipe buffers, not in the gateway,
    # which holds each exchange's connections and buffers (about 40 KiB; more under the
    # sanitizers' redzones and quarantine).
    bound_kib = (64 if not SANITIZED else 128) * attackers
    assert mem.growth_kib < bound_kib, mem.growth_kib
    # The kept pipe serves the next body.
    assert read_big_body(g.port) == [BIG_BODY]


IDLE_LIMIT = 15.0


def test_idle_upstream_connections_close_after_a_burst(gateway_factory, upstream_factory, report):
    """A burst opens many upstream connections at once; once they have been idle for the
    limit, the gateway closes them by itself, without waiting for a request that would
    find them."""
    burst = scaled(40, 150)
    arrived = threading.Barrier(burst, timeout=10)
    lock = threading.Lock()
    closed_at = []

    def answer_together(index, raw, conn):
        # Held until the whole burst is in, so that each request has a connection of its own.
        if raw.startswith(b"GET /v1/burst "):
            arrived.wait()
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with lock:
            closed_at.append(time.monotonic())
        return "close"

    up = upstream_factory(answer_together)
    g = gateway_factory(env={"REST_URL": up.base})

    def one(results):
        with g.connect() as s:
            s.sendall(b"GET /v1/burst HTTP/1.1\r\nConnection: close\r\n\r\n")
            results.append(Reader(s).response().body)

    results = []
    clients = [threading.Thread(target=one, args=(results,)) for _ in range(burst)]
    for t in clients:
        t.start()
    for t in clients:
        t.join(15)
    idle_from = time.monotonic()
    assert results == [b"ok"] * burst
    assert up.connections == burst
    held = upstream_sockets(g.proc.pid, up.port)

    until = idle_from + IDLE_LIMIT + 5
    while len(closed_at) < burst and time.monotonic() < until:
        time.sleep(0.1)
    fds_left = upstream_sockets(g.proc.pid, up.port)
    report(burst=burst, upstream_fds_held_idle=held, closed=len(closed_at),
           first_close_s=round(min(closed_at, default=idle_from) - idle_from, 3),
           last_close_s=round(max(closed_at, default=idle_from) - idle_from, 3),
           gateway_fds_left=fds_left)
    assert held >= burst, "the burst's connections were not pooled"
    assert len(closed_at) == burst, f"{burst - len(closed_at)} idle connections still open"
    # Not one of them before its limit: the pool must still reuse a connection idle for less.
    assert min(closed_at) - idle_from >= IDLE_LIMIT - 0.5
    assert fds_left == 0
    # The pool works on as before: the next request opens a fresh connection.
    with g.connect() as s:
        s.sendall(b"GET /v1/after HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert Reader(s).response().body == b"ok"
    assert up.connections == burst + 1
