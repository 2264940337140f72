"""Upstream heads that bend the response framing: interim (1xx) answers before the final one, a
protocol switch nobody asked for, framing fields that HTTP/2 must not carry, and a status without
a body whose head announced one, followed later by bytes that look like the next answer.

Every case goes through an HTTP/1.1 client (a raw socket, which sees every byte) and an HTTP/2
client (curl, which refuses a malformed response, or a raw frame reader where the exact frames
matter), against one gateway with both listeners and one scripted upstream."""
import socket
import subprocess
import time

import pytest

from conftest import Canary, Reader
from tls_support import DATA, END_STREAM, HEADERS, RST_STREAM, h2_ready, https_gateway
from tls_support import material  # noqa: F401 (a fixture)

FINAL = b"HTTP/1.1 201 Created\r\nx-final: yes\r\ncontent-length: 4\r\n\r\ndone"
SMUGGLED = b"HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\nSMUGGLED"


def ok(body):
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)


@pytest.fixture
def rig(gateway_factory, upstream_factory, material):
    """A gateway with plain and TLS listeners whose /v1/ family goes to a scripted upstream.
    `g.script[path] = fault` makes the upstream answer GET /v1/<path> with `fault(conn)` (bytes,
    None or "close"); every other request gets a 200 naming the upstream connection."""
    script = {}

    def handler(index, raw, conn):
        path = raw.split(b" ", 2)[1].decode()
        fault = script.get(path.removeprefix("/v1/"))
        if fault is not None:
            return fault(conn)
        return ok(b"next on connection %d" % index)

    up = upstream_factory(handler)
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})
    g.upstream, g.script = up, script
    return g


def get(path):
    return f"GET /v1/{path} HTTP/1.1\r\nHost: t\r\n\r\n".encode()


def h1(g, *paths, timeout=4):
    """The responses to `paths`, asked one after the other on one HTTP/1.1 connection."""
    out = []
    with g.connect(timeout=timeout) as s:
        reader = Reader(s)
        for p in paths:
            s.sendall(get(p))
            out.append(reader.response())
    return out


def curl_h2(g, path):
    """curl over HTTP/2: (exit status, [(status, {field: value})] per head shown, body)."""
    run = subprocess.run(["curl", "-sk", "--http2", "-i", "--max-time", "8",
                          f"https://127.0.0.1:{g.tls_port}/v1/{path}"],
                         capture_output=True, timeout=15)
    heads, rest = [], run.stdout
    while rest.startswith(b"HTTP/"):
        head, _, rest = rest.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.lower()] = value.strip()
        heads.append((int(lines[0].split()[1]), fields))
    return run.returncode, heads, rest


def h2_responses(g, *paths):
    """Raw HTTP/2 frames: (headers, body, frames) per path, asked one after the other on one
    connection (and so served by one worker)."""
    c = h2_ready(g.tls_port)
    try:
        out = []
        for p in paths:
            sid, _ = c.request(f"/v1/{p}")
            out.append(c.response(sid))
        return out
    finally:
        c.close()


def upstream_connection_of(g, path):
    """The upstream connection that carried the last request for `path`."""
    return [i for i, raw in g.upstream.requests if raw.startswith(b"GET /v1/%s " % path.encode())][-1]


# --- interim answers and a protocol switch -----------------------------------------------------

INTERIM = {
    "100": b"HTTP/1.1 100 Continue\r\n\r\n",
    "102 and 103": b"HTTP/1.1 102 Processing\r\n\r\n"
                   b"HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n",
    "1,000 103s": b"HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n" * 1000,
}


def interim_then_final(interim):
    def fault(conn):
        conn.sendall(interim)
        time.sleep(0.05)  # the final head in a read of its own
        return FINAL
    return fault


class TestInterimAndSwitch:
    @pytest.mark.parametrize("name", INTERIM)
    def test_interim_answers_are_dropped_over_http1(self, rig, name):
        rig.script["interim"] = interim_then_final(INTERIM[name])
        first, second = h1(rig, "interim", "after")
        assert (first.status, first.body) == (201, b"done"), first.raw_head
        assert first.header("x-final") == "yes" and first.header("link") is None
        # Nothing of an interim head was left on the client's connection.
        assert second.status == 200 and second.body.startswith(b"next on connection "), second.body

    @pytest.mark.parametrize("name", INTERIM)
    def test_interim_answers_are_dropped_over_http2(self, rig, name):
        rig.script["interim"] = interim_then_final(INTERIM[name])
        rc, heads, body = curl_h2(rig, "interim")
        assert rc == 0, (rc, heads)
        assert [status for status, _ in heads] == [201]
        assert heads[0][1]["x-final"] == "yes" and "link" not in heads[0][1]
        assert body == b"done"

    def test_endless_interim_answers_fail_as_a_head_too_large(self, rig):
        def endless(conn):
            burst = b"HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" * 100
            try:
                for _ in range(1000):  # 30 times the head budget
                    conn.sendall(burst)
            except OSError:
                pass  # the gateway gave up on the head and closed
            return "close"

        rig.script["endless"] = endless
        with Canary(rig.port, "/v1/canary") as canary:
            start = time.monotonic()
            (r,) = h1(rig, "endless", timeout=8)
            took = time.monotonic() - start
        assert (r.status, r.body) == (500, b"message head is too large")
        assert took < 3, "the head budget, not the deadline, must end it"
        canary.check()
        rc, heads, body = curl_h2(rig, "endless")
        assert (rc, heads[0][0], body) == (0, 500, b"message head is too large")

    @pytest.mark.parametrize("switch", [
        b"HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: x\r\n\r\nRAW BYTES",
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\nRAW BYTES",
    ], ids=["101", "100 then 101"])
    def test_unasked_protocol_switch_is_a_malformed_response(self, rig, switch):
        closed = []

        def fault(conn):
            conn.sendall(switch)
            conn.settimeout(3)
            try:
                closed.append(conn.recv(1) == b"")
            except socket.timeout:
                closed.append(False)
            except OSError:
                closed.append(True)  # reset: closed with bytes unread
            return "close"

        rig.script["switch"] = fault
        r, after = h1(rig, "switch", "after")
        assert (r.status, r.body) == (500, b"invalid status provided")
        assert r.header("content-type") == "text/plain; charset=utf-8"
        assert after.status == 200 and after.body.startswith(b"next on connection ")
        rc, heads, body = curl_h2(rig, "switch")
        assert (rc, [s for s, _ in heads], body) == (0, [500], b"invalid status provided")
        # The gateway closed the upstream connection each time rather than leave it idle. The
        # upstream's thread records the close after the client has its answer: wait for it.
        deadline = time.monotonic() + 5
        while len(closed) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert closed == [True, True]


