"""Hostile upstreams: a scripted upstream that resets mid-body, answers with garbage or with
oversized heads, or sends bytes nobody asked for. The client must see a plain-text error (for a
broken head) or a cut-off chunked body (for a broken body), the next request through the same
route must be served correctly, and a canary on another route is served throughout."""
import socket
import struct
import time

import pytest

from conftest import Canary, Memory, Reader, ok_upstream_handler, open_fds, scaled

FAULT_PATH = "/tarvex.lambda.v1.Lambda/Fault"
NEXT_PATH = "/tarvex.lambda.v1.Lambda/Next"


def reset(conn):
    """Closes `conn` with a TCP reset instead of an orderly close."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return "close"


def ok(body):
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)


def scripted(fault):
    """An upstream handler: requests for /v1/Fault get `fault(conn)` (bytes, None or "close"),
    every other request a 200 naming the upstream connection that served it."""

    def handler(index, raw, conn):
        if raw.startswith(b"POST /v1/Fault "):
            return fault(conn)
        return ok(b"next on connection %d" % index)

    return handler


@pytest.fixture
def rig(gateway_factory, upstream_factory):
    """A gateway whose lambda route goes to a scripted upstream and whose REST route goes to an
    upstream that always answers at once (the canary's)."""

    def make(fault):
        canary_up = upstream_factory(ok_upstream_handler())
        faulty = upstream_factory(scripted(fault))
        g = gateway_factory(env={"REST_URL": canary_up.base, "LAMBDA_URL": faulty.base})
        return g, faulty

    return make


def post(path):
    return f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n".encode()


def assert_next_served(g):
    """A fresh request through the same route gets the upstream's real answer."""
    with g.connect() as s:
        s.sendall(post(NEXT_PATH))
        r = Reader(s).response()
    assert r.status == 200, (r.status, r.body)
    assert r.body.startswith(b"next on connection "), r.body


def assert_cut_off(reader):
    """A 200 head with chunked framing, then a body that ends without its last chunk."""
    head = reader.read_until(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"transfer-encoding: chunked" in head, head
    reader.sock.settimeout(10)
    body = b""
    while True:
        try:
            size = int(reader.read_until(b"\r\n")[:-2], 16)
        except EOFError:
            return body
        except ConnectionResetError:
            return body
        assert size != 0, "a failed body must not end with the last chunk"
        try:
            body += reader.read_exact(size + 2)[:-2]
        except (EOFError, ConnectionResetError):
            return body


def send_then_reset(*parts):
    def fault(conn):
        for p in parts:
            conn.sendall(p)
            time.sleep(0.05)
        return reset(conn)
    return fault


@pytest.mark.parametrize("fault", [
    send_then_reset(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n", b"a" * 30000),
    send_then_reset(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                    b"1000\r\n" + b"b" * 4096 + b"\r\n", b"1000\r\n" + b"b" * 100),
], ids=["content-length", "chunked"])
def test_reset_mid_body_cuts_the_response_off(rig, fault, report):
    g, faulty = rig(fault)
    with Canary(g.port, "/v1/canary") as canary, Memory(g.proc.pid) as mem:
        for _ in range(scaled(3, 20)):
            with g.connect() as s:
                s.sendall(post(FAULT_PATH))
                body = assert_cut_off(Reader(s))
            assert set(body) <= {ord("a"), ord("b")} and len(body) < 100000
            assert_next_served(g)
    canary.check()
    report(peak_rss_growth_kib=mem.growth_kib, canary_worst_s=round(canary.worst, 3))


HEAD_FAULTS = [
    ("garbage status line", b"GARBAGE\r\n\r\n", "invalid HTTP version specified"),
    ("binary garbage", bytes(range(256)) * 4 + b"\r\n\r\n", "invalid HTTP version specified"),
    ("status not digits", b"HTTP/1.1 2x0 OK\r\ncontent-length: 0\r\n\r\n", "invalid status provided"),
    ("status below 100", b"HTTP/1.1 099 Low\r\ncontent-length: 0\r\n\r\n", "invalid status provided"),
    ("field without colon", b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "invalid Header provided"),
    ("two lengths", b"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nx",
     "invalid Header provided"),
    ("signed length", b"HTTP/1.1 200 OK\r\ncontent-length: +1\r\n\r\nx", "invalid Header provided"),
    ("unknown transfer coding", b"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n",
     "invalid Header provided"),
    ("10,000 field lines",
     b"HTTP/1.1 200 OK\r\n" + b"".join(b"x-f%d: v\r\n" % i for i in range(10000)) + b"\r\n",
     "message head is too large"),
    ("one huge field line", b"HTTP/1.1 200 OK\r\nx-big: " + b"v" * 300000 + b"\r\n\r\n",
     "message head is too large"),
    ("endless status line", b"HTTP/1.1 200 " + b"O" * 300000, "message head is too large"),
]


def send_head(data, then_close=True):
    def fault(conn):
        try:
            conn.sendall(data)
        except OSError:
            pass  # the gateway may stop reading an oversized head and close
        return "close" if then_close else None
    return fault


@pytest.mark.parametrize("name,answer,text", HEAD_FAULTS, ids=[c[0] for c in HEAD_FAULTS])
def test_broken_heads_become_500_and_the_route_recovers(rig, name, answer, text, report):
    # The upstream keeps the connection open after a broken head, so the gateway must give up
    # on the head rather than wait for the upstream to end it.
    g, faulty = rig(send_head(answer, then_close=False))
    with Canary(g.port, "/v1/canary") as canary, Memory(g.proc.pid) as mem:
        for _ in range(scaled(2, 10)):
            with g.connect() as s:
                s.sendall(post(FAULT_PATH))
                r = Reader(s).response()
            assert (r.status, r.body.decode()) == (500, text)
            assert r.header("content-type") == "text/plain; charset=utf-8"
            assert_next_served(g)
    canary.check()
    report(case=name, peak_rss_growth_kib=mem.growth_kib, canary_worst_s=round(canary.worst, 3))


def test_head_cut_off_by_the_upstream(rig):
    g, _ = rig(lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\nx-half: v"), "close")[1])
    with g.connect() as s:
        s.sendall(post(FAULT_PATH))
        r = Reader(s).response()
    assert (r.status, r.body) == (500, b"I/O error: bytes remaining on stream")
    assert_next_served(g)


def extra_after_body(delay):
    # What follows the declared body looks like a complete answer of its own: were the
    # connection reused, the next exchange would read it as its response.
    poison = ok(b"POISON")

    def fault(conn):
        if delay:
            conn.sendall(ok(b"first"))
            time.sleep(delay)
            conn.sendall(poison)
        else:
            conn.sendall(ok(b"first") + poison)
        return None  # keep the connection open, as a server that will take more requests

    return fault


@pytest.mark.parametrize("fault", [
    extra_after_body(0),
    extra_after_body(0.3),
    lambda conn: b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst-and-then-some-more",
], ids=["in the same segment", "after the body", "body longer than its length"])
def test_bytes_after_the_body_never_reach_the_next_exchange(rig, fault, report):
    g, faulty = rig(fault)
    with Canary(g.port, "/v1/canary") as canary, Memory(g.proc.pid) as mem:
        for _ in range(scaled(3, 20)):
            # One client connection, so both exchanges run on one worker and its pool.
            with g.connect() as s:
                reader = Reader(s)
                s.sendall(post(FAULT_PATH))
                r = reader.response()
                assert (r.status, r.body) == (200, b"first")
                time.sleep(0.5)  # lets delayed unsolicited bytes arrive on the idle connection
                s.sendall(post(NEXT_PATH))
                r = reader.response()
            assert r.status == 200 and r.body.startswith(b"next on connection "), r.body
            # The connection that carried the fault was not the one the next answer came on.
            fault_conn = [i for i, raw in faulty.requests if raw.startswith(b"POST /v1/Fault ")][-1]
            assert r.body != b"next on connection %d" % fault_conn
    canary.check()
    report(peak_rss_growth_kib=mem.growth_kib, canary_worst_s=round(canary.worst, 3),
           upstream_connections=faulty.connections)


def test_faulty_upstream_leaves_no_descriptors_behind(rig):
    g, faulty = rig(send_then_reset(b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"))
    assert_next_served(g)
    before = open_fds(g.proc.pid)
    for _ in range(scaled(20, 200)):
        with g.connect() as s:
            s.sendall(post(FAULT_PATH))
            assert_cut_off(Reader(s))
    assert_next_served(g)
    # Each worker may keep one pooled connection per upstream; nothing else may stay open.
    assert open_fds(g.proc.pid) <= before + 2
