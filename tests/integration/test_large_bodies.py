"""Large relayed bodies. An identity body of known length to a plain HTTP/1.x client moves from
the upstream's socket to the client's inside the kernel and reaches an HTTP/1.1 client in
chunks of up to 16 MiB; every other body (chunked by the upstream, content-coded, to a TLS
client) is copied through the gateway in smaller chunks. Either way the bytes arrive exact, and a body that the
upstream ends early or that stalls past the exchange deadline is cut off: the client sees a
body without its last chunk and a closed connection."""
import gzip
import random
import socket
import struct
import threading
import time

import pytest

from conftest import Reader
from tls_support import h2_ready, https_gateway, tls_connect
from tls_support import material  # noqa: F401 (a fixture)

BIG = random.Random(7).randbytes(1024 * 1024 + 123)
# More than the socket buffers between upstream, gateway and a client that does not read can
# hold, so that the gateway has to wait for the client.
HUGE = random.Random(8).randbytes(8 * 1024 * 1024 + 45)
LONG = HUGE * 4 + BIG


def head(length, extra=b""):
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n%s\r\n" % (length, extra)


class BodyReader:
    """Reads a response with a large body off a socket without copying what it has read over
    and over (the black-box Reader keeps one growing bytes object)."""

    def __init__(self, sock):
        self.sock, self.buf, self.pos = sock, bytearray(), 0

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        if self.pos > (1 << 22):
            del self.buf[:self.pos]
            self.pos = 0
        self.buf += data

    def until(self, marker):
        while (at := self.buf.find(marker, self.pos)) < 0:
            self._fill()
        out = bytes(self.buf[self.pos:at + len(marker)])
        self.pos = at + len(marker)
        return out

    def exact(self, n):
        while len(self.buf) - self.pos < n:
            self._fill()
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def to_close(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        out = bytes(self.buf[self.pos:])
        self.pos = len(self.buf)
        return out

    def chunks(self):
        """The sizes and bytes of a chunked body, read to its last chunk."""
        sizes, body = [], []
        while True:
            size = int(self.until(b"\r\n")[:-2], 16)
            if size == 0:
                assert self.until(b"\r\n") == b"\r\n"
                return sizes, b"".join(body)
            sizes.append(size)
            body.append(self.exact(size))
            assert self.exact(2) == b"\r\n"

    def cut_off(self):
        """The bytes of a chunked body that must end with a closed connection instead of its
        last chunk, and the size its first chunk announced."""
        first = size = int(self.until(b"\r\n")[:-2], 16)
        body = []
        while True:
            try:
                body.append(self.exact(size))
                assert self.exact(2) == b"\r\n"
                size = int(self.until(b"\r\n")[:-2], 16)
            except (EOFError, ConnectionResetError):
                body.append(bytes(self.buf[self.pos:]))
                return first, b"".join(body)
            assert size != 0, "a body cut off must not end with the last chunk"


def send_at_once(conn, body):
    conn.sendall(head(len(body)) + body)


def send_in_pieces(conn, body):
    # The gateway finds the upstream socket dry again and again and waits for each piece.
    conn.sendall(head(len(body)))
    for at in range(0, len(body), 96 * 1024):
        conn.sendall(body[at:at + 96 * 1024])
        time.sleep(0.01)


@pytest.mark.parametrize("send, body, client_pause, sizes", [
    (send_at_once, BIG, 0, [len(BIG)]),
    (send_in_pieces, BIG, 0, [len(BIG)]),
    # The client takes nothing at first: the gateway's socket toward it fills and the body
    # waits for it, then goes on when it reads.
    (send_at_once, HUGE, 1.0, [len(HUGE)]),
    # Longer than one chunk may announce.
    (send_at_once, LONG, 0, [16 << 20, 16 << 20, len(LONG) - (32 << 20)]),
], ids=["at once", "in pieces", "client pauses", "several chunks"])
def test_identity_body_moves_whole_in_chunks_of_its_length(gateway_factory, upstream_factory,
                                                           send, body, client_pause, sizes):
    def handler(index, raw, conn):
        if raw.startswith(b"GET /v1/big "):
            send(conn, body)
            return None
        return head(2) + b"ok"

    up = upstream_factory(handler)
    g = gateway_factory(env={"REST_URL": up.base})
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(10)
        s.connect(("127.0.0.1", g.port))
        s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: t\r\n\r\n")
        time.sleep(client_pause)
        reader = BodyReader(s)
        r_head = reader.until(b"\r\n\r\n")
        assert r_head.startswith(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n"), r_head
        assert b"content-length" not in r_head
        got_sizes, got = reader.chunks()
        assert got == body
        # Moved socket to socket, the body goes in chunks as long as its framing allows, not
        # in pieces of what one read of the upstream gave.
        assert got_sizes == sizes
        # The body was read to its end: the client's connection and the upstream's both serve
        # the next exchange.
        s.sendall(b"GET /v1/next HTTP/1.1\r\nHost: t\r\n\r\n")
        assert Reader(s).response().body == b"ok"
    assert up.connections == 1


def test_identity_body_to_an_http10_client_ends_with_the_connection(gateway_factory,
                                                                     upstream_factory):
    up = upstream_factory(lambda i, raw, conn: head(len(BIG)) + BIG)
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/big HTTP/1.0\r\n\r\n")
        reader = BodyReader(s)
        r_head = reader.until(b"\r\n\r\n")
        assert r_head.startswith(b"HTTP/1.0 200 OK\r\n"), r_head
        assert b"transfer-encoding" not in r_head and b"content-length" not in r_head
        assert reader.to_close() == BIG


def chunked_upstream(conn):
    piece = 100 * 1024
    conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + b"".join(
        b"%x\r\n%s\r\n" % (len(BIG[i:i + piece]), BIG[i:i + piece])
        for i in range(0, len(BIG), piece)) + b"0\r\n\r\n")


def gzip_upstream(conn):
    coded = gzip.compress(BIG)
    conn.sendall(head(len(coded), b"content-encoding: gzip\r\n") + coded)


@pytest.mark.parametrize("send", [chunked_upstream, gzip_upstream], ids=["chunked", "gzip"])
def test_bodies_that_need_rewriting_arrive_exact(gateway_factory, upstream_factory, send):
    up = upstream_factory(lambda i, raw, conn: send(conn))
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: t\r\n\r\n")
        r = Reader(s).response()
    assert r.status == 200 and r.body == BIG
    assert r.header("content-encoding") is None


# A client with a small receive buffer keeps the gateway's socket full: its sealed records
# wait for room and go out in the order they were sealed.
@pytest.mark.parametrize("protocol, rcvbuf",
                         [("http/1.1", None), ("http/1.1", 4096), ("h2", None)],
                         ids=["http/1.1", "http/1.1 small window", "h2"])
def test_identity_body_to_a_tls_client_arrives_exact(gateway_factory, upstream_factory, material,
                                                     protocol, rcvbuf):
    up = upstream_factory(lambda i, raw, conn: head(len(BIG)) + BIG)
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})
    if protocol == "h2":
        c = h2_ready(g.tls_port)
        c.open_windows()
        sid, _ = c.request("/v1/big")
        headers, body, _ = c.response(sid)
        c.close()
        assert headers[":status"] == "200" and headers["content-length"] == str(len(BIG))
    else:
        with tls_connect(g.tls_port, alpn=("http/1.1",), rcvbuf=rcvbuf) as s:
            s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: t\r\n\r\n")
            r = Reader(s).response()
        assert r.status == 200 and r.header("transfer-encoding") == "chunked"
        body = r.body
    assert body == BIG


