"""The HTTP/1.x connection contract, through raw sockets."""
import concurrent.futures
import os
import re
import time

import pytest

from conftest import Reader, is_closed
from tls_support import https_gateway, material, tls_connect  # noqa: F401 (material: a fixture)

IMF_DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


def test_not_found_has_exact_head(gateway):
    with gateway.connect() as s:
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        r = Reader(s).response()
    assert r.status_line == "HTTP/1.1 404 Not Found"
    names = [n for n, _ in r.headers]
    assert names == ["content-length", "date"]
    assert r.header("content-length") == "0"
    assert IMF_DATE.match(r.header("date")) and len(r.header("date")) == 29
    assert r.body == b""


def test_curl_sees_empty_404(gateway):
    import subprocess
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                          gateway.url("/a/b?c=d")], capture_output=True, text=True, timeout=10)
    assert out.stdout == "404 0"


def fields(n):
    return b"".join(b"x-f%d: v\r\n" % i for i in range(n))


@pytest.mark.parametrize("request_bytes,status", [
    pytest.param(b"GET / HTTP/1.1\r\n" + fields(96) + b"\r\n", 404, id="96 fields"),
    pytest.param(b"GET / HTTP/1.1\r\n" + fields(97) + b"\r\n", 431, id="97 fields"),
    pytest.param(b"GET / HTTP/1.1\r\nx-big: " + b"a" * 200_000 + b"\r\n\r\n", 431, id="200000 byte head"),
    pytest.param(b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", 400, id="two content-length"),
    pytest.param(b"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400, id="content-length plus"),
    pytest.param(b"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400, id="content-length not decimal"),
    pytest.param(b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, id="te gzip 1.1"),
    pytest.param(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400, id="two te"),
    pytest.param(b"POST / HTTP/1.0\r\n\r\n", 400, id="1.0 post without length"),
    pytest.param(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, id="h2 preface"),
    pytest.param(b"G(T / HTTP/1.1\r\n\r\n", 400, id="method not token"),
    pytest.param(b"GET / HTTP/1.1\r\nbad header\r\n\r\n", 400, id="field without colon"),
    pytest.param(b"GET / HTTP/1.2\r\n\r\n", 400, id="version 1.2"),
    pytest.param(b"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 404, id="1.0 post length 0"),
    pytest.param(b"GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 404, id="1.0 te gzip ignored"),
    pytest.param(b"GET / HTTP/1.1\r\n\r\n", 404, id="no host"),  # no Host field is accepted
])
def test_refusals_on_first_request(gateway, request_bytes, status):
    with gateway.connect() as s:
        s.sendall(request_bytes)
        reader = Reader(s)
        r = reader.response()
        assert r.status == status
        assert r.header("content-length") == "0"
        if status != 404:
            assert r.header("connection") == "close"
            assert is_closed(s)


def test_refusal_after_first_request_closes_without_connection_line(gateway):
    with gateway.connect() as s:
        s.sendall(b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nContent-Length: x\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == 404
        r = reader.response()
        assert r.status_line == "HTTP/1.1 400 Bad Request"
        assert r.header("connection") is None
        assert is_closed(s)


def test_pipelined_requests_answered_in_order(gateway):
    with gateway.connect() as s:
        s.sendall(b"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\nConnection: close\r\n\r\n")
        reader = Reader(s)
        statuses = [reader.response() for _ in range(3)]
        assert [r.status for r in statuses] == [404, 404, 404]
        assert [r.header("connection") for r in statuses] == [None, None, "close"]
        assert reader.read_to_close() == b""


@pytest.mark.parametrize("expect,interim", [
    (b"100-continue", True), (b"100-Continue", True), (b"100continue", False)])
def test_expect_continue(gateway, expect, interim):
    with gateway.connect() as s:
        s.sendall(b"POST /x HTTP/1.1\r\nContent-Length: 2\r\nExpect: " + expect + b"\r\n\r\n")
        reader = Reader(s)
        if interim:
            assert reader.read_until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"ok")
        r = reader.response()
        assert r.status == 404
        assert reader.buf == b""


@pytest.mark.parametrize("request_bytes,status_line,connection,stays_open", [
    (b"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", None, False),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 404 Not Found", "keep-alive", True),
    (b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", "close", False),
    (b"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1 404 Not Found", None, True),
])
def test_connection_types(gateway, request_bytes, status_line, connection, stays_open):
    with gateway.connect() as s:
        s.sendall(request_bytes)
        reader = Reader(s)
        r = reader.response()
        assert r.status_line == status_line
        assert r.header("connection") == connection
        assert is_closed(s, timeout=1.0) is not stays_open
        if stays_open:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            assert reader.response().status == 404


# The limits of a waiting connection, in real time: each is shown once on the wire, all at the
# same time so that the suite waits one limit instead of one per case (their edges are tested
# byte by byte and in simulated time in the unit tests).
def _first_head_incomplete(connect):
    with connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost:")
        raw, elapsed = Reader(s).timed_read_to_close(8)
    assert 4.5 <= elapsed <= 7, elapsed
    assert raw.startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    assert b"\r\ncontent-length: 0\r\n" in raw and b"\r\nconnection: close\r\n" in raw


def _silent_client(connect):
    with connect() as s:
        s.settimeout(8)
        raw = Reader(s).read_to_close()
    assert raw.startswith(b"HTTP/1.1 408 Request Timeout\r\n")


def _idle_after_an_answer(connect):
    with connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == 404
        rest, elapsed = reader.timed_read_to_close(8)
    assert rest == b""
    assert 4.5 <= elapsed <= 7, elapsed


def _later_head_counts_from_its_first_byte(connect):
    with connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == 404
        time.sleep(3)
        s.sendall(b"GET / HTTP/1.1\r\n")  # first byte at 3 s; keep-alive is now off
        raw, elapsed = reader.timed_read_to_close(8)
    assert raw.startswith(b"HTTP/1.1 408 Request Timeout\r\n")
    assert 4.5 <= elapsed <= 7, elapsed


def _each_request_restarts_the_keep_alive_limit(connect):
    # Connections that wait together leave together, and one asked again meanwhile waits its
    # full limit from its new answer: on the path that answers at once (GET, A) and on the one
    # that runs a request with a body (POST, B); C is not asked again.
    asks = {"A": b"GET / HTTP/1.1\r\n\r\n",
            "B": b"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
            "C": b"GET / HTTP/1.1\r\n\r\n"}
    socks = {name: connect() for name in asks}
    readers = {name: Reader(s) for name, s in socks.items()}
    try:
        for name, s in socks.items():
            s.sendall(asks[name])
            assert readers[name].response().status == 404
        asked = time.monotonic()
        time.sleep(3)
        for name in "AB":
            socks[name].sendall(asks[name])
            assert readers[name].response().status == 404
        asked_again = time.monotonic()
        assert readers["C"].timed_read_to_close(5)[0] == b""
        assert 4.5 <= time.monotonic() - asked <= 7
        for name in "AB":
            assert readers[name].timed_read_to_close(8)[0] == b""
            assert 4.5 <= time.monotonic() - asked_again <= 7, name
    finally:
        for s in socks.values():
            s.close()


def test_waiting_connections_meet_their_limits(gateway_factory, material):
    plain = gateway_factory()
    tls = https_gateway(gateway_factory, material)
    cases = {
        "first head incomplete": (_first_head_incomplete, plain.connect),
        "silent client": (_silent_client, plain.connect),
        "idle after an answer": (_idle_after_an_answer, plain.connect),
        "later head": (_later_head_counts_from_its_first_byte, plain.connect),
        "restart, plain": (_each_request_restarts_the_keep_alive_limit, plain.connect),
        "restart, https": (_each_request_restarts_the_keep_alive_limit,
                           lambda: tls_connect(tls.tls_port, alpn=["http/1.1"])),
    }
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        running = {name: pool.submit(case, connect) for name, (case, connect) in cases.items()}
        failed = {}
        for name, future in running.items():
            try:
                future.result()
            except Exception as e:  # noqa: BLE001 (every case's failure is reported)
                failed[name] = repr(e)
    assert not failed, failed


def _cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_keep_alive_connections_cost_no_cpu(gateway):
    # A connection that waits between requests must sleep, not spin re-arming its wait.
    with gateway.connect() as a, gateway.connect() as b:
        for s in (a, b):
            for _ in range(3):
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                assert Reader(s).response().status == 404
        before = _cpu_seconds(gateway.proc.pid)
        time.sleep(1.5)
        used = _cpu_seconds(gateway.proc.pid) - before
    assert used < 0.3, used


def test_chunked_request_body_and_broken_chunked(gateway):
    with gateway.connect() as s:
        # The 404 does not read the body; a complete chunked body is skipped and the
        # connection goes on.
        s.sendall(b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                  b"GET /y HTTP/1.1\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == 404
        assert reader.response().status == 404
    with gateway.connect() as s:
        s.sendall(b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
        reader = Reader(s)
        assert reader.response().status == 404
        assert reader.response().status == 400
        assert is_closed(s)


def test_half_close_after_request_still_answers(gateway):
    import socket
    # The close arrives with the request; it must end the connection right after the answer,
    # not when the 5 s keep-alive runs out.
    with gateway.connect(timeout=2) as s:
        s.sendall(b"GET /a HTTP/1.1\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        reader = Reader(s)
        assert reader.response().status == 404
        assert reader.read_to_close() == b""
