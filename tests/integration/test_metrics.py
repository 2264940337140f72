"""The operator's listener (METRICS_PORT): what a scrape counts after known traffic, that the
scrape is valid exposition (promtool) and is read by a real Prometheus, /healthz against a
worker whose thread is stopped, /readyz during a graceful drain, the listener's own edges,
and no listener at all without METRICS_PORT."""
import ctypes
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
import json

import pytest
import yaml

from conftest import BIN, Reader, free_port, tcp_sockets
from tls_support import H2, https_gateway, tls_connect
from tls_support import material  # noqa: F401 (a fixture)


def metrics_gateway(gateway_factory, env=None, **kwargs):
    mport = free_port()
    g = gateway_factory(env={"METRICS_PORT": str(mport), **(env or {})}, **kwargs)
    g.metrics_port = mport
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if ask(mport, "/readyz")[0] == 200:
                break
        except OSError:
            time.sleep(0.05)
    return g


def ask(port, path, method="GET", raw=None, timeout=10):
    """One request on a fresh connection to the metrics listener: (status, head, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw if raw is not None else
                  f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, head.decode(), body.decode()


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')


def parse(text):
    """{(name, ((label, value), ...)): float} of every sample."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def scrape(g):
    status, head, body = ask(g.metrics_port, "/metrics")
    assert status == 200, head
    assert "text/plain; version=0.0.4" in head
    return body


def val(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def http1(g, request):
    with g.connect() as s:
        s.sendall(request)
        return Reader(s).response()


def ok_upstream(index, raw, conn):
    if raw.startswith(b"POST"):
        return b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"
    if b"/v1/odd" in raw:
        return b"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n"
    return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def test_counts_after_a_known_mix_and_promtool_accepts_the_scrape(gateway_factory,
                                                                  upstream_factory):
    up = upstream_factory(ok_upstream)
    refused = free_port()  # nothing listens there
    g = metrics_gateway(gateway_factory, env={"REST_URL": up.base,
                                              "AGENT_URL": f"http://127.0.0.1:{refused}"})
    before = parse(scrape(g))
    stalled = g.connect()  # half a head: refused with 408 after 5 s, while the rest goes on
    stalled.sendall(b"GET /v1/items HTTP/1.1\r\n")

    gets = 5
    with g.connect() as s:  # one keep-alive connection for the GETs
        r = Reader(s)
        for _ in range(gets):
            s.sendall(b"GET /v1/items HTTP/1.1\r\nHost: x\r\n\r\n")
            assert r.response().status == 200
    assert http1(g, b"POST /v1/items HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"
                 ).status == 201
    assert http1(g, b"GET /v1/odd HTTP/1.1\r\nHost: x\r\n\r\n").status == 299
    assert http1(g, b"POST /tarvex.agent.v2.Agent/Run HTTP/1.1\r\nHost: x\r\n"
                    b"Content-Length: 0\r\n\r\n").status == 400
    assert http1(g, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").status == 404
    assert http1(g, b"BREW /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").status == 404
    many = b"".join(b"x-%d: y\r\n" % i for i in range(97))  # one field over the limit
    assert http1(g, b"GET /v1/items HTTP/1.1\r\n" + many + b"\r\n").status == 431
    assert http1(g, b"POST /v1/items HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"
                 ).status == 413
    assert Reader(stalled).response().status == 408
    stalled.close()

    text = scrape(g)
    after = parse(text)

    def delta(name, **labels):
        return val(after, name, **labels) - val(before, name, **labels)

    req = "tarvex_http_requests_total"
    assert delta(req, family="rest", method="GET", status="200") == gets
    assert delta(req, family="rest", method="POST", status="201") == 1
    assert delta(req, family="rest", method="GET", status="2xx") == 1  # 299: only its class
    assert delta(req, family="agent", method="POST", status="400") == 1
    assert delta(req, family="rest", method="POST", status="413") == 1
    assert delta(req, family="none", method="GET", status="404") == 1
    assert delta(req, family="none", method="other", status="404") == 1
    assert not any(dict(k[1]).get("method") == "BREW" for k in after)
    assert delta("tarvex_upstream_failures_total", family="agent", kind="connect") == 1
    assert sum(delta("tarvex_upstream_failures_total", family="rest", kind=k)
               for k in ("invalid_url", "connect", "timeout", "write", "response", "body",
                         "other")) == 0
    assert delta("tarvex_limits_hit_total", limit="header_too_large") == 1
    assert delta("tarvex_limits_hit_total", limit="body_too_large") == 1
    assert delta("tarvex_limits_hit_total", limit="request_timeout") == 1
    # Head times: one per routed request that got an answer from the application.
    assert delta("tarvex_response_head_seconds_count", family="rest") == gets + 3
    assert delta("tarvex_response_head_seconds_bucket", family="rest", le="+Inf") == gets + 3
    assert delta("tarvex_response_head_seconds_count", family="agent") == 1
    # 5 GETs of 5 bytes, the POST's 2 and the 299's none; 4 bytes went up.
    assert delta("tarvex_relayed_body_bytes_total", direction="response") == gets * 5 + 2
    assert delta("tarvex_relayed_body_bytes_total", direction="request") == 4
    assert delta("tarvex_client_connections_total", protocol="http1") == 9
    assert 1 <= delta("tarvex_upstream_connects_total") <= 3
    assert val(after, "tarvex_upstream_connections", state="in_use") == 0
    assert val(after, "tarvex_upstream_connections", state="idle") >= 1
    assert delta("tarvex_task_faults_total") == 0
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                 "process_start_time_seconds"):
        assert val(after, name) > 0, name
    assert ("process_cpu_seconds_total", ()) in after  # may still read 0 (10 ms ticks)
    assert abs(val(after, "process_start_time_seconds") - time.time()) < 120
    assert val(after, "tarvex_build_info", version=subprocess.run(
        [BIN, "--version"], capture_output=True, text=True).stdout.split()[-1]) == 1

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian package prometheus; scripts/deps.sh test)")
    check = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("coding", ["identity", "gzip"])
