"""Answers given before the request body has arrived (no route, a declared length over the
limit, a dot segment): every real client, over HTTP/2 and over HTTP/1.1 on TLS, must read them
while it is still sending. Each case runs a few times, since a lost answer depends on timing."""
import os
import subprocess
import sys
import time

import pytest

from tls_support import (ACK, DATA, END_STREAM, HEADERS, NO_ERROR, PING, RST_STREAM,
                         WINDOW_UPDATE, frame, h2_ready, https_gateway, ping_frame)
from tls_support import material  # noqa: F401 (a fixture)

TRIES = 4
CLIENT_TIMEOUT = 20

# httpx in a child process: an HTTP/2 upload that never gets its window back would hang it
# past its own time-outs (the server's PINGs keep its reads alive).
HTTPX = """
import sys, httpx
proto, url, path = sys.argv[1:4]
with open(path, "rb") as f:
    body = f.read()
with httpx.Client(http1=proto != "h2", http2=proto == "h2", verify=False, timeout=8) as c:
    r = c.post(url, content=body)
    print(r.http_version, r.status_code)
"""


@pytest.fixture(scope="module")
def bodies(tmp_path_factory):
    root = tmp_path_factory.mktemp("bodies")
    made = {}
    for size in (100_000, 300_000, 5_000_000):
        path = root / f"{size}.bin"
        path.write_bytes(os.urandom(size))
        made[size] = str(path)
    return made


