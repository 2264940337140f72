"""Resident memory per idle keep-alive connection: open N connections, make one request on
each, leave them idle, and compare the gateway's RSS before and after.

Usage: idle_memory.py BINARY [plain|https|h2] ...
  plain  HTTP/1.1 on the plain listener
  https  HTTP/1.1 over TLS on the HTTPS listener (the client offers ALPN http/1.1)
  h2     HTTP/2 over TLS on the HTTPS listener (ALPN h2; one request on stream 1)
Without a listener argument, plain only. IDLE_CONNECTIONS sets N (default 2000), IDLE_ROUNDS
how many times each listener is measured (default 1, each with a fresh gateway).

No connection may stay idle for the keep-alive limit (5 s) before the count, or the gateway
closes it under the count; TLS handshakes for thousands of connections take longer than that
on a busy machine. So the connections are opened, handshaken and asked from one non-blocking
loop, many at a time; one that has been idle for a while is asked again while the others are
set up, and all are asked once more right before the count (an idle connection holds the
same whether it has served one request or several). The run checks at the end that all of
them are still open."""
import os
import resource
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

N = int(os.environ.get("IDLE_CONNECTIONS", "2000"))
ROUNDS = int(os.environ.get("IDLE_ROUNDS", "1"))
IN_FLIGHT = 64  # connections being set up at once
KEEP_ALIVE = 5.0

REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
# HTTP/2: preface, empty SETTINGS, then HEADERS (END_STREAM | END_HEADERS) on stream 1 with
# :method GET, :scheme https, :path /, :authority x in HPACK (indexed, indexed, indexed, literal).
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
H2_BLOCK = bytes([0x82, 0x87, 0x84, 0x41, 0x01]) + b"x"
REFRESH_AFTER = 2.0  # seconds idle before a connection is asked again during the set-up


def h2_request(stream):
    return len(H2_BLOCK).to_bytes(3, "big") + bytes([1, 0x05]) + stream.to_bytes(4, "big") + \
        H2_BLOCK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < wanted:
        sys.exit(f"need {wanted} descriptors; the hard limit is {hard}")


def make_certificate(folder):
    """A throwaway P-256 certificate and its PKCS #8 key (cheap handshakes)."""
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-keyout", f"{folder}/key.pem", "-out", f"{folder}/crt.pem"],
                   check=True, capture_output=True)
    return f"{folder}/crt.pem", f"{folder}/key.pem"


class Client:
    """One connection being set up: connect, (TLS handshake,) request, the first answer bytes."""

    def __init__(self, port, context, kind):
        self.kind = kind
        raw = socket.socket()
        raw.setblocking(False)
        raw.connect_ex(("127.0.0.1", port))
        self.sock = context.wrap_socket(raw, do_handshake_on_connect=False) if context else raw
        self.state = "connect"
        self.stream = 1
        self.request = H2_PREFACE + h2_request(1) if kind == "h2" else REQUEST
        self.seen = b""
        self.acks = b""
        self.answered_at = 0.0

    def ask(self):
        """Another request on the same connection."""
        self.seen = b""
        if self.kind == "h2":
            self.stream += 2
            self.request = self.acks + h2_request(self.stream)
            self.acks = b""
        else:
            self.request = REQUEST
        self.state = "send"

    def step(self):
        """Advances as far as it can; the events to wait for next, or None when done."""
        try:
            if self.state == "connect":
                err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, os.strerror(err))
                self.state = "handshake" if isinstance(self.sock, ssl.SSLSocket) else "send"
            if self.state == "handshake":
                self.sock.do_handshake()
                self.state = "send"
            if self.state == "send":
                n = self.sock.send(self.request)
                self.request = self.request[n:]
                if self.request:
                    return selectors.EVENT_WRITE
                self.state = "answer"
            if self.state == "answer":
                while True:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        raise OSError("closed before the answer")
                    self.seen += chunk
                    if self.answered():
                        self.state = "idle"
                        self.answered_at = time.monotonic()
                        return None
        except ssl.SSLWantReadError:
            return selectors.EVENT_READ
        except ssl.SSLWantWriteError:
            return selectors.EVENT_WRITE
        except BlockingIOError:
            return selectors.EVENT_WRITE if self.state in ("connect", "send") else \
                selectors.EVENT_READ

    def answered(self):
        if self.kind != "h2":
            return b"\r\n\r\n" in self.seen
        # Frames: the answer on our stream (a 404 has no body, so its HEADERS end the stream).
        # The server's SETTINGS and keep-alive PINGs are acknowledged with the next request.
        at, done = 0, False
        while at + 9 <= len(self.seen):
            length = int.from_bytes(self.seen[at:at + 3], "big")
            ftype, flags, stream = self.seen[at + 3], self.seen[at + 4], \
                int.from_bytes(self.seen[at + 5:at + 9], "big") & 0x7FFFFFFF
            if at + 9 + length > len(self.seen):
                break
            if stream == self.stream and ftype in (0, 1) and flags & 0x1:
                done = True
            elif ftype == 4 and not flags & 0x1:
                self.acks += bytes([0, 0, 0, 4, 1, 0, 0, 0, 0])
            elif ftype == 6 and not flags & 0x1:
                self.acks += bytes([0, 0, 8, 6, 1, 0, 0, 0, 0]) + self.seen[at + 9:at + 17]
            at += 9 + length
        self.seen = self.seen[at:]
        return done