def test_a_relayed_body_cut_short_counts_one_body_failure(gateway_factory, upstream_factory,
                                                          coding):
    """The upstream announces more body than it sends and closes: the relay (passing the bytes
    through, or decoding them) counts one failure of kind body, whatever the number of pulls."""
    # (a plain body this small is copied through the relay, not spliced past it)
    whole = b"x" * 8000 if coding == "identity" else gzip.compress(os.urandom(50000))
    coded = b"" if coding == "identity" else b"Content-Encoding: gzip\r\n"

    def cut(index, raw, conn):
        if b"/v1/cut" not in raw:
            return ok_upstream(index, raw, conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + coded +
                     b"Content-Length: %d\r\n\r\n" % len(whole) + whole[:len(whole) // 2])
        return "close"

    up = upstream_factory(cut)
    g = metrics_gateway(gateway_factory, env={"REST_URL": up.base})
    before = parse(scrape(g))
    with g.connect() as s:
        s.sendall(b"GET /v1/cut HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(10)
        while s.recv(65536):  # the relay ends the connection when the body fails
            pass
    assert http1(g, b"GET /v1/items HTTP/1.1\r\nHost: x\r\n\r\n").status == 200
    after = parse(scrape(g))

    def delta(name, **labels):
        return val(after, name, **labels) - val(before, name, **labels)

    assert delta("tarvex_upstream_failures_total", family="rest", kind="body") == 1
    assert delta("tarvex_http_requests_total", family="rest", method="GET", status="200") == 2
    assert delta("tarvex_limits_hit_total", limit="body_deadline") == 0


def test_tls_and_http2_counts(gateway_factory, material):
    mport = free_port()
    g = https_gateway(gateway_factory, material, env={"METRICS_PORT": str(mport)})
    g.metrics_port = mport
    before = parse(scrape(g))

    c = H2(g.tls_port)  # HTTP/2: two streams
    for _ in range(2):
        sid, _ = c.request("/nowhere")
        assert c.response(sid)[0][":status"] == "404"
    c.close()
    with tls_connect(g.tls_port, alpn=("http/1.1",)) as s:  # HTTP/1.1 over TLS
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        assert Reader(s).response().status == 404
    with socket.create_connection(("127.0.0.1", g.tls_port), timeout=10) as s:  # no TLS at all
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        while s.recv(4096):
            pass
    bad = H2(g.tls_port, preface=False)  # not the HTTP/2 preface: GOAWAY PROTOCOL_ERROR
    bad.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    bad.frames_until(lambda f: f is None, timeout=5)
    bad.close()

    expected = {
        ("tarvex_client_connections_total", (("protocol", "http2"),)): 2,
        ("tarvex_client_connections_total", (("protocol", "http1_tls"),)): 1,
        ("tarvex_tls_handshake_failures_total", ()): 1,
        ("tarvex_http2_streams_total", ()): 2,
        ("tarvex_http2_goaways_sent_total", (("error_code", "PROTOCOL_ERROR"),)): 1,
        ("tarvex_http_requests_total", (("family", "none"), ("method", "GET"),
                                        ("status", "404"))): 3,
    }

    def deltas():
        after = parse(scrape(g))
        return {key: val(after, key[0], **dict(key[1])) - val(before, key[0], **dict(key[1]))
                for key in expected}

    # A worker counts a connection's end (its GOAWAY) as it closes, which can come just after
    # the client has gone: scrape until the counts settle.
    deadline = time.monotonic() + 5
    seen = deltas()
    while seen != expected and time.monotonic() < deadline:
        time.sleep(0.05)
        seen = deltas()
    assert seen == expected


def test_real_prometheus_scrapes_and_answers_a_query(gateway_factory, tmp_path):
    prometheus = shutil.which("prometheus")
    if prometheus is None:
        pytest.skip("the prometheus binary is not installed (Debian package prometheus)")
    g = metrics_gateway(gateway_factory)
    for _ in range(3):
        assert http1(g, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").status == 404
    web = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n"
        "scrape_configs:\n  - job_name: tarvex\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{g.metrics_port}']\n")
    proc = subprocess.Popen([prometheus, f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{web}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        query = urllib.parse.quote('sum(tarvex_http_requests_total{family="none",status="404"})')
        up_query = urllib.parse.quote('up{job="tarvex"}')
        deadline = time.monotonic() + 40
        found = None
        while time.monotonic() < deadline and found is None:
            time.sleep(0.5)
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/v1/query?query={query}",
                                            timeout=5) as resp:
                    data = json.load(resp)
            except OSError:
                continue
            result = data.get("data", {}).get("result", [])
            if result and float(result[0]["value"][1]) >= 3:
                found = float(result[0]["value"][1])
        assert found is not None, "Prometheus never got the counts"
        with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/v1/query?query={up_query}",
                                    timeout=5) as resp:
            up = json.load(resp)["data"]["result"]
        assert up and up[0]["value"][1] == "1"
        # Every query of the shipped dashboard and rules is valid PromQL here.
        for expr in deploy_queries():
            expr = (expr.replace("$__rate_interval", "1m").replace("$job", ".*")
                    .replace("$instance", ".*"))
            url = f"http://127.0.0.1:{web}/api/v1/query?query={urllib.parse.quote(expr)}"
            with urllib.request.urlopen(url, timeout=5) as resp:
                assert json.load(resp)["status"] == "success", expr
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


DEPLOY = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "deploy")


def deploy_queries():
    """The PromQL of the Grafana dashboard's panels and of the alerting rules."""
    with open(os.path.join(DEPLOY, "grafana", "tarvex.json")) as f:
        dash = json.load(f)
    out = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
    with open(os.path.join(DEPLOY, "prometheus", "tarvex-rules.yml")) as f:
        rules = yaml.safe_load(f)
    out += [r["expr"] for grp in rules["groups"] for r in grp["rules"]]
    return out


def test_deploy_examples_name_only_exposed_metrics(gateway_factory):
    g = metrics_gateway(gateway_factory)
    exposed = {k[0] for k in parse(scrape(g))}
    exposed |= {n[:-len("_bucket")] for n in exposed if n.endswith("_bucket")}
    queries = deploy_queries()
    assert len(queries) > 20
    named = {n for q in queries for n in re.findall(r"\b((?:tarvex|process)_[a-z0-9_]+)", q)}
    assert named and named <= exposed, named - exposed
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    check = subprocess.run([promtool, "check", "config",
                            os.path.join(DEPLOY, "prometheus", "prometheus.yml")],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


# ---- /healthz: a worker whose thread does not run ------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
WALL = 0x40000000


class Frozen:
    """Stops one thread of another process (ptrace is per thread: its siblings run on), as a
    worker stuck in a long call would be stopped, and lets it go again."""

    def __init__(self, tid):
        self.tid = tid
        if _libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "PTRACE_SEIZE")
        if _libc.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
            err = ctypes.get_errno()
            _libc.ptrace(PTRACE_DETACH, tid, None, None)
            raise OSError(err, "PTRACE_INTERRUPT")
        os.waitpid(tid, WALL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        _libc.ptrace(PTRACE_DETACH, self.tid, None, None)


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            out[int(tid)] = f.read().strip()
    return out


def test_healthz_fails_while_a_worker_thread_is_stopped(gateway_factory):
    g = metrics_gateway(gateway_factory)
    assert ask(g.metrics_port, "/healthz")[0] == 200
    pid = g.proc.pid
    named = threads(pid)
    assert "metrics" in named.values(), named
    unhealthy = []
    for tid, name in named.items():
        if name == "metrics":
            continue
        try:
            frozen = Frozen(tid)
        except OSError as e:
            pytest.skip(f"cannot stop a thread of the gateway here: {e}")
        with frozen:
            started = time.monotonic()
            status = ask(g.metrics_port, "/healthz")[0]
            took = time.monotonic() - started
        if status == 503:
            unhealthy.append(tid)
            assert 0.9 <= took < 3, took  # waited for the check for its second, no longer
        else:
            assert status == 200
    # Exactly the workers: not the main thread (supervision), not the accept thread.
    assert pid not in unhealthy
    assert 1 <= len(unhealthy) < len(named) - 1
    assert ask(g.metrics_port, "/healthz")[0] == 200  # let go: healthy again
    assert http1(g, b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n").status == 404


def test_readyz_fails_from_the_start_of_a_graceful_drain(gateway_factory, upstream_factory):
    release = threading.Event()

    def slow(index, raw, conn):
        release.wait(20)
        return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"

    up = upstream_factory(slow)
    g = metrics_gateway(gateway_factory, env={"REST_URL": up.base})
    assert ask(g.metrics_port, "/readyz") == (200, ask(g.metrics_port, "/readyz")[1], "ready\n")
    client = g.connect()
    client.sendall(b"GET /v1/slow HTTP/1.1\r\nHost: x\r\n\r\n")
    deadline = time.monotonic() + 10
    while not up.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert up.requests, "the request never reached the upstream"
    g.signal(signal.SIGTERM)
    try:
        deadline = time.monotonic() + 5
        status = 200
        while status == 200 and time.monotonic() < deadline:
            status = ask(g.metrics_port, "/readyz")[0]
        assert status == 503
        assert g.proc.poll() is None  # still draining: the exchange is not over
        assert ask(g.metrics_port, "/readyz")[2] == "draining\n"
        assert ask(g.metrics_port, "/metrics")[0] == 200  # scrapes go on during the drain
    finally:
        release.set()
    assert Reader(client).response().status == 200
    client.close()
    assert g.wait(timeout=15) == 0


# ---- the listener itself ---------------------------------------------------------------------

@pytest.mark.parametrize("raw, status", [
    (b"GET / HTTP/1.1\r\n\r\n", 404),
    (b"GET /metricsx HTTP/1.1\r\n\r\n", 404),
    (b"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405),
    (b"HEAD /readyz HTTP/1.1\r\n\r\n", 200),
    (b"GET /readyz\r\n\r\n", 400),
    (b"GET /metrics HTTP/1.1\r\nx: " + b"a" * 8000 + b"\r\n\r\n", 431),
], ids=["root", "near-miss path", "query", "POST", "HEAD", "no version", "8 KB head"])
def test_listener_answers(gateway_factory, raw, status):
    g = metrics_gateway(gateway_factory)
    got, head, body = ask(g.metrics_port, None, raw=raw)
    assert got == status, head
    assert "Connection: close" in head
    if raw.startswith(b"HEAD"):
        assert body == "" and "Content-Length: 6" in head


def test_listener_drops_a_silent_client_and_the_log_is_unchanged(gateway_factory):
    g = metrics_gateway(gateway_factory)
    with socket.create_connection(("127.0.0.1", g.metrics_port), timeout=10) as s:
        s.sendall(b"GET /metr")
        started = time.monotonic()
        assert s.recv(100) == b""
        assert 4 <= time.monotonic() - started < 8
    assert ask(g.metrics_port, "/healthz")[0] == 200
    g.signal(signal.SIGINT)
    g.wait()
    lines = g.stderr_lines + g.proc.stderr.read().decode().splitlines(keepends=True)
    assert len(lines) == 1 and "Listening on 0.0.0.0:" in lines[0] and "for http" in lines[0], lines


def listening_ports(pid):
    """TCP ports the process listens on."""
    return {local for state, local, _ in tcp_sockets(pid) if state == "0A"}


@pytest.mark.parametrize("with_metrics", [False, True])
def test_listener_exists_only_with_metrics_port(gateway_factory, with_metrics):
    if with_metrics:
        g = metrics_gateway(gateway_factory)
        assert listening_ports(g.proc.pid) == {g.port, g.metrics_port}
    else:
        g = gateway_factory()
        assert listening_ports(g.proc.pid) == {g.port}
        assert "metrics" not in threads(g.proc.pid).values()