def run_client(client, proto, url, body_path):
    """(exit status, status code the client read or None, its output)."""
    if client == "curl":
        cmd = ["curl", "-sk", "--http2" if proto == "h2" else "--http1.1", "-o", "/dev/null",
               "-w", "%{http_code}", "--max-time", "15", "--data-binary", f"@{body_path}", url]
    elif client == "httpx":
        cmd = [sys.executable, "-c", HTTPX, proto, url, body_path]
    else:
        assert proto == "h2"
        cmd = ["nghttp", "-nv", "-d", body_path, url]
    try:
        out = subprocess.run(cmd, capture_output=True, timeout=CLIENT_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, None, "timed out"
    text = out.stdout.decode(errors="replace")
    status = None
    if client == "curl":
        status = int(text) if text.isdigit() and text != "000" else None
    elif client == "httpx":
        parts = text.split()
        expected_version = "HTTP/2" if proto == "h2" else "HTTP/1.1"
        if len(parts) == 2 and parts[0] == expected_version:
            status = int(parts[1])
    else:
        codes = [line.split(":status: ")[1].strip() for line in text.splitlines()
                 if ":status: " in line]
        status = int(codes[0]) if len(codes) == 1 else None
    return out.returncode, status, text[-300:] + out.stderr.decode(errors="replace")[-300:]


CASES = [
    # client, protocol, path, body size, status
    ("curl", "h2", "/nowhere", 100_000, 404),
    ("curl", "h2", "/v1/x", 300_000, 413),
    ("curl", "h2", "/v1/%2e%2e/x", 100_000, 400),
    # Beyond what is drained: the stream is reset with NO_ERROR, after the answer.
    ("curl", "h2", "/nowhere", 5_000_000, 404),
    ("httpx", "h2", "/nowhere", 100_000, 404),
    ("httpx", "h2", "/v1/x", 300_000, 413),
    ("httpx", "h2", "/v1/%2e%2e/x", 100_000, 400),
    ("nghttp", "h2", "/nowhere", 100_000, 404),
    ("nghttp", "h2", "/v1/x", 300_000, 413),
    ("nghttp", "h2", "/nowhere", 5_000_000, 404),
    ("curl", "http/1.1", "/nowhere", 300_000, 404),
    ("curl", "http/1.1", "/v1/x", 300_000, 413),
    ("httpx", "http/1.1", "/nowhere", 300_000, 404),
    ("httpx", "http/1.1", "/v1/x", 300_000, 413),
    ("httpx", "http/1.1", "/v1/%2e%2e/x", 300_000, 400),
]


@pytest.mark.parametrize("client, proto, path, size, status", CASES,
                         ids=[f"{c}-{p}-{s}-{n}" for c, p, _, n, s in CASES])
def test_real_clients_read_an_early_answer(gateway_factory, material, bodies, client, proto,
                                           path, size, status):
    g = https_gateway(gateway_factory, material)
    url = f"https://127.0.0.1:{g.tls_port}{path}"
    results = [run_client(client, proto, url, bodies[size]) for _ in range(TRIES)]
    for rc, got, text in results:
        assert (rc, got) == (0, status), text


def push_body(c, sid, total, end_stream):
    """Sends `total` bytes on `sid` in frames of 16,384 bytes within the server's windows.
    Returns (bytes sent, the server's RST_STREAM for the stream or None). Fails when the
    server grants no window for 10 s (its PINGs alone would keep a plain wait going)."""
    sent, reset = 0, None
    c.windows.setdefault(sid, 65535)
    while reset is None and sent < total:
        if min(c.windows[0], c.windows[sid]) < 16384:
            deadline = time.monotonic() + 10
            f = None
            while f is None or f.type != WINDOW_UPDATE:
                assert time.monotonic() < deadline, f"no window after {sent} bytes"
                f = c.read_frame(timeout=10)
                assert f is not None, "connection closed while sending"
                c.track(f)
                c.side.append(f)
                if f.type == RST_STREAM and f.stream_id == sid:
                    reset = f
                    break
            continue
        n = min(16384, total - sent)
        c.windows[0] -= n
        c.windows[sid] -= n
        last = end_stream and sent + n == total
        c.send(frame(DATA, END_STREAM if last else 0, sid, b"c" * n))
        sent += n
    return sent, reset


def test_rest_of_an_answered_body_is_taken_and_the_stream_ends_cleanly(gateway_factory,
                                                                        material):
    g = https_gateway(gateway_factory, material)
    c = h2_ready(g.tls_port)
    sid, _ = c.request("/nowhere", method="POST", end_stream=False)
    push_body(c, sid, 1000, end_stream=False)
    headers, _, frames = c.response(sid)
    assert headers[":status"] == "404" and frames[-1].type == HEADERS
    # The server keeps granting window for the rest, and does not reset a stream whose
    # client goes on to end it.
    sent, reset = push_body(c, sid, 300_000, end_stream=True)
    assert (sent, reset) == (300_000, None)
    c.send(ping_frame(b"drained."))  # answered once everything before it has been read
    frames = c.frames_until(lambda f: f is None or (
        f.type == PING and f.flags & ACK and f.payload == b"drained."))
    assert frames[-1] is not None
    assert not any(f is not None and f.type == RST_STREAM for f in frames), frames
    # The connection goes on.
    sid, _ = c.request("/nowhere")
    assert c.response(sid)[0][":status"] == "404"
    c.close()


def test_drain_is_bounded_in_bytes(gateway_factory, material):
    g = https_gateway(gateway_factory, material)
    c = h2_ready(g.tls_port)
    sid, _ = c.request("/nowhere", method="POST", end_stream=False)
    headers, _, _ = c.response(sid)
    assert headers[":status"] == "404"
    # A client that never ends the body is stopped with NO_ERROR once it has sent more
    # than the drain takes; never before it has used window granted after the answer (more
    # than the one initial window).
    sent, reset = push_body(c, sid, 8 << 20, end_stream=False)
    if reset is None:
        reset = c.frames_until(lambda f: f is None or f.type == RST_STREAM)[-1]
    assert reset is not None and reset.error_code == NO_ERROR
    assert 65535 < sent < 4 << 20
    c.close()


def test_drain_is_bounded_in_time(gateway_factory, material):
    g = https_gateway(gateway_factory, material)
    c = h2_ready(g.tls_port)
    sid, _ = c.request("/nowhere", method="POST", end_stream=False)
    push_body(c, sid, 1000, end_stream=False)
    headers, _, _ = c.response(sid)
    assert headers[":status"] == "404"
    # The client goes silent with its body unfinished: the stream is reset with NO_ERROR
    # rather than held for the life of the connection.
    frames = c.frames_until(lambda f: f is None or f.type == RST_STREAM and f.stream_id == sid,
                            timeout=15)
    assert frames[-1] is not None and frames[-1].error_code == NO_ERROR
    c.close()
