"""Path escapes: request paths built to leave a family's namespace at a hop behind the gateway.
The gateway decodes a path tail once; what it forwards must not turn into a dot segment when an
upstream or a hop in front of it normalises the path (RFC 3986 6.2.2.2 decodes %2E into '.') or
takes '\\' for '/'. A recording upstream shows exactly what reaches it over HTTP/1.1; a canary
client is served throughout."""
import time

import pytest

from conftest import Reader, recorded_gateway

DOT_SEGMENT = b"Invalid path: dot segment"


@pytest.fixture(scope="module")
def setup():
    # Module scope: one gateway, one recording upstream and one canary for both tables.
    with recorded_gateway(canary_interval=0.05) as pair:
        yield pair


def send(gw, method, path):
    with gw.connect() as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())
        return Reader(s).response()


def forwarded_lines(upstream, before, settle=0.2):
    """The request lines (other than the canary's) that reached the upstream since `before`."""
    time.sleep(settle)
    lines = [raw.split(b"\r\n", 1)[0] for _, raw in upstream.requests[before:]]
    return [line for line in lines if b" /v1/canary " not in line]


# A path tail decoded once still holds escaped dots or a backslash between dots: each would
# have gone upstream as a path that resolves outside /v1/ at a normalising hop.
ESCAPES = [
    ("GET", "/v1/%252e%252e/admin"),            # upstream read /v1/%2e%2e/admin
    ("GET", "/v1/.%252e/admin"),                # /v1/.%2e/admin
    ("GET", "/v1/%252E%252e/%252e%252E/admin"),
    ("GET", "/v1/..%5c..%5cadmin"),             # a raw ..\..\admin on the request line
    ("GET", "/v1/..%255c..%255cadmin"),         # /v1/..%5c..%5cadmin
    ("PUT", "/v1/a%5C..%5C..%5Cadmin"),
    ("DELETE", "/v1/x/%2e%252e%5cadmin"),
    ("POST", "/tarvex.agent.v2.Agent/%252e%252e/admin"),
    ("POST", "/tarvex.lambda.v1.Lambda/.%252e/admin"),
    ("POST", "/tarvex.reconfig.v1.Reconfig/..%5c..%5cadmin"),
    ("POST", "/tarvex.user.v1.User/a%5c%252e%252e%5cadmin"),
]


@pytest.mark.parametrize("method,path", ESCAPES, ids=[f"{m} {p}" for m, p in ESCAPES])
def test_escaped_dot_segments_are_refused_and_nothing_is_forwarded(setup, method, path):
    gw, upstream = setup
    before = len(upstream.requests)
    r = send(gw, method, path)
    assert (r.status, r.body) == (400, DOT_SEGMENT)
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert forwarded_lines(upstream, before) == []


# Bytes a request line may not hold raw, in tails that are legitimate: forwarded, encoded.
ENCODED = [
    ("GET", "/v1/a%5Cb", "GET /v1/a%5Cb HTTP/1.1"),
    ("GET", "/v1/a.%5C.b", "GET /v1/a.%5C.b HTTP/1.1"),
    ("GET", "/v1/%7Bid%7D/%7Cpipe%7C", "GET /v1/%7Bid%7D/%7Cpipe%7C HTTP/1.1"),
    ("PUT", "/v1/a%5Eb/%22quoted%22", "PUT /v1/a%5Eb/%22quoted%22 HTTP/1.1"),
    ("DELETE", "/v1/items%5B0%5D", "DELETE /v1/items%5B0%5D HTTP/1.1"),
    ("GET", "/v1/q%3Fa=%7B%7D%7C%60%5C", "GET /v1/q?a=%7B%7D%7C%60%5C HTTP/1.1"),
    ("POST", "/tarvex.user.v1.User/Get%7Cx%5Cy", "POST /v1/Get%7Cx%5Cy HTTP/1.1"),
]


@pytest.mark.parametrize("method,path,line", ENCODED, ids=[f"{m} {p}" for m, p, _ in ENCODED])
def test_bytes_a_request_line_may_not_hold_go_upstream_encoded(setup, method, path, line):
    gw, upstream = setup
    before = len(upstream.requests)
    r = send(gw, method, path)
    assert (r.status, r.body) == (200, b"ok")
    assert forwarded_lines(upstream, before, settle=0) == [line.encode()]
