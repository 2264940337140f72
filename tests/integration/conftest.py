"""Black-box fixtures: the real binary on free ports, raw-socket helpers, scripted upstreams."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("TARVEX_BIN", os.path.join(ROOT, "build", "tarvex-api"))
SANITIZED = os.environ.get("TARVEX_SANITIZED") == "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    """One gateway process. Waits for its "Listening" lines before tests talk to it."""

    def __init__(self, env=None, args=(), expect_https=False):
        self.port = free_port()
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("TLS_", "REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL"))}
        full_env["PORT"] = str(self.port)
        full_env.update(env or {})
        self.proc = subprocess.Popen([BIN, *args], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr_lines = []
        want = 2 if expect_https else 1
        deadline = time.monotonic() + 10
        while len(self.stderr_lines) < want and time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.stderr_lines.append(line.decode())
        assert len(self.stderr_lines) == want, f"gateway did not start: {self.stderr_lines}"
        # The listening socket exists before the workers run; wait until one answers.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /__ready HTTP/1.1\r\nConnection: close\r\n\r\n")
                    if s.recv(64):
                        break
            except OSError:
                time.sleep(0.05)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self, timeout=40):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        if SANITIZED:
            assert "ERROR: AddressSanitizer" not in rest, rest
            assert "runtime error:" not in rest, rest
        return rest


@pytest.fixture
def gateway_factory():
    started = []

    def make(**kwargs):
        g = Gateway(**kwargs)
        started.append(g)
        return g

    yield make
    for g in started:
        g.stop()


@pytest.fixture
def gateway(gateway_factory):
    return gateway_factory()


def run_binary(args=(), env=None, timeout=10):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TLS_")}
    full_env.update(env or {})
    return subprocess.run([BIN, *args], env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


class Response:
    def __init__(self, status_line, headers, body, raw_head):
        self.status_line = status_line
        self.version, code, *_ = status_line.split(" ", 2) + [""]
        self.status = int(code)
        self.reason = status_line.split(" ", 2)[2] if status_line.count(" ") >= 2 else ""
        self.headers = headers  # list of (lower-case name, value)
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n == name]


class Reader:
    """Reads HTTP/1.x responses off one socket, keeping what follows for the next one."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_to_close(self):
        while True:
            try:
                self._fill()
            except EOFError:
                out, self.buf = self.buf, b""
                return out

    def timed_read_to_close(self, timeout):
        """What arrives until the gateway closes, and the seconds that took."""
        start = time.monotonic()
        self.sock.settimeout(timeout)
        out = self.read_to_close()
        return out, time.monotonic() - start

    def response(self, head_request=False):
        raw = self.read_until(b"\r\n\r\n")
        lines = raw[:-4].decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        resp = Response(lines[0], headers, b"", raw)
        if head_request or resp.status in (100, 101, 102, 204, 304):
            return resp
        te = resp.header("transfer-encoding")
        cl = resp.header("content-length")
        if te == "chunked":
            body = b""
            while True:
                size = int(self.read_until(b"\r\n")[:-2].split(b";")[0], 16)
                if size == 0:
                    self.read_until(b"\r\n")
                    break
                body += self.read_exact(size)
                assert self.read_exact(2) == b"\r\n"
            resp.body = body
        elif cl is not None:
            resp.body = self.read_exact(int(cl))
        else:
            resp.body = self.read_to_close()
        return resp


def tcp_sockets(pid):
    """(state, local port, remote port) of every TCP socket the process holds, from its socket
    inodes against /proc/net/tcp (state "0A" is listening)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed between the listing and the read
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    rows = []
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[9] in inodes:
                rows.append((cols[3], int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16)))
    return rows


def is_closed(sock, timeout=3.0):
    """True when the peer closes (EOF or reset) within `timeout` without sending anything."""
    sock.settimeout(timeout)
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return data == b""


class FakeUpstream:
    """A scripted HTTP/1.1 upstream on 127.0.0.1. `handler(conn_info, raw_request)` returns the
    bytes to send (or None to send nothing); raw requests are recorded as they arrive."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.connections = 0
        self._stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections), daemon=True).start()

    def _serve(self, conn, index):
        buf = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in buf:
                    try:
                        data = conn.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                body, buf = buf[:length], buf[length:]
                raw = head + b"\r\n\r\n" + body
                self.requests.append((index, raw))
                try:
                    out = self.handler(index, raw, conn)
                except OSError:
                    return
                if out is None:
                    continue
                if out == "close":
                    return
                try:
                    conn.sendall(out)
                except OSError:
                    return

    def close(self):
        self._stop = True
        self.sock.close()


@pytest.fixture
def upstream_factory():
    made = []

    def make(handler):
        u = FakeUpstream(handler)
        made.append(u)
        return u

    yield make
    for u in made:
        u.close()
