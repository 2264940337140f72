"""A careless or hostile upstream: cut-off bodies, garbage heads, floods of header lines and
bytes it was never asked for. Each fault gives the client the specified outcome, and the next
exchange on the same route is served from a clean connection. A canary on another upstream is
served throughout."""
import socket
import struct
import time

import pytest

from conftest import Canary, Memory, Reader, ok_upstream_handler, report  # noqa: F401

ROUTES = ("AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")


def reset(conn):
    """Ends the upstream connection with a TCP reset instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return "close"


def fetch(gw, path="/v1/x"):
    """One request on a fresh connection: the raw bytes until the gateway closes."""
    with gw.connect() as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        out, _ = Reader(s).timed_read_to_close(10)
        return out


def cut_off(raw):
    """A 200 whose chunked body never got its last chunk."""
    return raw.startswith(b"HTTP/1.1 200 ") and not raw.endswith(b"0\r\n\r\n")


def error_500(raw):
    return raw.startswith(b"HTTP/1.1 500 ")


FAULTS = [
    # name, what the upstream sends on its first exchange, what the client must see
    ("reset mid-body with length",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + b"a" * 5000),
                   reset(conn))[1], cut_off),
    ("reset mid-body chunked",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                b"1000\r\n" + b"a" * 4096 + b"\r\n10"), reset(conn))[1], cut_off),
    ("close mid-body with length",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\nabc"), "close")[1],
     cut_off),
    ("garbage status line",
     lambda conn: (conn.sendall(b"HTTP/1.1 abc Nope\r\ncontent-length: 0\r\n\r\n"), "close")[1],
     error_500),
    ("not HTTP at all",
     lambda conn: (conn.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64), "close")[1],
     error_500),
    ("NUL in a field",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\nx-a: b\x00c\r\ncontent-length: 0\r\n\r\n"), "close")[1],
     error_500),
    ("10,000 header lines",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"x-a: b\r\n" * 10000 + b"content-length: 0\r\n\r\n"),
                   "close")[1], error_500),
    ("one 1 MiB header line",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\nx-a: " + b"b" * (1 << 20) + b"\r\ncontent-length: 0\r\n\r\n"),
                   "close")[1], error_500),
    ("two content-lengths",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabcd"),
                   "close")[1], error_500),
    ("bad chunk size",
     lambda conn: (conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
                   "close")[1], lambda raw: cut_off(raw) or error_500(raw)),
]


@pytest.fixture
def canary_gateway(gateway_factory, upstream_factory):
    """A gateway whose /v1/ route goes to `faulty` (set per test) and whose other routes go to
    a healthy upstream that the canary uses."""
    healthy = upstream_factory(ok_upstream_handler())
    state = {}

    def handler(index, raw, conn):
        return state["fault"](index, raw, conn)

    faulty = upstream_factory(handler)
    env = {v: healthy.base for v in ROUTES}
    env["REST_URL"] = faulty.base
    gw = gateway_factory(env=env)
    return gw, faulty, state


@pytest.mark.parametrize("name,fault,outcome", FAULTS, ids=[f[0] for f in FAULTS])
def test_upstream_fault_then_clean_exchange(canary_gateway, report, name, fault, outcome):
    gw, faulty, state = canary_gateway
    good = b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nclean"
    seen = set()

    def script(index, raw, conn):
        # The first exchange on each of the first connection gets the fault; everything else
        # is answered cleanly.
        if index == 1 and index not in seen:
            seen.add(index)
            return fault(conn)
        return good

    state["fault"] = script
    with Canary(gw.port, "/tarvex.user.v1.User/x", interval=0.02, method="POST") as canary, \
            Memory(gw.proc.pid) as mem:
        first = fetch(gw)
        second = fetch(gw)
    assert outcome(first), first[:300]
    assert second.startswith(b"HTTP/1.1 200 ") and second.endswith(b"\r\nclean\r\n0\r\n\r\n"), second[:300]
    canary.check(worst=1.0)
    report(peak_rss_growth_kib=mem.growth_kib, canary_worst_ms=round(canary.worst * 1000, 1))


@pytest.mark.parametrize("extra", [
    b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nEVIL",   # a second, unasked-for answer
    b"EVIL",                                               # stray bytes past the length
], ids=["unsolicited answer", "body longer than its length"])
def test_bytes_after_a_body_never_reach_the_next_exchange(canary_gateway, extra):
    gw, faulty, state = canary_gateway
    answers = iter([b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst" + extra])

    def script(index, raw, conn):
        return next(answers, b"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecond")

    state["fault"] = script
    with gw.connect() as s:
        reader = Reader(s)
        s.sendall(b"GET /v1/a HTTP/1.1\r\nHost: x\r\n\r\n")
        assert reader.response().body == b"first"
        time.sleep(0.1)  # the stray bytes are in the pooled connection before it is reused
        for _ in range(3):
            s.sendall(b"GET /v1/b HTTP/1.1\r\nHost: x\r\n\r\n")
            resp = reader.response()
            assert resp.status == 200 and resp.body == b"second", resp.body
