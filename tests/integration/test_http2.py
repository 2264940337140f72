"""Inbound HTTP/2 on the TLS listener: frame-level checks with a raw client on a TLS socket,
and curl and nghttp as real clients."""
import gzip
import re
import subprocess
import time

import pytest

from conftest import SANITIZED
from tls_support import (ACK, CANCEL, DATA, END_HEADERS, END_STREAM, ENHANCE_YOUR_CALM, GOAWAY,
                         HEADERS, PING, PROTOCOL_ERROR, REFUSED_STREAM, RST_STREAM, SETTINGS,
                         WINDOW_UPDATE, H2, frame, h2_ready, https_gateway, ping_frame, rst_frame,
                         settings_frame)
from tls_support import material  # noqa: F401 (a fixture)

CONTINUATION = 9


@pytest.fixture
def gw(gateway_factory, material):
    return https_gateway(gateway_factory, material)


@pytest.fixture
def upstream_gw(gateway_factory, material, upstream_factory):
    """A gateway whose /v1/ family goes to a scripted upstream; `script` maps the upstream path
    to what the upstream does: (delay in seconds, bytes to send, or "close" after them)."""
    script = {}

    def handler(index, raw, conn):
        path = raw.split(b" ", 2)[1].decode()
        delay, out = script.get(path, (0, b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"))
        time.sleep(delay)
        if isinstance(out, tuple):  # bytes, then close the connection
            conn.sendall(out[0])
            return "close"
        return out

    up = upstream_factory(handler)
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})
    g.upstream, g.script = up, script
    return g


def test_server_preface_is_an_empty_settings_frame(gw):
    c = H2(gw.tls_port)
    first = c.read_frame(timeout=5)
    assert (first.type, first.flags, first.stream_id, first.payload) == (SETTINGS, 0, 0, b"")
    frames = c.frames_until(lambda f: f.type == SETTINGS and f.flags & ACK)
    assert all(f.type in (SETTINGS, PING) for f in frames)
    c.close()


def test_response_without_body_ends_the_stream_in_its_headers(gw):
    c = h2_ready(gw.tls_port)
    sid, _ = c.request("/nowhere")
    headers, body, frames = c.response(sid)
    assert [f.type for f in frames] == [HEADERS] and frames[0].flags & END_STREAM
    assert headers[":status"] == "404" and headers["content-length"] == "0"
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", headers["date"])
    c.close()


def test_relayed_response_framing(upstream_gw):
    upstream_gw.script.update({
        "/v1/hello": (0, b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nkeep-alive: timeout=5\r\n"
                         b"connection: keep-alive\r\nupgrade: h2c\r\nproxy-connection: x\r\n"
                         b"x-kept: yes\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nhello"),
        "/v1/empty": (0, b"HTTP/1.1 204 No Content\r\nx-kept: yes\r\n\r\n"),
        "/v1/big": (0, b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                    b"".join(b"%x\r\n%s\r\n" % (30000, bytes([65 + i]) * 30000) for i in range(4))
                    + b"0\r\n\r\n"),
    })
    c = h2_ready(upstream_gw.tls_port)
    c.open_windows()
    sid, _ = c.request("/v1/hello")
    headers, body, frames = c.response(sid)
    assert headers[":status"] == "200" and headers["content-length"] == "5"
    assert headers["x-kept"] == "yes" and headers["date"] == "Sun, 06 Nov 1994 08:49:37 GMT"
    for gone in ("keep-alive", "connection", "upgrade", "proxy-connection",
                 "transfer-encoding"):
        assert gone not in headers
    assert body == b"hello"
    # The body's bytes, then an empty DATA frame that ends the stream.
    data = [f for f in frames if f.type == DATA]
    assert data[-1].payload == b"" and data[-1].flags & END_STREAM
    assert not any(f.flags & END_STREAM for f in data[:-1])

    sid, _ = c.request("/v1/empty")
    headers, body, frames = c.response(sid)
    assert headers[":status"] == "204" and headers["x-kept"] == "yes"
    assert [f.type for f in frames] == [HEADERS] and frames[0].flags & END_STREAM

    sid, _ = c.request("/v1/big")
    headers, body, frames = c.response(sid)
    assert body == b"".join(bytes([65 + i]) * 30000 for i in range(4))
    assert "content-length" not in headers
    assert all(len(f.payload) <= 16384 for f in frames if f.type == DATA)
    c.close()


