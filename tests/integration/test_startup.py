"""Start-up failures, exit statuses, log lines and signals."""
import signal
import socket
import time

import pytest

import os
import subprocess

from conftest import BIN, Reader, free_port, run_binary


@pytest.mark.parametrize("port", ["80a", "", "70000", " 3000", "-1"])
def test_invalid_port_is_reported_without_log_line(port):
    out = run_binary(env={"PORT": port})
    assert out.returncode == 1
    assert out.stderr == b"Error: invalid socket address syntax\n"
    assert out.stdout == b""


def test_port_in_use_reports_os_error():
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        out = run_binary(env={"PORT": str(port)})
    assert out.returncode == 1
    err = out.stderr.decode()
    assert err.startswith("Error: ") and err.endswith("\n") and err.count("\n") == 1
    assert "98" in err and "address in use" in err and "Address already in use" in err
    assert "Listening" not in err


def test_listening_line_and_systemd_form(gateway_factory):
    g = gateway_factory()
    assert g.stderr_lines[0].endswith(f"INFO  tarvex_api] Listening on 0.0.0.0:{g.port} for http\n")
    assert g.stderr_lines[0].startswith("[20") and "Z INFO  tarvex_api]" in g.stderr_lines[0]
    assert "\x1b" not in g.stderr_lines[0]
    s = gateway_factory(args=["--systemd"], env={"TARVEX_LOG": "trace"})
    assert s.stderr_lines[0] == f"[INFO  tarvex_api] Listening on 0.0.0.0:{s.port} for http\n"


def test_port_zero_logs_zero():
    env = dict(os.environ, PORT="0")
    p = subprocess.Popen([BIN], env=env, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = p.stderr.readline().decode()
        assert line.endswith("Listening on 0.0.0.0:0 for http\n")
    finally:
        time.sleep(1)  # a signal before the servers run has its default effect
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=10) == 0
        p.stderr.close()


def test_tls_port_without_certificate_variable(gateway_factory):
    port, tls_port = free_port(), free_port()
    out = run_binary(env={"PORT": str(port), "TLS_PORT": str(tls_port)})
    assert out.returncode == 1
    lines = out.stderr.decode().splitlines()
    assert lines[0].endswith(f"Listening on 0.0.0.0:{port} for http")
    assert lines[1].endswith(f"Listening on 0.0.0.0:{tls_port} for https")
    assert lines[2].startswith("Error: ") and "not" in lines[2]


def test_sigint_exits_at_once_and_closes_connections(gateway):
    s = gateway.connect()
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    reader = Reader(s)
    assert reader.response().status == 404
    start = time.monotonic()
    gateway.signal(signal.SIGINT)
    assert gateway.wait(timeout=5) == 0
    assert time.monotonic() - start < 2
    assert reader.read_to_close() == b""
    s.close()


def test_sigterm_drains_open_connections_then_exits(gateway):
    s = gateway.connect()
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    reader = Reader(s)
    assert reader.response().status == 404
    start = time.monotonic()
    gateway.signal(signal.SIGTERM)
    time.sleep(0.5)
    # New connections are refused while the open one is still served.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", gateway.port), timeout=2).close()
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    assert reader.response().status == 404
    # The idle keep-alive connection counts as open until its keep-alive time-out.
    assert gateway.wait(timeout=40) == 0
    elapsed = time.monotonic() - start
    assert 4 <= elapsed <= 12, elapsed
    s.close()


def _gateway_before_slow_upstream(gateway_factory, upstream_factory, seconds):
    """A gateway whose REST family forwards to an upstream that answers "done" late."""
    def slow(i, raw, conn):
        time.sleep(seconds)
        return b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\ndone"
    up = upstream_factory(slow)
    return gateway_factory(env={"REST_URL": up.base})


def test_sigterm_lets_a_request_in_flight_complete(gateway_factory, upstream_factory):
    g = _gateway_before_slow_upstream(gateway_factory, upstream_factory, 2)
    with g.connect() as s:
        s.sendall(b"GET /v1/slow HTTP/1.1\r\nConnection: close\r\n\r\n")
        time.sleep(0.5)
        g.signal(signal.SIGTERM)
        r = Reader(s).response()
        assert (r.status, r.body) == (200, b"done")
    assert g.wait(timeout=40) == 0


def test_sigint_abandons_a_request_in_flight(gateway_factory, upstream_factory):
    g = _gateway_before_slow_upstream(gateway_factory, upstream_factory, 3)
    with g.connect() as s:
        s.sendall(b"GET /v1/slow HTTP/1.1\r\n\r\n")
        time.sleep(0.5)
        start = time.monotonic()
        g.signal(signal.SIGINT)
        assert Reader(s).read_to_close() == b""
        assert g.wait(timeout=5) == 0
        assert time.monotonic() - start < 2


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_stop_signal_during_start_up_ends_the_gateway_also_when_inherited_ignored(signo):
    # Test runners and background jobs start children with SIGINT ignored. A stop sent as soon
    # as the gateway says it listens may come before its servers watch for signals; it must
    # still end the gateway, never leave it running out of reach.
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen([BIN], env=dict(os.environ, PORT=str(port)),
                                stderr=subprocess.PIPE,
                                preexec_fn=lambda: [signal.signal(s, signal.SIG_IGN)
                                                    for s in (signal.SIGINT, signal.SIGTERM)])
        try:
            assert b"Listening on" in proc.stderr.readline()
            proc.send_signal(signo)
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