# --- framing fields toward HTTP/2 --------------------------------------------------------------

BOTH_FRAMINGS = (b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\ntransfer-encoding: chunked\r\n\r\n"
                 b"b\r\nhello world\r\n0\r\n\r\n")


class TestFramingFieldsTowardHttp2:
    def test_length_beside_chunked_coding_is_not_relayed(self, rig):
        rig.script["both"] = lambda conn: BOTH_FRAMINGS
        rc, heads, body = curl_h2(rig, "both")
        assert rc == 0, (rc, heads)
        assert "content-length" not in heads[0][1] and body == b"hello world"
        # The HTTP/1.1 client gets the same body, and the connection that sent both framings is
        # closed after it rather than pooled.
        r, after = h1(rig, "both", "after")
        assert (r.status, r.body, r.header("content-length")) == (200, b"hello world", None)
        assert after.body != b"next on connection %d" % upstream_connection_of(rig, "both")

    def test_status_without_content_carries_no_length(self, rig):
        rig.script["nocontent"] = lambda conn: b"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n"
        rc, heads, body = curl_h2(rig, "nocontent")
        assert rc == 0, (rc, heads)
        assert heads[0][0] == 204 and "content-length" not in heads[0][1] and body == b""

    @pytest.mark.parametrize("value", ["gzip", "trailers"])
    def test_te_is_left_out(self, rig, value):
        rig.script["te"] = lambda conn: (
            b"HTTP/1.1 200 OK\r\nte: %s\r\nx-kept: 1\r\ncontent-length: 2\r\n\r\nok" % value.encode())
        rc, heads, body = curl_h2(rig, "te")
        assert rc == 0, (rc, heads)
        assert "te" not in heads[0][1] and heads[0][1]["x-kept"] == "1" and body == b"ok"
        ((headers, body, frames),) = h2_responses(rig, "te")
        assert "te" not in headers and body == b"ok"


# --- late bytes after a status without a body --------------------------------------------------

BODILESS_ANNOUNCING_A_BODY = {
    "204 with a length": b"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n",
    "304 with a length": b"HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\n\r\n",
    "304 chunked": b"HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n",
    "1xx with a length": b"HTTP/1.1 100 Continue\r\ncontent-length: 5\r\n\r\n"
                         b"HTTP/1.1 204 No Content\r\n\r\n",
}


def head_then_late_answer(head):
    # The late bytes form a complete answer of their own: were the connection pooled, the next
    # request on it would take them for its response. They come after the next request has
    # probed the idle connection, so only the decision not to pool it can keep them out.
    def fault(conn):
        conn.sendall(head)
        time.sleep(0.3)
        conn.sendall(SMUGGLED)
        return None

    return fault


class TestLateBytesAfterBodilessStatus:
    @pytest.mark.parametrize("name", BODILESS_ANNOUNCING_A_BODY)
    def test_over_http1(self, rig, name):
        rig.script["bodiless"] = head_then_late_answer(BODILESS_ANNOUNCING_A_BODY[name])
        for _ in range(3):
            first, second = h1(rig, "bodiless", "next")
            assert first.status in (204, 304) and first.body == b""
            assert second.status == 200 and second.body.startswith(b"next on connection "), \
                second.body
            assert second.body != b"next on connection %d" % upstream_connection_of(rig, "bodiless")

    @pytest.mark.parametrize("name", BODILESS_ANNOUNCING_A_BODY)
    def test_over_http2(self, rig, name):
        rig.script["bodiless"] = head_then_late_answer(BODILESS_ANNOUNCING_A_BODY[name])
        for _ in range(3):
            (h, body, frames), (h2, body2, frames2) = h2_responses(rig, "bodiless", "next")
            assert h[":status"] in ("204", "304") and body == b""
            assert frames[-1].type in (HEADERS, DATA) and frames[-1].flags & END_STREAM
            assert not any(f.type == RST_STREAM for f in frames2)
            assert h2[":status"] == "200" and body2.startswith(b"next on connection "), body2
            assert body2 != b"next on connection %d" % upstream_connection_of(rig, "bodiless")