def test_decoded_body_of_many_steps_flows_in_data_frames(upstream_gw):
    # 3 MiB from 3 KB of gzip: the decoded body comes out over dozens of pulls, each sent under
    # flow control before the next is decoded.
    plain = b"".join(bytes([i % 251]) * 4096 for i in range(768))
    coded = gzip.compress(plain)
    upstream_gw.script["/v1/coded"] = (0, b"HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n"
                                          b"content-length: %d\r\n\r\n%s" % (len(coded), coded))
    c = h2_ready(upstream_gw.tls_port)
    c.open_windows()
    sid, _ = c.request("/v1/coded")
    headers, body, frames = c.response(sid)
    assert headers[":status"] == "200"
    assert "content-encoding" not in headers and "content-length" not in headers
    assert len(body) == len(plain) and body == plain
    assert all(len(f.payload) <= 16384 for f in frames if f.type == DATA)
    c.close()


def test_request_body_flows_under_the_servers_windows(upstream_gw, upstream_factory):
    c = h2_ready(upstream_gw.tls_port)
    body = bytes(range(256)) * 800  # 204,800 bytes: more than three stream windows
    sid, _ = c.request("/v1/upload", method="POST",
                       extra=[("content-length", str(len(body)))], end_stream=False)
    c.send_body(sid, body)
    headers, _, _ = c.response(sid)
    assert headers[":status"] == "200"
    raw = upstream_gw.upstream.requests[-1][1]
    assert raw.split(b"\r\n\r\n", 1)[1] == body
    c.close()


