"""HTTP/2 abuse on the TLS listener: rapid reset, CONTINUATION floods, HPACK bombs, SETTINGS and
PING floods, and header lists held by many streams. Each attack runs with a canary served over
the plain port throughout, reports peak RSS growth and the canary's worst latency, and checks
how the attacked connection ends."""
import random
import string
import time

import hpack
import pytest

from conftest import SANITIZED, Canary, Memory, ok_upstream_handler, rss_kib, scaled
from tls_support import (ACK, CANCEL, END_HEADERS, END_STREAM, ENHANCE_YOUR_CALM, GOAWAY,
                         HEADERS, PING,
                         REFUSED_STREAM, RST_STREAM, frame, h2_ready,
                         https_gateway, ping_frame, rst_frame, settings_frame)
from tls_support import material  # noqa: F401 (a fixture)

CONTINUATION = 9
# The canary's worst answer while an attack runs; the sanitized build is several times slower.
CANARY_WORST = 3.0 if SANITIZED else 1.0


@pytest.fixture
def h2gw(gateway_factory, material, upstream_factory):
    """A gateway with both listeners whose /v1/ family goes to an upstream that answers at
    once."""
    up = upstream_factory(ok_upstream_handler())
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})
    g.upstream = up
    return g


def upstream_paths(g):
    return [raw.split(b" ", 2)[1] for _, raw in g.upstream.requests]


def until_ping_ack(c, payload, timeout=30):
    """Frames up to our PING's answer, or up to the GOAWAY or close that comes instead."""
    return c.frames_until(lambda f: f is None or f.type == GOAWAY or (
        f.type == PING and f.flags & ACK and f.payload == payload), timeout=timeout)


def goaway_then_close(c, timeout=10):
    """The GOAWAY that ends the connection; the connection then closes."""
    frames = c.frames_until(lambda f: f is None or f.type == GOAWAY, timeout=timeout)
    assert frames[-1] is not None, f"closed without GOAWAY after {frames[-6:]}"
    assert c.frames_until(lambda f: f is None, timeout=timeout)[-1] is None
    return frames[-1]


def answer_pings(c):
    """Reads what an idle connection has received, answering the gateway's PINGs so that
    the connection stays open."""
    try:
        while (f := c.read_frame(timeout=0.001)) is not None:
            c.track(f)
    except TimeoutError:
        pass  # nothing more queued: what arrived is tracked


def send_ignoring_close(c, data):
    try:
        c.send(data)
    except OSError:
        pass  # the gateway may close while the rest of a flood is on its way


def test_rapid_reset(h2gw, report):
    # Streams taken up (their requests wait for a body) and reset by the client a moment later,
    # over and over.
    batch = 100
    resets = 0
    with Memory(h2gw.proc.pid) as m, Canary(h2gw.port, "/v1/canary") as canary:
        c = h2_ready(h2gw.tls_port)
        while resets < 5000:
            sids, data = [], b""
            for _ in range(batch):
                sid, d = c.request("/v1/held", method="POST", end_stream=False, send=False)
                sids.append(sid)
                data += d
            c.send(data + ping_frame(b"taken..."))
            frames = until_ping_ack(c, b"taken...")
            if frames[-1] is None or frames[-1].type == GOAWAY:
                break
            refused = {f.stream_id for f in frames if f.type == RST_STREAM}
            taken = [s for s in sids if s not in refused]
            c.send(b"".join(rst_frame(s, CANCEL) for s in taken) + ping_frame(b"reset..."))
            resets += len(taken)
            frames = until_ping_ack(c, b"reset...")
            if frames[-1] is None or frames[-1].type == GOAWAY:
                break
        last = frames[-1]
        c.close()
    report(resets=resets, peak_rss_growth_kib=m.growth_kib, canary_worst_s=canary.worst)
    assert last is not None, "closed without GOAWAY"
    assert last.type == GOAWAY and last.error_code == ENHANCE_YOUR_CALM, last.error_code
    assert 1000 <= resets <= 1500, resets
    canary.check(CANARY_WORST)


