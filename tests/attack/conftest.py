"""Attack-suite fixtures: everything the black-box suite has (the real binary on free ports,
scripted upstreams, TLS and HTTP/2 helpers), plus a canary client that is served throughout an
attack and the gateway's resident memory read from /proc.

The suite runs in two forms: `make test` runs it fast (smaller bombs, fewer connections, shorter
holds); `make attack` sets ATTACK_FULL=1 and runs every attack at full size. Each attack reports
its figures through the `report` fixture; they are appended as JSON lines to ATTACK_REPORT when
that is set, and printed otherwise."""
import contextlib
import json
import os
import socket
import sys
import threading
import time
import importlib.util

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
_INTEGRATION = os.path.join(os.path.dirname(_HERE), "integration")
sys.path.insert(0, _INTEGRATION)

# The black-box suite's fixtures and helpers, re-exported so that attack tests (and
# tls_support, which imports from "conftest") see one module with all of them.
_spec = importlib.util.spec_from_file_location("integration_conftest",
                                               os.path.join(_INTEGRATION, "conftest.py"))
_shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_shared)
globals().update({k: v for k, v in vars(_shared).items() if not k.startswith("__")})

FULL = os.environ.get("ATTACK_FULL") == "1"


def scaled(fast, full):
    """The attack's size: `full` under `make attack`, `fast` in `make test`."""
    return full if FULL else fast


# --- memory --------------------------------------------------------------------------------------

def _status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_kib(pid):
    return _status_kib(pid, "VmRSS")


def peak_rss_kib(pid):
    return _status_kib(pid, "VmHWM")


def reset_peak_rss(pid):
    """Starts a new peak: VmHWM becomes the current RSS (Linux: clear_refs value 5)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_ports(pid):
    """(local port, remote port) of every TCP connection the process holds (listeners aside)."""
    return [(local, remote) for state, local, remote in tcp_sockets(pid) if state != "0A"]


def client_sockets(pid, port):
    """How many of the process's descriptors are accepted connections on its local `port`
    (pooled upstream connections and listeners do not count)."""
    return sum(1 for local, _ in socket_ports(pid) if local == port)


def upstream_sockets(pid, port):
    """How many of the process's descriptors are connections to a peer on `port`."""
    return sum(1 for _, remote in socket_ports(pid) if remote == port)


class Memory:
    """Peak RSS growth over one attack: `with Memory(pid) as m: ...; m.growth_kib`."""

    def __init__(self, pid):
        self.pid = pid
        self.base_kib = 0
        self.peak_kib = 0

    def __enter__(self):
        self.base_kib = rss_kib(self.pid)
        reset_peak_rss(self.pid)
        return self

    def __exit__(self, *exc):
        self.peak_kib = peak_rss_kib(self.pid)
        return False

    @property
    def growth_kib(self):
        return self.peak_kib - self.base_kib


# --- canary --------------------------------------------------------------------------------------

class Canary:
    """A well-behaved client that sends one small request (GET unless `method` says otherwise;
    the service families other than /v1/ take POST only) every `interval` seconds on a fresh
    connection while an attack runs, and records how long each answer took and which failed.
    `path` must route to an upstream that answers at once."""

    def __init__(self, port, path, interval=0.05, timeout=10.0, method="GET"):
        self.port, self.path, self.interval, self.timeout = port, path, interval, timeout
        self.method = method
        self.latencies = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _one(self):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
            body = "Content-Length: 0\r\n" if self.method != "GET" else ""
            s.sendall(f"{self.method} {self.path} HTTP/1.1\r\nHost: canary\r\n{body}"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200 "):
            raise AssertionError(data[:80])
        return time.monotonic() - start

    def _run(self):
        while not self._stop.is_set():
            try:
                self.latencies.append(self._one())
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                self.failures.append(repr(e))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(self.timeout + 5)
        return False

    @property
    def worst(self):
        return max(self.latencies, default=0.0)

    def check(self, worst=1.0):
        """The canary was served every time, and never slower than `worst` seconds."""
        assert not self.failures, self.failures[:5]
        assert self.latencies, "the canary sent nothing"
        assert self.worst <= worst, f"canary waited {self.worst:.3f} s"


def ok_upstream_handler(body=b"ok"):
    """An upstream handler that answers every request with 200 and `body`."""
    resp = (b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body)) + body
    return lambda index, raw, conn: resp


ROUTE_VARIABLES = ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")


@contextlib.contextmanager
def recorded_gateway(canary_interval):
    """One gateway whose five route families all go to one recording upstream that answers 200,
    with a canary served throughout; yields (gateway, upstream). On the way out the canary must
    have been served within 2 s every time."""
    upstream = FakeUpstream(ok_upstream_handler())
    gw = Gateway(env={v: upstream.base for v in ROUTE_VARIABLES})
    canary = Canary(gw.port, "/v1/canary", interval=canary_interval)
    with canary:
        yield gw, upstream
    rest = gw.stop()
    upstream.close()
    canary.check(worst=2.0)
    assert rest is not None


# --- reporting -----------------------------------------------------------------------------------

@pytest.fixture
def report(request):
    """report(**figures): records one attack's figures under the test's name."""

    def record(**figures):
        line = {"attack": request.node.name, "full": FULL, **figures}
        path = os.environ.get("ATTACK_REPORT")
        if path:
            with open(path, "a") as f:
                f.write(json.dumps(line) + "\n")
        else:
            print(json.dumps(line))

    return record