def test_streams_complete_out_of_order(upstream_gw):
    upstream_gw.script["/v1/slow"] = (1.0, b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nslow")
    upstream_gw.script["/v1/fast"] = (0, b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nfast")
    c = h2_ready(upstream_gw.tls_port)
    slow, _ = c.request("/v1/slow")
    fast, _ = c.request("/v1/fast")
    ends = [f.stream_id for f in c.frames_until(
        lambda f: f.type == DATA and f.flags & END_STREAM and f.stream_id == slow, timeout=10)
        if f is not None and f.type == DATA and f.flags & END_STREAM]
    assert ends == [fast, slow]
    c.close()


def test_broken_upstream_body_cancels_only_its_stream(upstream_gw):
    upstream_gw.script["/v1/broken"] = (
        0, (b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten..",))
    upstream_gw.script["/v1/slow"] = (0.5, b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nfine")
    c = h2_ready(upstream_gw.tls_port)
    slow, _ = c.request("/v1/slow")
    broken, _ = c.request("/v1/broken")
    headers, _, frames = c.response(broken)
    assert headers[":status"] == "200"
    assert frames[-1].type == RST_STREAM and frames[-1].error_code == CANCEL
    headers, body, _ = c.response(slow)
    assert headers[":status"] == "200" and body == b"fine"
    c.close()


def test_real_clients(upstream_gw):
    url = f"https://127.0.0.1:{upstream_gw.tls_port}"
    out = subprocess.run(["curl", "-sk", "--http2", "-i", f"{url}/v1/a", f"{url}/nowhere"],
                         capture_output=True, timeout=20)
    text = out.stdout.decode()
    assert "HTTP/2 200" in text and "HTTP/2 404" in text and "\r\nok" in text
    # nghttp sends its requests at once on one connection.
    out = subprocess.run(["nghttp", "-nv", f"{url}/v1/a", f"{url}/v1/b", f"{url}/nowhere"],
                         capture_output=True, timeout=20)
    text = out.stdout.decode()
    assert out.returncode == 0, text
    assert text.count(":status: 200") == 2 and text.count(":status: 404") == 1
    assert "recv SETTINGS frame <length=0, flags=0x00, stream_id=0>" in text


def test_pings_follow_each_answer_and_keep_the_connection(gw):
    c = H2(gw.tls_port)
    start = time.monotonic()
    times = []
    frames = c.frames_until(lambda f: f.type == PING and not f.flags & ACK and
                            times.append(time.monotonic() - start) is None and len(times) == 2,
                            timeout=14)
    assert None not in frames
    assert 4.5 <= times[0] <= 6.5 and 4.5 <= times[1] - times[0] <= 6.5, times
    sid, _ = c.request("/nowhere")
    assert c.response(sid)[0][":status"] == "404"
    c.close()


def test_unanswered_ping_closes_the_connection_without_goaway(gw):
    c = H2(gw.tls_port)
    start = time.monotonic()
    frames = c.frames_until(lambda f: f is None, timeout=15, answer_pings=False)
    elapsed = time.monotonic() - start
    assert frames[-1] is None and 9 <= elapsed <= 12, elapsed
    assert sum(1 for f in frames if f is not None and f.type == PING) == 1
    assert not any(f is not None and f.type == GOAWAY for f in frames)


def test_missing_preface_closes_after_five_seconds(gw):
    c = H2(gw.tls_port, preface=False)
    start = time.monotonic()
    first = c.read_frame(timeout=8)
    assert first.type == SETTINGS
    assert c.read_frame(timeout=8) is None  # nothing is answered: not even our SETTINGS' ACK
    assert 4.5 <= time.monotonic() - start <= 6.5


def test_invalid_preface_closes_at_once(gw):
    c = H2(gw.tls_port, preface=False)
    c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    start = time.monotonic()
    frames = c.frames_until(lambda f: f is None, timeout=5)
    assert time.monotonic() - start < 2 and frames[-1] is None
    goaways = [f for f in frames[:-1] if f.type == GOAWAY]
    assert [f.error_code for f in goaways] == [PROTOCOL_ERROR]


def split_block(sid, block, pieces):
    """A request's header block as one HEADERS frame (ending the stream) and `pieces - 1`
    CONTINUATION frames."""
    cuts = [len(block) * i // pieces for i in range(pieces + 1)]
    return b"".join(frame(HEADERS if i == 0 else CONTINUATION,
                          (END_HEADERS if i == pieces - 1 else 0) | (END_STREAM if i == 0 else 0),
                          sid, block[cuts[i]:cuts[i + 1]]) for i in range(pieces))


@pytest.mark.parametrize("pieces, served", [(9, True), (10, False)])
def test_header_block_frames_limit(upstream_gw, pieces, served):
    # A header block may take nine frames; a tenth ends the connection as a flood, before
    # anything of the request is taken up.
    c = h2_ready(upstream_gw.tls_port)
    block = c.encoder.encode([(":method", "GET"), (":scheme", "https"),
                              (":authority", "localhost"), (":path", "/v1/pieces")] +
                             [(f"x-{i}", "v" * 100) for i in range(100)])
    c.send(split_block(1, block, pieces))
    if served:
        assert c.response(1)[0][":status"] == "200"
    else:
        frames = c.frames_until(lambda f: f is None or f.type == GOAWAY)
        assert frames[-1] is not None and frames[-1].error_code == ENHANCE_YOUR_CALM
        assert c.frames_until(lambda f: f is None)[-1] is None
    paths = [raw.split(b" ", 2)[1] for _, raw in upstream_gw.upstream.requests]
    assert (b"/v1/pieces" in paths) == served
    c.close()


FLOOD_RCVBUF = 65536
FLOOD_FRAMES = 400_000  # 6.8 MB of answers


@pytest.mark.parametrize("flood", [settings_frame(), ping_frame(b"flood..!")],
                         ids=["settings", "ping"])
def test_frames_that_want_answers_in_a_flood_end_with_goaway(gw, flood):
    # Never read while sent, and more answers than the socket buffers between the two sides
    # hold (a small fixed receive buffer here; the gateway's send buffer grows to 4 MiB at
    # most), so that they pile up on the gateway's side however fast it answers.
    c = h2_ready(gw.tls_port, rcvbuf=FLOOD_RCVBUF)
    try:
        c.send(flood * FLOOD_FRAMES)
    except OSError:
        pass  # the gateway may close while the rest of the flood is on its way
    frames = c.frames_until(lambda f: f is None or f.type == GOAWAY)
    assert frames[-1] is not None and frames[-1].error_code == ENHANCE_YOUR_CALM
    assert c.frames_until(lambda f: f is None)[-1] is None


def bomb(count):
    # One 3,000-byte field enters the HPACK table once and is then named by a one-byte index:
    # a small header block that decodes to a large header list.
    return [("x-bomb", "b" * 3000)] * count


@pytest.mark.parametrize("fields, status, reaches_upstream", [(5600, "431", False),
                                                              (5400, "200", True)])
def test_header_list_limit(upstream_gw, fields, status, reaches_upstream):
    c = h2_ready(upstream_gw.tls_port)
    sid, data = c.request("/v1/big-head", extra=bomb(fields))
    assert len(data) < 16 * 1024
    headers, _, frames = c.response(sid)
    assert headers[":status"] == status
    if status == "431":
        assert [f.type for f in frames] == [HEADERS] and frames[0].flags & END_STREAM
    seen = [raw for _, raw in upstream_gw.upstream.requests if b"/v1/big-head" in raw]
    assert bool(seen) == reaches_upstream
    c.close()


@pytest.mark.parametrize("resets, goaway", [(20, False), (21, True)])
def test_streams_reset_before_they_are_taken_up(gw, resets, goaway):
    c = h2_ready(gw.tls_port)
    burst = b""
    for _ in range(resets):
        sid, data = c.request("/nowhere", send=False)
        burst += data + rst_frame(sid, CANCEL)
    c.send(burst + ping_frame(b"probe..."))
    if goaway:
        frames = c.frames_until(lambda f: f is None or f.type == GOAWAY)
        assert frames[-1].type == GOAWAY and frames[-1].error_code == ENHANCE_YOUR_CALM
        assert frames[-1].debug_data == b"too_many_resets"
        assert not any(f.type == HEADERS for f in frames[:-1])  # none was taken up
        assert c.frames_until(lambda f: f is None, timeout=5)[-1] is None
    else:
        frames = c.frames_until(lambda f: f is None or (
            f.type == PING and f.flags & ACK and f.payload == b"probe..."))
        assert frames[-1] is not None and not any(f.type == GOAWAY for f in frames)
        sid, _ = c.request("/nowhere")
        assert c.response(sid)[0][":status"] == "404"
    c.close()


@pytest.mark.parametrize("length, body, outcome", [
    ("abc", None, "reset"),
    ("+5", b"12345", "reset"),
    ("5", b"123", "reset"),
    ("3", b"12345", "reset"),
    ("5", b"12345", "served"),
])
def test_content_length_must_parse_and_match_the_data(gw, length, body, outcome):
    c = h2_ready(gw.tls_port)
    # HEADERS and DATA in one write: the stream is judged before anything answers it.
    sid, data = c.request("/nowhere", method="POST", extra=[("content-length", length)],
                          end_stream=body is None, send=False)
    c.send(data + (frame(DATA, END_STREAM, sid, body) if body is not None else b""))
    headers, _, frames = c.response(sid)
    if outcome == "reset":
        assert frames[-1].type == RST_STREAM and frames[-1].error_code == PROTOCOL_ERROR
        assert ":status" not in headers
    else:
        assert headers[":status"] == "404"
    # The connection goes on.
    sid, _ = c.request("/nowhere")
    assert c.response(sid)[0][":status"] == "404"
    c.close()


def test_frames_for_reset_streams_are_ignored(gw):
    c = h2_ready(gw.tls_port)
    reset = []
    for _ in range(4):  # each announces five bytes and sends none: reset by the server
        sid, data = c.request("/nowhere", extra=[("content-length", "5")], send=False)
        c.send(data)
        reset.append(sid)
    c.frames_until(lambda f: f.type == RST_STREAM and f.stream_id == reset[-1])
    # Late DATA for them, more than the connection window holds: the window must come back
    # for ignored bytes as well, or the connection would stall.
    for sid in reset:
        c.send_body(sid, b"z" * 60000)
    c.send(frame(WINDOW_UPDATE, 0, reset[0], b"\x00\x00\x01\x00"))
    sid, _ = c.request("/nowhere")
    headers, _, _ = c.response(sid)
    assert headers[":status"] == "404"
    c.send(ping_frame(b"after..."))
    frames = c.frames_until(lambda f: f is None or f.type == PING and f.flags & ACK)
    assert frames[-1] is not None and not any(f.type == GOAWAY for f in frames)
    c.close()


def malformed_requests(c, count):
    """Requests that announce five bytes and send none: reset with PROTOCOL_ERROR."""
    for start in range(0, count, 50):
        batch = b"".join(c.request("/nowhere", extra=[("content-length", "5")], send=False)[1]
                         for _ in range(min(50, count - start)))
        c.send(batch)
        last = c.next_stream - 2
        frames = c.frames_until(lambda f: f is None or f.type == GOAWAY or (
            f.type == RST_STREAM and f.stream_id == last))
        assert frames[-1] is not None and frames[-1].type == RST_STREAM
        assert all(f.error_code == PROTOCOL_ERROR for f in frames if f.type == RST_STREAM)


def test_too_many_internal_resets_end_the_connection(gw):
    c = h2_ready(gw.tls_port)
    malformed_requests(c, 1024)
    c.send(ping_frame(b"still ok"))
    c.frames_until(lambda f: f.type == PING and f.flags & ACK and f.payload == b"still ok")
    _, data = c.request("/nowhere", extra=[("content-length", "5")], send=False)
    c.send(data)
    frames = c.frames_until(lambda f: f is None or f.type == GOAWAY)
    assert frames[-1].type == GOAWAY and frames[-1].error_code == ENHANCE_YOUR_CALM
    assert frames[-1].debug_data == b"too_many_internal_resets"
    c.close()


def settled(c):
    """Frames up to the point where the server has answered everything sent so far, or up to
    the GOAWAY or close that comes instead. A PING is answered ahead of the frames queued
    with its answer (in the same write), so it takes two round trips: the second PING is read
    after that write has gone out."""
    frames = []
    for payload in (b"settle.1", b"settle.2"):
        c.send(ping_frame(payload))
        frames += c.frames_until(lambda f: f is None or f.type == GOAWAY or (
            f.type == PING and f.flags & ACK and f.payload == payload))
        if frames[-1] is None or frames[-1].type == GOAWAY:
            break
    return frames


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM:")).split()[1])


def test_held_streams_are_bounded_in_number_and_header_bytes(upstream_gw):
    # Requests whose bodies never come stay with the application (it collects the body), so
    # each holds its stream and its header list.
    c = h2_ready(upstream_gw.tls_port)
    plain = []
    for _ in range(130):
        sid, _ = c.request("/v1/held", method="POST", end_stream=False)
        plain.append(sid)
    frames = settled(c)
    refused = [f.stream_id for f in frames if f.type == RST_STREAM]
    assert refused == plain[128:]
    assert all(f.error_code == REFUSED_STREAM for f in frames if f.type == RST_STREAM)
    c.close()

    # About 1 MB of header list per request, from a few kilobytes on the wire: the fields the
    # gateway neither forwards nor reads are counted and dropped, so none of it is held and no
    # stream is refused for want of header budget.
    before = vm_hwm_kib(upstream_gw.proc.pid)
    c = h2_ready(upstream_gw.tls_port)
    bombed = []
    for _ in range(60):
        sid, _ = c.request("/v1/held", method="POST", end_stream=False, extra=bomb(330))
        bombed.append(sid)
    c.send(ping_frame(b"count..."))
    frames = c.frames_until(lambda f: f.type == PING and f.flags & ACK, timeout=30)
    assert not any(f.type == RST_STREAM for f in frames)
    grown = vm_hwm_kib(upstream_gw.proc.pid) - before
    print(f"peak grew by {grown} KiB")
    if not SANITIZED:  # the sanitizer's quarantine keeps freed memory resident
        assert grown < 8 * 1024, f"peak grew by {grown} KiB"
    c.close()


def test_only_the_fields_served_by_are_held(upstream_gw):
    # Forwarded fields keep their first value; the body's coding is read; the rest is dropped.
    c = h2_ready(upstream_gw.tls_port)
    extra = [("accept", "a/1"), ("x-other", "o"), ("accept", "a/2"), ("authorization", "t"),
             ("cookie", "c"), ("content-type", "text/x"), ("content-encoding", "gzip"),
             ("content-type", "text/y")]
    body = gzip.compress(b"unpacked")
    sid, _ = c.request("/v1/kept", method="POST", end_stream=False,
                       extra=extra + [("content-length", str(len(body)))])
    c.send_body(sid, body)
    assert c.response(sid)[0][":status"] == "200"
    head, _, got = upstream_gw.upstream.requests[-1][1].partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"POST /v1/kept HTTP/1.1" and got == b"unpacked"
    fields = [tuple(l.split(b": ", 1)) for l in lines[1:]]
    assert (b"accept", b"a/1") in fields and (b"accept", b"a/2") not in fields
    assert (b"authorization", b"t") in fields and (b"content-type", b"text/x") in fields
    assert not any(n in (b"x-other", b"cookie", b"content-encoding") for n, _ in fields)
    c.close()


STREAM_CLOSED = 0x5


@pytest.mark.parametrize("closed_by, late, answer", [
    ("client reset", DATA, (RST_STREAM, STREAM_CLOSED)),
    ("client reset", HEADERS, (RST_STREAM, STREAM_CLOSED)),
    ("both ends", DATA, (GOAWAY, STREAM_CLOSED)),
    ("both ends", HEADERS, (GOAWAY, STREAM_CLOSED)),
    ("server reset", DATA, None),
    ("server reset", HEADERS, None),
    ("never opened", HEADERS, (GOAWAY, PROTOCOL_ERROR)),
])
def test_frames_for_closed_streams(upstream_gw, closed_by, late, answer):
    c = h2_ready(upstream_gw.tls_port)
    if closed_by == "client reset":  # the request waits for its body when the client resets
        sid, _ = c.request("/v1/held", method="POST", end_stream=False)
        c.send(ping_frame(b"taken..."))
        c.frames_until(lambda f: f.type == PING and f.flags & ACK)
        c.send(rst_frame(sid, CANCEL))
    elif closed_by == "both ends":
        sid, _ = c.request("/nowhere")
        c.response(sid)
    elif closed_by == "server reset":  # five bytes announced, none sent
        sid, _ = c.request("/nowhere", extra=[("content-length", "5")])
        c.response(sid)
    else:  # stream 3 is left unused when stream 5 opens
        c.next_stream = 5
        c.response(c.request("/nowhere")[0])
        sid = 3
    if late == DATA:
        c.send(frame(DATA, END_STREAM, sid, b"late"))
    else:
        c.send(c.headers_frame(sid, [(":method", "GET"), (":scheme", "https"),
                                     (":authority", "localhost"), (":path", "/nowhere")]))
    frames = settled(c)
    answers = [(f.type, f.error_code) for f in frames if f is not None and (
        f.type == GOAWAY or f.type == RST_STREAM and f.stream_id == sid)]
    assert answers == ([answer] if answer else []), answers
    if answer and answer[0] == GOAWAY:
        assert c.frames_until(lambda f: f is None)[-1] is None
    else:  # the connection goes on
        new, _ = c.request("/nowhere")
        assert c.response(new)[0][":status"] == "404"
    c.close()