def repeated_block(encoder, path, field, count, method="GET"):
    """A request's header block in which `field` appears `count` times: entered into the HPACK
    table once, then named by its one-byte index."""
    block = encoder.encode([(":method", method), (":scheme", "https"),
                            (":authority", "localhost"), (":path", path), field], huffman=False)
    return block + encoder.encode([field]) * (count - 1)


def split_block(sid, block, pieces, end_stream=True):
    """A header block as one HEADERS frame and `pieces - 1` CONTINUATION frames."""
    cuts = [len(block) * i // pieces for i in range(pieces + 1)]
    out = b""
    for i in range(pieces):
        flags = END_HEADERS if i == pieces - 1 else 0
        if i == 0 and end_stream:
            flags |= END_STREAM
        out += frame(HEADERS if i == 0 else CONTINUATION, flags, sid, block[cuts[i]:cuts[i + 1]])
    return out


@pytest.mark.parametrize("frames", [10, scaled(2000, 50000)])
def test_continuation_flood(h2gw, report, frames):
    with Memory(h2gw.proc.pid) as m, Canary(h2gw.port, "/v1/canary") as canary:
        c = h2_ready(h2gw.tls_port)
        block = repeated_block(c.encoder, "/v1/flooded", ("x", "y"), frames * 4)
        send_ignoring_close(c, split_block(1, block, frames))
        goaway = goaway_then_close(c)
        c.close()
    report(frames=frames, peak_rss_growth_kib=m.growth_kib, canary_worst_s=canary.worst)
    assert goaway.error_code == ENHANCE_YOUR_CALM
    assert b"/v1/flooded" not in upstream_paths(h2gw)
    canary.check(CANARY_WORST)


def test_nine_frame_header_block_is_served(h2gw):
    c = h2_ready(h2gw.tls_port)
    rng = random.Random(7)
    fields = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
              (":path", "/v1/nine")]
    # Distinct values that HPACK cannot shorten much, until the block needs nine frames.
    while len(hpack.Encoder().encode(fields)) < 8 * 16384 + 8000:
        fields.append((f"x-{len(fields)}", "".join(rng.choices(string.ascii_letters, k=3000))))
    block = c.encoder.encode(fields)
    assert 8 * 16384 < len(block) <= 9 * 16384
    c.send(split_block(1, block, 9))
    headers, body, _ = c.response(1)
    assert headers[":status"] == "200" and body == b"ok"
    assert b"/v1/nine" in upstream_paths(h2gw)
    c.send(ping_frame(b"after..."))
    assert until_ping_ack(c, b"after...")[-1].type == PING
    c.close()


# One field that fills most of the HPACK table.
BOMB = ("x-bomb", "b" * 4000)


