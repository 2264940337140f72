"""Routing, forwarding, error mapping and relay through the gateway, against scripted
upstreams that record the raw bytes they receive."""
import gzip
import socket
import time
import zlib

import brotli
import pytest
import zstandard

from conftest import Reader, is_closed


def ok(body=b"ok", extra=b""):
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n%s\r\n%s" % (len(body), extra, body)


@pytest.fixture
def echo(upstream_factory):
    return upstream_factory(lambda i, raw, conn: ok())


@pytest.fixture
def gw(gateway_factory, echo):
    env = {v: echo.base for v in ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")}
    return gateway_factory(env=env)


def request(gateway, raw):
    with gateway.connect() as s:
        s.sendall(raw)
        return Reader(s).response()


def request_line(upstream, index=-1):
    deadline = time.monotonic() + 5
    while not upstream.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    return upstream.requests[index][1].split(b"\r\n", 1)[0].decode("latin-1")


@pytest.mark.parametrize("method,path,upstream_line", [
    ("GET", "/v1/", "GET /v1/ HTTP/1.1"),
    ("DELETE", "/v1/jobs/7", "DELETE /v1/jobs/7 HTTP/1.1"),
    ("PUT", "/v1/jobs/7", "PUT /v1/jobs/7 HTTP/1.1"),
    ("GET", "/v1/items?page=2", "GET /v1/items HTTP/1.1"),
    ("GET", "/v1/a%2Fb", "GET /v1/a/b HTTP/1.1"),
    ("GET", "/v1/a%252Fb", "GET /v1/a%2Fb HTTP/1.1"),
    ("GET", "/v1/a+b", "GET /v1/a+b HTTP/1.1"),
    ("GET", "/v1/a%3Fq%3D1", "GET /v1/a?q=1 HTTP/1.1"),
    ("POST", "/tarvex.lambda.v1.Lambda/Invoke", "POST /v1/Invoke HTTP/1.1"),
    ("POST", "/tarvex.agent.v2.Agent/Run", "POST /v1/Run HTTP/1.1"),
    ("POST", "/tarvex.reconfig.v1.Reconfig/Apply", "POST /v1/Apply HTTP/1.1"),
    ("POST", "/tarvex.user.v1.User/Get", "POST /v1/Get HTTP/1.1"),
])
def test_routes_forward_to_the_family_base(gw, echo, method, path, upstream_line):
    r = request(gw, f"{method} {path} HTTP/1.1\r\nContent-Length: 0\r\n\r\n".encode())
    assert r.status == 200 and r.body == b"ok"
    assert request_line(echo) == upstream_line


@pytest.mark.parametrize("method,path", [
    ("GET", "/v1"), ("GET", "/"), ("PATCH", "/v1/items"), ("HEAD", "/v1/items"),
    ("OPTIONS", "/v1/items"), ("GET", "/tarvex.lambda.v1.Lambda/Invoke"), ("get", "/v1/x"),
    ("POST", "/tarvex.user.v1.User"),
])
def test_everything_else_gets_the_empty_404(gw, echo, method, path):
    r = request(gw, f"{method} {path} HTTP/1.1\r\n\r\n".encode(), )
    assert r.status == 404
    assert r.header("content-length") == "0" and r.header("content-type") is None
    assert echo.requests == []


@pytest.mark.parametrize("path", ["/v1/a%20b", "/v1/%FF"])
def test_tail_a_url_cannot_hold(gw, echo, path):
    r = request(gw, f"GET {path} HTTP/1.1\r\n\r\n".encode())
    assert (r.status, r.body) == (500, b"invalid uri character")
    assert r.header("content-type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("path", ["/v1/a/../../admin", "/v1/%2E%2E/x", "/v1/./x", "/v1/a/.."])
def test_dot_segments_are_refused_and_not_forwarded(gw, echo, path):
    r = request(gw, f"GET {path} HTTP/1.1\r\n\r\n".encode())
    assert r.status == 400
    assert echo.requests == []


@pytest.mark.parametrize("base,status,text", [
    ("", 500, "Invalid URL: Missing host name"),
    ("ftp://127.0.0.1:1", 500, "Invalid URL: Unknown URL scheme"),
    ("127.0.0.1:1", 500, "invalid format"),
    ("https://127.0.0.1:1", 400, "Failed to connect to host: SSL is not supported"),
    ("http://127.0.0.1:1", 400, "Failed to connect to host: Connection refused (os error 111)"),
    ("http://" + "a" * 65535, 500, "uri too long"),
])
def test_error_statuses_and_texts(gateway_factory, base, status, text):
    g = gateway_factory(env={"REST_URL": base})
    r = request(g, b"GET /v1/x HTTP/1.1\r\n\r\n")
    assert (r.status, r.body.decode()) == (status, text)
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert r.header("content-length") == str(len(text))


def test_silent_upstream_times_out_with_500(gateway_factory, upstream_factory):
    silent = upstream_factory(lambda i, raw, conn: None)
    g = gateway_factory(env={"REST_URL": silent.base})
    start = time.monotonic()
    r = request(g, b"GET /v1/x HTTP/1.1\r\n\r\n")
    assert (r.status, r.body) == (500, b"Timeout while waiting for response")
    assert 4.5 <= time.monotonic() - start <= 7


def test_upstream_closing_without_answer(gateway_factory, upstream_factory):
    closer = upstream_factory(lambda i, raw, conn: "close")
    g = gateway_factory(env={"REST_URL": closer.base})
    r = request(g, b"GET /v1/x HTTP/1.1\r\n\r\n")
    assert (r.status, r.body) == (400, b"Failed to connect to host: Internal error: connector has been disconnected")


def head_lines(raw):
    return raw.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")


def test_exact_upstream_request_heads(gw, echo):
    request(gw, b"GET /v1/x?q=1 HTTP/1.1\r\nHost: client\r\nUser-Agent: ua\r\nAccept: a/b\r\n"
                b"Accept: c/d\r\nauthorization: Bearer t\r\nCookie: c=1\r\nX-Request-Id: 7\r\n"
                b"Accept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n")
    lines = head_lines(echo.requests[0][1])
    assert lines[0] == "GET /v1/x HTTP/1.1"
    assert lines[1] == "content-length: 0"
    assert lines[-1].startswith("date: ") and len(lines[-1]) == len("date: ") + 29
    fields = sorted(lines[2:-1])
    assert fields == sorted([f"host: 127.0.0.1:{echo.port}", "accept: a/b", "authorization: Bearer t",
                             "accept-encoding: br, gzip, deflate, zstd"])

    request(gw, b"POST /v1/p HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello")
    raw = echo.requests[1][1]
    lines = head_lines(raw)
    assert lines[0] == "POST /v1/p HTTP/1.1"
    assert lines[1] == "content-length: 5"
    assert "content-type: text/plain" in lines
    assert sum(1 for l in lines if l.startswith("content-length")) == 1
    assert raw.endswith(b"\r\n\r\nhello")


def test_chunked_inbound_body_goes_up_with_its_length(gw, echo):
    body = bytes(range(256)) * 20
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000])
                      for i in range(0, len(body), 1000))
    r = request(gw, b"POST /v1/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
    assert r.status == 200
    raw = echo.requests[0][1]
    assert b"\r\ncontent-length: 5120\r\n" in raw and raw.endswith(body)


def test_expect_continue_then_forwarded(gw, echo):
    with gw.connect() as s:
        s.sendall(b"POST /v1/e HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
        reader = Reader(s)
        assert reader.read_until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"abc")
        assert reader.response().status == 200
    assert echo.requests[0][1].endswith(b"\r\n\r\nabc")


# ---- request body rulings ----------------------------------------------------------------

def test_declared_length_over_limit_gets_413_and_nothing_is_sent(gw, echo):
    with gw.connect() as s:
        s.sendall(b"POST /v1/big HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + b"x" * 1000)
        reader = Reader(s)
        r = reader.response()
        assert (r.status, r.body) == (413, b"Payload Too Large")
        assert r.header("connection") == "close"
        assert is_closed(s)
    assert echo.requests == []


@pytest.mark.parametrize("encoding,payload,status", [
    # mtime=0: the same bytes, and so the same test name, in every process of a parallel run.
    ("gzip", gzip.compress(b"\0" * 300_000, mtime=0), 413),
    ("gzip", b"\x1f\x8b not gzip at all", 400),
    ("deflate", zlib.compress(b"z" * 10)[2:], 400),  # raw deflate without the zlib wrapper
])
def test_undecodable_or_oversized_bodies_are_refused(gw, echo, encoding, payload, status):
    r = request(gw, b"POST /v1/z HTTP/1.1\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n\r\n%s"
                % (encoding.encode(), len(payload), payload))
    assert r.status == status
    assert echo.requests == []


COMPRESSORS = {
    "gzip": gzip.compress,
    "deflate": zlib.compress,
    "br": brotli.compress,
    "zstd": lambda b: zstandard.ZstdCompressor().compress(b),
}


@pytest.mark.parametrize("encoding", sorted(COMPRESSORS))
def test_coded_request_body_is_forwarded_decoded(gw, echo, encoding):
    plain = b"".join(b"line %d\n" % i for i in range(1200))
    payload = COMPRESSORS[encoding](plain)
    r = request(gw, b"POST /v1/z HTTP/1.1\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n\r\n%s"
                % (encoding.upper().encode(), len(payload), payload))
    assert r.status == 200
    raw = echo.requests[0][1]
    assert raw.endswith(b"\r\n\r\n" + plain)
    assert b"\r\ncontent-length: %d\r\n" % len(plain) in raw


# ---- relay -----------------------------------------------------------------------------

def relay(gateway_factory, upstream_factory, answer, req=b"GET /v1/r HTTP/1.1\r\n\r\n"):
    up = upstream_factory(lambda i, raw, conn: answer)
    g = gateway_factory(env={"REST_URL": up.base})
    s = g.connect()
    s.sendall(req)
    reader = Reader(s)
    return s, reader, reader.response()


@pytest.mark.parametrize("status,reason", [(404, "Not Found"), (500, "Internal Server Error"),
                                           (503, "Service Unavailable"), (200, "OK"),
                                           (299, "<unknown status code>")])
def test_upstream_status_and_body_relayed_with_standard_reason(gateway_factory, upstream_factory, status, reason):
    s, _, r = relay(gateway_factory, upstream_factory,
                    b"HTTP/1.0 %d Fine\r\nContent-Length: 5\r\n\r\nhello" % status)
    assert r.status_line == f"HTTP/1.1 {status} {reason}"
    assert r.body == b"hello"
    assert r.header("transfer-encoding") == "chunked" and r.header("content-length") is None
    assert r.header("content-type") is None
    s.close()


def test_fields_relayed_with_every_value(gateway_factory, upstream_factory):
    s, reader, r = relay(gateway_factory, upstream_factory,
                         b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: close\r\n"
                         b"Keep-Alive: timeout=9\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Up: 1\r\n"
                         b"Content-Length: 2\r\n\r\nhi")
    assert r.all("set-cookie") == ["a=1", "b=2"]
    assert r.header("connection") is None
    assert r.header("keep-alive") == "timeout=9"
    assert r.all("date") == ["Sun, 06 Nov 1994 08:49:37 GMT"]
    assert r.header("x-up") == "1"
    # The client's own connection stays open after an upstream "connection: close".
    s.sendall(b"GET /v1/r HTTP/1.1\r\n\r\n")
    assert reader.response().status == 200
    s.close()


@pytest.mark.parametrize("status", [204, 304])
def test_bodiless_statuses_send_the_head_only(gateway_factory, upstream_factory, status):
    s, reader, r = relay(gateway_factory, upstream_factory,
                         b"HTTP/1.1 %d X\r\nContent-Length: 0\r\n\r\n" % status)
    assert r.status == status and r.header("transfer-encoding") is None
    s.sendall(b"GET /v1/r HTTP/1.1\r\n\r\n")
    assert reader.response().status == status  # parses cleanly: nothing followed the head
    s.close()


@pytest.mark.parametrize("encoding", sorted(COMPRESSORS))
@pytest.mark.parametrize("chunk", [1000, 20000])
def test_coded_upstream_body_is_decoded(gateway_factory, upstream_factory, encoding, chunk):
    plain = b"".join(b"row %d\n" % i for i in range(5000))
    coded = COMPRESSORS[encoding](plain)
    framed = b"".join(b"%x\r\n%s\r\n" % (len(coded[i:i + chunk]), coded[i:i + chunk])
                      for i in range(0, len(coded), chunk)) + b"0\r\n\r\n"
    s, _, r = relay(gateway_factory, upstream_factory,
                    b"HTTP/1.1 200 OK\r\nContent-Encoding:  %s \r\nTransfer-Encoding: chunked\r\n\r\n%s"
                    % (encoding.upper().encode(), framed))
    assert r.body == plain
    assert r.header("content-encoding") is None
    s.close()


def test_listed_codings_pass_through_undecoded(gateway_factory, upstream_factory):
    coded = gzip.compress(b"abc")
    s, _, r = relay(gateway_factory, upstream_factory,
                    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip, identity\r\nContent-Length: %d\r\n\r\n%s"
                    % (len(coded), coded))
    assert r.body == coded and r.header("content-encoding") == "gzip, identity"
    s.close()


def incomplete_chunked(reader):
    """Reads a chunked body that must end with a closed connection instead of a last chunk."""
    with pytest.raises(EOFError):
        while True:
            size = int(reader.read_until(b"\r\n")[:-2], 16)
            assert size != 0, "the last chunk must not be sent"
            reader.read_exact(size + 2)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
    % (len(gzip.compress(b"x" * 100)) - 8, gzip.compress(b"x" * 100)[:-8]),  # no trailer
    b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: %d\r\n\r\n%s"
    % (len(zlib.compress(b"y" * 50)) - 6, zlib.compress(b"y" * 50)[2:-4]),  # raw deflate
    b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",  # upstream closes mid-body
], ids=["gzip without trailer", "raw deflate", "cut off"])
def test_body_failure_after_head_closes_without_last_chunk(gateway_factory, upstream_factory, answer):
    up = upstream_factory(lambda i, raw, conn: (conn.sendall(answer), "close")[1])
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/r HTTP/1.1\r\n\r\n")
        reader = Reader(s)
        head = reader.read_until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"transfer-encoding: chunked" in head
        incomplete_chunked(reader)


def test_slow_body_is_cut_at_the_deadline(gateway_factory, upstream_factory):
    def slow(i, raw, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
        for _ in range(80):
            try:
                conn.sendall(b"x")
            except OSError:
                break
            time.sleep(0.1)
        return "close"
    up = upstream_factory(slow)
    g = gateway_factory(env={"REST_URL": up.base})
    with g.connect() as s:
        s.sendall(b"GET /v1/slow HTTP/1.1\r\n\r\n")
        start = time.monotonic()
        reader = Reader(s)
        reader.read_until(b"\r\n\r\n")
        incomplete_chunked(reader)
        assert 4.5 <= time.monotonic() - start <= 7


def test_keep_alive_limit_counts_from_the_latest_forwarded_answer(gw):
    # The wait set when the connection first went idle is still pending when the forwarded
    # answer goes out; the connection must stay open for the full limit after that answer.
    with gw.connect() as s:
        reader = Reader(s)
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        assert reader.response().status == 404
        time.sleep(3)
        s.sendall(b"GET /v1/x HTTP/1.1\r\n\r\n")
        assert reader.response().status == 200
        rest, elapsed = reader.timed_read_to_close(9)
    assert rest == b""
    assert 4.5 <= elapsed <= 7, elapsed
