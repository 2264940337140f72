"""Request framing under attack: every request the gateway reads is framed exactly one way, and
a recording upstream proves that nothing but the one framed request reaches it. A canary client
is served throughout the table."""
import time

import pytest

from conftest import Reader, is_closed, recorded_gateway

SMUGGLED = b"GET /v1/SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture(scope="module")
def setup():
    # Module scope: one gateway, one recording upstream and one canary for the whole table.
    with recorded_gateway(canary_interval=0.02) as pair:
        yield pair


def forwarded(upstream, before):
    """The requests (other than the canary's) the upstream got since `before` were counted."""
    time.sleep(0.2)  # anything smuggled would arrive right behind the framed request
    return [raw for _, raw in upstream.requests[before:] if b"/v1/canary" not in raw.split(b"\r\n", 1)[0]]


def exchange(gw, wire):
    """Sends `wire` on one connection; returns the first response and whether the gateway then
    closed the connection without answering anything more."""
    with gw.connect() as s:
        s.sendall(wire)
        reader = Reader(s)
        resp = reader.response()
        rest = reader.buf
        closed = is_closed(s, timeout=2.0) if not rest else False
        return resp, rest, closed


# Both framing fields: the body is read chunked, answered once with "connection: close", and
# what follows the chunked body never becomes a request.
BOTH_FIELDS = [
    ("CL then TE", b"POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE then CL", b"POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                   b"Content-Length: 40\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE in another field's value", b"POST /v1/a HTTP/1.1\r\nHost: x\r\nContent-Type: a\n"
                                    b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"
                                    b"3\r\nabc\r\n0\r\n\r\n"),
    ("TE identity with CL", b"POST /v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
                            b"Content-Length: 3\r\n\r\nabc"),
    ("keep-alive asked for", b"POST /v1/a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n"
                             b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"3\r\nabc\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("name,wire", BOTH_FIELDS, ids=[c[0] for c in BOTH_FIELDS])
def test_both_framing_fields_close_after_the_answer(setup, name, wire):
    gw, upstream = setup
    before = len(upstream.requests)
    resp, rest, closed = exchange(gw, wire + SMUGGLED)
    assert resp.status == 200
    assert resp.header("connection") == "close"
    assert rest == b"" and closed, "the gateway answered bytes after the framed body"
    got = forwarded(upstream, before)
    assert len(got) == 1, got
    assert got[0].startswith(b"POST /v1/a HTTP/1.1\r\n")
    assert got[0].endswith(b"\r\n\r\nabc")
    assert b"content-length: 3\r\n" in got[0]


# Heads the gateway refuses outright: 400 (or 431), and nothing reaches the upstream.
REFUSED = [
    ("two CL", b"POST /v1/a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
    ("two CL differing", b"POST /v1/a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 0\r\n\r\nabc"),
    ("CL list", b"POST /v1/a HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"),
    ("CL sign", b"POST /v1/a HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"),
    ("CL hex", b"POST /v1/a HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc"),
    ("CL overflow", b"POST /v1/a HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\nabc"),
    ("TE twice", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("TE list", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"),
    ("TE gzip chunked", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
    ("TE unknown", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"),
    ("TE space before colon", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding : chunked\r\n"
                              b"Content-Length: 3\r\n\r\nabc"),
    ("TE vertical tab", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: \x0bchunked\r\n\r\n0\r\n\r\n"),
    ("obs-fold", b"POST /v1/a HTTP/1.1\r\nContent-Type: a\r\n Transfer-Encoding: chunked\r\n"
                 b"Content-Length: 3\r\n\r\nabc"),
    ("obs-fold of TE value", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"),
    ("bare CR in value", b"POST /v1/a HTTP/1.1\r\nContent-Type: a\rTransfer-Encoding: chunked\r\n"
                         b"Content-Length: 3\r\n\r\nabc"),
    ("bare CR ends line", b"POST /v1/a HTTP/1.1\rContent-Length: 3\r\n\r\nabc"),
    ("NUL in value", b"POST /v1/a HTTP/1.1\r\nContent-Type: a\x00b\r\nContent-Length: 3\r\n\r\nabc"),
    ("NUL in name", b"POST /v1/a HTTP/1.1\r\nTransfer\x00-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"),
    ("chunk-size overflow", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"10000000000000003\r\nabc\r\n0\r\n\r\n"),
    ("chunk-size not hex", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"3x\r\nabc\r\n0\r\n\r\n"),
    ("chunk-size signed", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"-3\r\nabc\r\n0\r\n\r\n"),
    ("chunk data longer than size", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"3\r\nabcdef\r\n0\r\n\r\n"),
    ("bare CR in chunk extension", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b"3;x=\ry\r\nabc\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("name,wire", REFUSED, ids=[c[0] for c in REFUSED])
def test_ambiguous_framing_is_refused_and_nothing_is_forwarded(setup, name, wire):
    gw, upstream = setup
    before = len(upstream.requests)
    with gw.connect() as s:
        s.sendall(wire + SMUGGLED)
        out, _ = Reader(s).timed_read_to_close(5)
    # A body broken in its chunked coding fails inside the application, whose answer is
    # followed by the connection's own empty 400; every answer is a refusal either way.
    statuses = [line.split(b" ")[1] for line in out.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
    assert statuses and set(statuses) <= {b"400", b"431"}, out[:200]
    assert len(statuses) <= 2, out[:400]
    assert forwarded(upstream, before) == []


# Framings the gateway accepts: exactly the framed request goes up, and a request hidden in a
# body stays body bytes.
ACCEPTED = [
    ("chunk extensions", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"3;name=\"v\";x\r\nabc\r\n0;last\r\nTrailer-Field: t\r\n\r\n", b"abc"),
    ("chunk-size leading zeros", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 b"0000000000000000000003\r\nabc\r\n0\r\n\r\n", b"abc"),
    ("request in a CL body", b"POST /v1/a HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(SMUGGLED), SMUGGLED), SMUGGLED),
    ("request in a chunked body", b"POST /v1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED), SMUGGLED),
]


@pytest.mark.parametrize("name,wire,body", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_framed_request_goes_up_alone(setup, name, wire, body):
    gw, upstream = setup
    before = len(upstream.requests)
    resp, _, _ = exchange(gw, wire)
    assert resp.status == 200
    got = forwarded(upstream, before)
    assert len(got) == 1, got
    assert got[0].endswith(b"\r\n\r\n" + body)