@pytest.mark.parametrize("kind, field, count, status", [
    ("large list", BOMB, 4200, "431"),       # about 17 MB of list from about 7 KB
    ("many fields", ("x", "y"), 140000, "200"),  # 140,000 fields from about 140 KB
])
def test_hpack_bomb(h2gw, report, kind, field, count, status):
    # Every field is checked by the HTTP/2 library, so each bombed stream costs real CPU; the
    # full form stays within what a loaded 2-core machine answers inside the read time-out.
    connections = scaled(3, 6)
    streams = scaled(5, 10)
    with Memory(h2gw.proc.pid) as m, Canary(h2gw.port, "/v1/canary") as canary:
        statuses = []
        for _ in range(connections):
            c = h2_ready(h2gw.tls_port)
            for _ in range(streams):
                sid = c.next_stream
                c.next_stream += 2
                block = repeated_block(c.encoder, "/v1/bombed", field, count)
                c.send(split_block(sid, block, -(-len(block) // 16384)))
            for sid in range(1, 2 * streams, 2):
                statuses.append(c.response(sid, timeout=60)[0].get(":status"))
            c.send(ping_frame(b"alive..."))
            assert until_ping_ack(c, b"alive...")[-1].type == PING
            c.close()
    report(kind=kind, streams=connections * streams, peak_rss_growth_kib=m.growth_kib,
           canary_worst_s=canary.worst)
    assert statuses == [status] * (connections * streams)
    assert upstream_paths(h2gw).count(b"/v1/bombed") == (len(statuses) if status == "200" else 0)
    canary.check(CANARY_WORST)


@pytest.mark.parametrize("kind, flood", [
    ("settings", settings_frame()),
    ("ping", ping_frame(b"flood..!")),
], ids=["settings", "ping"])
def test_ack_flood(h2gw, report, kind, flood):
    # More answers than the socket buffers between the two sides hold (a small fixed receive
    # buffer here; the gateway's send buffer grows to 4 MiB at most), so that they pile up on
    # the gateway's side however fast it answers.
    count = 400_000
    with Memory(h2gw.proc.pid) as m, Canary(h2gw.port, "/v1/canary") as canary:
        c = h2_ready(h2gw.tls_port, rcvbuf=65536)
        # Sent without reading a byte: the answers pile up on the gateway's side.
        send_ignoring_close(c, flood * count)
        goaway = goaway_then_close(c)
        c.close()
    report(kind=kind, frames=count, peak_rss_growth_kib=m.growth_kib,
           canary_worst_s=canary.worst)
    assert goaway.error_code == ENHANCE_YOUR_CALM
    canary.check(CANARY_WORST)


def hold_streams(g, connections, streams):
    """Opens `connections` connections with `streams` streams each whose requests wait for a
    body that never comes, each opened by about 7 KB of HPACK that decodes to a 15 MiB header
    list; returns the clients and how many streams were refused."""
    clients = []
    refused = 0
    for _ in range(connections):
        c = h2_ready(g.tls_port)
        for _ in range(streams):
            block = repeated_block(c.encoder, "/v1/held", BOMB, 3900, method="POST")
            c.send(split_block(c.next_stream, block, 1, end_stream=False))
            c.next_stream += 2
        c.send(ping_frame(b"held...."))
        frames = until_ping_ack(c, b"held....", timeout=60)
        assert frames[-1] is not None and frames[-1].type == PING
        refused += sum(1 for f in frames if f.type == RST_STREAM and
                       f.error_code == REFUSED_STREAM)
        clients.append(c)
        for other in clients:
            answer_pings(other)
    return clients, refused


def settled_rss_kib(pid, target_kib, limit=10):
    """The resident size once it has come down to `target_kib`, or after `limit` seconds."""
    deadline = time.monotonic() + limit
    rss = rss_kib(pid)
    while rss > target_kib and time.monotonic() < deadline:
        time.sleep(0.2)
        rss = rss_kib(pid)
    return rss


def test_held_header_lists(h2gw, report):
    # What the gateway holds for such a stream is what it forwards, not the list; and once
    # the streams are gone most of the memory goes back to the system (a worker keeps some
    # for good after its first burst: caches and pools).
    connections = scaled(10, 40)
    streams = scaled(30, 25)
    pid = h2gw.proc.pid
    with Memory(pid) as m, Canary(h2gw.port, "/v1/canary") as canary:
        clients, refused = hold_streams(h2gw, connections, streams)
        held = rss_kib(pid) - m.base_kib
        for c in clients:
            c.close()
        after = settled_rss_kib(pid, m.base_kib + held // 2) - m.base_kib
    report(streams=connections * streams, refused=refused, peak_rss_growth_kib=m.growth_kib,
           held_kib=held, rss_after_kib=after, canary_worst_s=canary.worst)
    assert refused == 0
    if not SANITIZED:  # the sanitizer's quarantine keeps freed memory resident
        assert m.growth_kib < 48 * 1024, m.growth_kib
        # Without handing pages back the resident size stays where the burst took it.
        assert after < held * 2 // 3, (after, held)
    canary.check(CANARY_WORST)