class Closing:
    """An upstream that announces BIG, sends `sent` bytes of it and then ends the connection,
    with a close or a reset."""

    def __init__(self, sent, reset):
        self.sent, self.reset = sent, reset

    def __call__(self, index, raw, conn):
        if not raw.startswith(b"GET /v1/big "):
            return head(2) + b"ok"
        conn.sendall(head(len(BIG)) + BIG[:self.sent])
        time.sleep(0.1)
        if self.reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return "close"


@pytest.mark.parametrize("sent, reset", [(20 * 1024, False), (300 * 1024, False),
                                         (300 * 1024, True)],
                         ids=["20 KiB then close", "300 KiB then close", "300 KiB then reset"])
def test_upstream_ending_early_cuts_the_body_off(gateway_factory, upstream_factory, sent, reset):
    up = upstream_factory(Closing(sent, reset))
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: t\r\n\r\n")
        reader = BodyReader(s)
        assert reader.until(b"\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n")
        announced, body = reader.cut_off()
    assert announced == len(BIG)  # the body took the socket-to-socket path
    assert len(body) <= sent and body == BIG[:len(body)]
    if not reset:
        assert len(body) == sent  # nothing that arrived before the close is lost
    # The route serves the next exchange on a fresh upstream connection.
    with g.connect() as s:
        s.sendall(b"GET /v1/next HTTP/1.1\r\nHost: t\r\n\r\n")
        assert Reader(s).response().body == b"ok"


def test_body_that_stalls_is_cut_off_at_the_deadline(gateway_factory, upstream_factory):
    upstream_gone = threading.Event()

    def stall(index, raw, conn):
        conn.sendall(head(len(BIG)) + BIG[:200 * 1024])
        conn.settimeout(15)
        try:
            while conn.recv(65536):  # until the gateway closes its side
                pass
        except OSError:
            pass
        upstream_gone.set()
        return "close"

    up = upstream_factory(stall)
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/big HTTP/1.1\r\nHost: t\r\n\r\n")
        start = time.monotonic()
        reader = BodyReader(s)
        reader.until(b"\r\n\r\n")
        announced, body = reader.cut_off()
        elapsed = time.monotonic() - start
    assert announced == len(BIG)
    assert body == BIG[:200 * 1024]
    assert 4.5 <= elapsed <= 7, elapsed
    assert upstream_gone.wait(2), "the upstream connection was kept past the deadline"