def run_loop(port, context, kind, count, clients=()):
    """Sets up `count` new connections and asks each of `clients` again; keeps asking those
    idle for REFRESH_AFTER seconds meanwhile. Returns the new connections."""
    sel = selectors.DefaultSelector()
    done, busy, started = [], 0, 0
    everyone = list(clients)
    for c in clients:
        c.ask()
        sel.register(c.sock, selectors.EVENT_WRITE, c)
        busy += 1
    deadline = time.monotonic() + 300
    while busy > 0 or started < count:
        while busy < IN_FLIGHT + len(clients) and started < count:
            c = Client(port, context, kind)
            done.append(c)
            everyone.append(c)
            sel.register(c.sock, selectors.EVENT_WRITE, c)
            started += 1
            busy += 1
        for key, _ in sel.select(timeout=0.5):
            c = key.data
            wanted = c.step()
            if wanted is None:
                sel.unregister(c.sock)
                busy -= 1
            elif wanted != key.events:
                sel.modify(c.sock, wanted, c)
        now = time.monotonic()
        for c in everyone:
            if c.state == "idle" and now - c.answered_at > REFRESH_AFTER:
                c.ask()
                sel.register(c.sock, selectors.EVENT_WRITE, c)
                busy += 1
        if now > deadline:
            sys.exit("connections took too long to set up")
    sel.close()
    return done


def still_open(clients):
    """How many of the connections the gateway has not closed."""
    alive = 0
    for c in clients:
        raw = c.sock
        try:
            if isinstance(raw, ssl.SSLSocket):
                alive += raw.pending() == 0 and not _closed(raw)
            else:
                alive += not _closed(raw)
        except OSError:
            pass
    return alive


def _closed(sock):
    try:
        return socket.socket.recv(sock, 1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False


def measure(binary, kind, folder):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ)
    context = None
    if kind == "plain":
        env["PORT"] = str(port)
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            env["PORT"] = str(s.getsockname()[1])
        crt, key = make_certificate(folder)
        env.update(TLS_PORT=str(port), TLS_CRT=crt, TLS_KEY=key)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"] if kind == "h2" else ["http/1.1"])
    proc = subprocess.Popen(["taskset", "-c", "0", binary], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.1)
        warm = run_loop(port, context, kind, 50)  # warm the allocator and the code paths
        time.sleep(0.5)
        run_loop(port, context, kind, 0, warm)
        before = rss_kib(proc.pid)
        conns = run_loop(port, context, kind, N, warm)
        began = time.monotonic()
        run_loop(port, context, kind, 0, conns + warm)
        time.sleep(0.5)
        after = rss_kib(proc.pid)
        took = time.monotonic() - began
        alive = still_open(conns)
        if alive != N or took >= KEEP_ALIVE:
            sys.exit(f"{kind}: only {alive} of {N} connections stayed open ({took:.1f} s)")
        per = (after - before) * 1024 / N
        print(f"{kind}: idle keep-alive connections: {N}, RSS {before} KiB -> {after} KiB, "
              f"{per:.0f} bytes per connection")
        for c in conns + warm:
            c.sock.close()
    finally:
        proc.terminate()
        proc.wait()


def main():
    binary = sys.argv[1]
    kinds = sys.argv[2:] or ["plain"]
    raise_fd_limit(N + 1000)  # the gateway inherits the limit
    folder = tempfile.mkdtemp()
    try:
        for kind in kinds:
            for _ in range(ROUNDS):
                measure(binary, kind, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
