"""Resident memory per idle keep-alive connection of a running server, for the peer comparison:
open N connections, make one request on each, leave them idle, and compare the server's RSS
before and after (after 50 connections opened the same way, so that first-use costs are paid).

    python3 bench/idle_peers.py PORT PID N plain|h2

plain: HTTP/1.1 GET /v1/small over TCP. h2: TLS with ALPN h2, one GET /v1/small stream, SETTINGS
and PING frames acknowledged while the connections wait. Connections are opened 64 at a time
from one non-blocking loop (Python's own TLS and HTTP/2 layers would take longer than a 5-second
keep-alive time-out to open 5,000), and the figure counts only if every one of them is still open
when RSS is read. Prints: bytes-per-connection connections-open N."""
import selectors
import socket
import ssl
import struct
import sys
import time

PARALLEL = 64
WARM = 50
STALL = 20  # seconds without progress before the run is given up

H1_REQUEST = b"GET /v1/small HTTP/1.1\r\nHost: localhost\r\n\r\n"
# Preface, empty SETTINGS, and HEADERS (END_STREAM | END_HEADERS) on stream 1 with a fixed HPACK
# block: :method GET and :scheme https from the static table, :path and :authority as literals
# without indexing on static-table names.
H2_BLOCK = b"\x82\x87\x04\x09/v1/small\x01\x09localhost"
H2_REQUEST = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
              + struct.pack(">I", len(H2_BLOCK))[1:] + b"\x01\x05\x00\x00\x00\x01" + H2_BLOCK)
END_STREAM, ACK, PADDED, PRIORITY = 0x1, 0x1, 0x8, 0x20


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def h1_answered(buf):
    """True once buf holds a whole 200 answer (Content-Length or chunked body)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = buf[:end].lower()
    if not head.startswith((b"http/1.1 200", b"http/1.0 200")):
        raise RuntimeError(f"unexpected answer: {buf[:end]!r}")
    body = buf[end + 4:]
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip() == b"content-length":
            return len(body) >= int(value)
        if name.strip() == b"transfer-encoding" and b"chunked" in value:
            pos = 0
            while (eol := body.find(b"\r\n", pos)) >= 0:
                size = int(body[pos:eol].split(b";")[0], 16)
                if size == 0:
                    return body.find(b"\r\n\r\n", eol) >= 0  # through the empty trailer line
                pos = eol + 2 + size + 2
            return False
    raise RuntimeError(f"answer without framing: {buf[:end]!r}")


class Conn:
    def __init__(self, sel, port, context):
        self.sel = sel
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setblocking(False)
        self.tls = context is not None
        self.sock = context.wrap_socket(raw, server_hostname="localhost",
                                        do_handshake_on_connect=False) if self.tls else raw
        self.handshaking = self.tls
        self.buf = b""
        self.answered = False
        self.open = True
        if not self.tls:
            self.sock.send(H1_REQUEST)
        sel.register(self.sock, selectors.EVENT_READ, self)

    def step(self):
        """Makes what progress the socket allows; after the answer, keeps reading (HTTP/2:
        acknowledging SETTINGS and PING) to see whether the server closes the connection."""
        if self.handshaking:
            try:
                self.sock.do_handshake()
            except ssl.SSLWantReadError:
                return
            except ssl.SSLWantWriteError:
                self.sel.modify(self.sock, selectors.EVENT_WRITE, self)
                return
            if self.sock.selected_alpn_protocol() != "h2":
                raise RuntimeError("the server did not choose h2")
            self.handshaking = False
            self.sel.modify(self.sock, selectors.EVENT_READ, self)
            self.sock.send(H2_REQUEST)
        while True:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError:
                data = b""
            if not data:
                if not self.answered:
                    raise RuntimeError("closed before the answer")
                self.open = False
                self.sel.unregister(self.sock)
                return
            self.buf += data
            if self.tls:
                self.h2_frames()
            elif not self.answered:
                self.answered = h1_answered(self.buf)
            else:
                self.buf = b""

    def h2_frames(self):
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            if len(self.buf) < 9 + length:
                return
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            if kind == 4 and not flags & ACK:
                self.sock.send(b"\x00\x00\x00\x04\x01\x00\x00\x00\x00")
            elif kind == 6 and not flags & ACK:
                self.sock.send(b"\x00\x00\x08\x06\x01\x00\x00\x00\x00" + payload)
            elif kind in (3, 7) and not self.answered:  # RST_STREAM, GOAWAY
                raise RuntimeError(f"frame type {kind} before the answer")
            elif kind == 1 and stream == 1:
                block = payload[1:] if flags & PADDED else payload
                block = block[5:] if flags & PRIORITY else block
                if block[:1] != b"\x88":  # :status 200, indexed
                    raise RuntimeError(f"status other than 200: {block[:8]!r}")
            if kind in (0, 1) and stream == 1 and flags & END_STREAM:
                self.answered = True


def run_loop(sel, until):
    """Serves ready sockets until until() holds; fails if nothing moves for STALL seconds."""
    last = time.monotonic()
    while not until():
        ready = sel.select(timeout=0.05)
        for key, _ in ready:
            key.data.step()
        if ready:
            last = time.monotonic()
        elif time.monotonic() - last > STALL:
            raise RuntimeError("no progress")


def open_many(sel, n, port, context):
    conns, opening = [], []

    def progress():
        opening[:] = [c for c in opening if not c.answered]
        while len(opening) < PARALLEL and len(conns) < n:
            c = Conn(sel, port, context)
            conns.append(c)
            opening.append(c)
            c.step()
        return len(conns) == n and not opening

    run_loop(sel, progress)
    return conns


def pause(sel, seconds):
    end = time.monotonic() + seconds
    run_loop(sel, lambda: time.monotonic() >= end)


def main():
    port, pid, n, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    if mode == "plain":
        context = None
    elif mode == "h2":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
    else:
        sys.exit(f"unknown mode {mode!r}: plain or h2")

    sel = selectors.DefaultSelector()
    warm = open_many(sel, WARM, port, context)
    pause(sel, 0.2)
    before = rss_bytes(pid)
    conns = open_many(sel, n, port, context)
    pause(sel, 0.3)
    after = rss_bytes(pid)
    print(int((after - before) / n), sum(c.open for c in conns), n)
    for c in warm + conns:
        c.sock.close()


if __name__ == "__main__":
    main()
