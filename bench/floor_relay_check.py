"""Checks that the floor relay copies bytes faithfully before the benchmark trusts its figures:
bulk transfers in each direction and both at once past the socket buffers (so writes come up
short and the relay must hold bytes and resume the stopped direction), a close on either side
reaching the other after every byte, a refused upstream, and many pairs at once.

    python3 bench/floor_relay_check.py path/to/floor-relay

Exits non-zero on the first failure."""
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

TIMEOUT = 20  # seconds any single socket operation may take before the check fails


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recv_all(sock):
    """Every byte until the peer closes."""
    chunks = []
    while True:
        b = sock.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def recv_exactly(sock, n):
    chunks, got = [], 0
    while got < n:
        b = sock.recv(min(1 << 16, n - got))
        assert b, f"closed after {got} of {n} bytes"
        chunks.append(b)
        got += len(b)
    return b"".join(chunks)


class Upstream:
    """A listening socket whose accepted connections go, one thread each, to `handler`."""

    def __init__(self, handler):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.errors = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(TIMEOUT)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            with conn:
                self.handler(conn)
        except Exception as e:  # reported by the check that owns this upstream
            self.errors.append(repr(e))


class Relay:
    def __init__(self, binary, upstream_port):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, str(self.port), "127.0.0.1", str(upstream_port)])
        # Wait for the listening socket without connecting: a probe would make a pair and reach
        # the upstream handler.
        want = "0100007F:%04X" % self.port
        deadline = time.monotonic() + 10
        while not any(line.split()[1] == want and line.split()[3] == "0A"
                      for line in open("/proc/net/tcp").readlines()[1:]):
            assert self.proc.poll() is None, "relay exited at start"
            assert time.monotonic() < deadline, "relay does not listen"
            time.sleep(0.05)

    def connect(self):
        c = socket.create_connection(("127.0.0.1", self.port))
        c.settimeout(TIMEOUT)
        return c

    def close(self):
        assert self.proc.poll() is None, f"relay died with status {self.proc.returncode}"
        self.proc.terminate()
        self.proc.wait()


def check_bulk(binary):
    """16 MiB each way against a reader that starts late, then both ways at once (echo)."""
    size = 16 << 20
    payload = os.urandom(size)
    want = hashlib.sha256(payload).digest()

    def down(conn):  # upstream sends the payload then closes
        conn.sendall(payload)

    def up(conn):  # upstream waits before reading, then reports a digest of what came
        time.sleep(0.5)
        conn.sendall(hashlib.sha256(recv_exactly(conn, size)).digest())

    def echo(conn):
        while True:
            b = conn.recv(1 << 16)
            if not b:
                return
            conn.sendall(b)

    for name, handler in (("down", down), ("up", up), ("echo", echo)):
        upstream = Upstream(handler)
        relay = Relay(binary, upstream.port)
        try:
            c = relay.connect()
            if name == "down":
                time.sleep(0.5)  # let the relay's write toward us come up short
                got = recv_all(c)
                assert hashlib.sha256(got).digest() == want, f"down: {len(got)} bytes, digest differs"
            elif name == "up":
                c.sendall(payload)
                assert recv_exactly(c, 32) == want, "up: digest differs"
            else:
                writer = threading.Thread(target=c.sendall, args=(payload,))
                writer.start()
                got = recv_exactly(c, size)
                writer.join()
                assert hashlib.sha256(got).digest() == want, "echo: digest differs"
            c.close()
            assert not upstream.errors, f"{name}: upstream: {upstream.errors}"
        finally:
            relay.close()


def check_closes(binary):
    """A close on one side reaches the other once the bytes before it are through; a refused
    upstream closes the client."""
    seen = {}

    def closes_first(conn):
        conn.sendall(b"last words")

    def waits_for_close(conn):
        seen["data"] = recv_all(conn)
        seen["eof"] = True

    upstream = Upstream(closes_first)
    relay = Relay(binary, upstream.port)
    try:
        c = relay.connect()
        assert recv_all(c) == b"last words", "upstream close: data or EOF missing"
        c.close()
    finally:
        relay.close()

    upstream = Upstream(waits_for_close)
    relay = Relay(binary, upstream.port)
    try:
        c = relay.connect()
        c.sendall(b"bye")
        c.close()
        deadline = time.monotonic() + TIMEOUT
        while "eof" not in seen:
            assert time.monotonic() < deadline, "client close did not reach the upstream"
            time.sleep(0.01)
        assert seen["data"] == b"bye"
    finally:
        relay.close()

    relay = Relay(binary, free_port())  # nothing listens there: the client must be closed
    try:
        c = relay.connect()
        assert recv_all(c) == b"", "refused upstream: client got bytes"
    finally:
        relay.close()


def check_many(binary):
    """200 pairs at once, each its own exchange, interleaved."""
    def answer(conn):
        n = int(recv_exactly(conn, 8))
        conn.sendall(str(n).encode() * 1000)

    upstream = Upstream(answer)
    relay = Relay(binary, upstream.port)
    try:
        conns = [relay.connect() for _ in range(200)]
        for i, c in enumerate(conns):
            c.sendall(b"%08d" % i)
        for i, c in enumerate(conns):
            assert recv_all(c) == str(i).encode() * 1000, f"pair {i}: answer differs"
            c.close()
        assert not upstream.errors, upstream.errors
    finally:
        relay.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    for check in (check_bulk, check_closes, check_many):
        check(binary)
        print(f"floor relay: {check.__name__} passed")


if __name__ == "__main__":
    main()
