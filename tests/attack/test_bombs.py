"""Decompression bombs from an upstream: a few kilobytes of br, gzip, deflate or zstd that expand
to 256 MiB of zeros (1 GiB under ATTACK_FULL=1). The gateway relays them decoded; it must do so
at the memory cost of a plain body of the same size, plus the history window that the coding
declares (a decoder keeps that much whatever the ratio), and without holding up its other
clients, whether the client reads as fast as it can or stops reading for a while.

The gateway runs one worker per CPU it may use; it is started on one CPU here, so the bomb and
the canary always share the one worker."""
import os
import socket
import struct
import time
import zlib

import brotli
import pytest
import zstandard

from conftest import SANITIZED, Canary, Memory, scaled

MIB = 1 << 20
DECODED_MIB = scaled(256, 1024)
ZEROS = bytes(MIB)

# Each bomb's declared window: Brotli's encoder default (lgwin 22), and for zstd the largest
# window the gateway accepts (RFC 9659), so the bomb costs what the worst legitimate body can.
BR_LGWIN = 22
ZSTD_WINDOW_LOG = 23
WINDOW_KIB = {"gzip": 32, "deflate": 32, "br": (1 << BR_LGWIN) // 1024,
              "zstd": (1 << ZSTD_WINDOW_LOG) // 1024}
# What the gateway may need beyond the window: decoder tables and staging, one step of output,
# allocator rounding.
ALLOWANCE_KIB = 1024
# Under AddressSanitizer every byte in use costs an eighth more in shadow memory, and blocks
# carry redzones and wait in quarantine after they are freed.
SANITIZER_FACTOR = 1.5 if SANITIZED else 1.0

# Reading modes: as fast as possible; or nothing at all for HOLD seconds after the head, then
# everything.
HOLD = scaled(1.0, 2.0)
READERS = {"fast": 0.0, "slow": HOLD}

# The worst canary answer tolerated while a bomb is relayed on the same worker.
CANARY_WORST = 0.5


# --- payloads ------------------------------------------------------------------------------------

def _raw_deflate_zeros(mib):
    """Raw deflate of `mib` MiB of zeros. After a full flush the compressor starts afresh with a
    window of zeros, so every further mebibyte compresses to the same bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)
    last = c.compress(ZEROS) + c.flush()
    return first + again * (mib - 2) + last


def _make_bomb(coding, mib):
    if coding in ("gzip", "deflate"):
        raw = _raw_deflate_zeros(mib)
        crc, adler = 0, 1
        for _ in range(mib):
            crc = zlib.crc32(ZEROS, crc)
            adler = zlib.adler32(ZEROS, adler)
        if coding == "gzip":
            header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
            return header + raw + struct.pack("<II", crc, (mib * MIB) & 0xFFFFFFFF)
        return b"\x78\xda" + raw + struct.pack(">I", adler)
    if coding == "br":
        c = brotli.Compressor(quality=5, lgwin=BR_LGWIN)
        return b"".join([c.process(ZEROS) for _ in range(mib)] + [c.finish()])
    params = zstandard.ZstdCompressionParameters.from_level(3, window_log=ZSTD_WINDOW_LOG)
    c = zstandard.ZstdCompressor(compression_params=params).compressobj()
    return b"".join([c.compress(ZEROS) for _ in range(mib)] + [c.flush()])


_BOMBS = {}


def bomb(coding):
    """The coding's bomb, built once per session."""
    if coding not in _BOMBS:
        _BOMBS[coding] = _make_bomb(coding, DECODED_MIB)
    return _BOMBS[coding]


def test_payloads_are_bombs():
    # A self-check of the payloads, decoded the way a client library would.
    for coding in ("gzip", "deflate", "br", "zstd"):
        data = bomb(coding)
        assert len(data) * 500 < DECODED_MIB * MIB, (coding, len(data))
    head = _make_bomb("gzip", 3)
    d = zlib.decompressobj(31)
    assert d.decompress(head) == bytes(3 * MIB) and d.eof
    head = _make_bomb("deflate", 3)
    assert zlib.decompress(head) == bytes(3 * MIB)


# --- upstream and gateway ------------------------------------------------------------------------

def _upstream(index, raw, conn):
    path = raw.split(b" ", 2)[1].decode()
    if path.startswith("/v1/bomb/"):
        coding = path.rsplit("/", 1)[1]
        data = bomb(coding)
        return (b"HTTP/1.1 200 OK\r\ncontent-encoding: %s\r\ncontent-length: %d\r\n\r\n"
                % (coding.encode(), len(data))) + data
    if path == "/v1/plain":
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % (DECODED_MIB * MIB))
        for _ in range(DECODED_MIB):
            conn.sendall(ZEROS)  # an OSError (the gateway cut the body) ends the connection
        return None
    return b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


def _one_worker_gateway(gateway_factory, upstream):
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})  # this thread only; the gateway inherits it
    try:
        return gateway_factory(env={"REST_URL": upstream.base})
    finally:
        os.sched_setaffinity(0, cpus)


def _read_chunked(sock, hold):
    """One chunked response: status, decoded body bytes, bytes that were not zero, and whether
    the body ended properly. The body is counted, not kept. After the head nothing is read for
    `hold` seconds."""
    buf = bytearray()

    def more():
        data = sock.recv(MIB)
        if not data:
            raise EOFError
        buf.extend(data)

    while b"\r\n\r\n" not in buf:
        more()
    end = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:end]).lower()
    del buf[:end]
    status = int(head.split(b" ", 2)[1])
    assert b"transfer-encoding: chunked" in head, head
    assert b"content-encoding" not in head, head
    time.sleep(hold)
    total = nonzero = pos = 0
    try:
        while True:
            i = buf.find(b"\r\n", pos)
            while i < 0:
                more()
                i = buf.find(b"\r\n", pos)
            size = int(bytes(buf[pos:i]).split(b";")[0], 16)
            pos = i + 2
            if size == 0:
                return status, total, nonzero, True
            while len(buf) - pos < size + 2:
                more()
            nonzero += size - buf.count(0, pos, pos + size)
            total += size
            pos += size + 2
            if pos > 4 * MIB:
                del buf[:pos]
                pos = 0
    except (EOFError, ConnectionResetError):
        return status, total, nonzero, False


def _relay(gw, path, hold):
    """Fetches `path` through a fresh connection while a canary is served alongside. Returns
    (status, total, nonzero, complete, peak RSS growth in KiB, canary, seconds)."""
    with gw.connect(timeout=30) as s:  # the first canary warms the worker before measuring
        s.sendall(b"GET /v1/canary HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert s.recv(64).startswith(b"HTTP/1.1 200 ")
    with Memory(gw.proc.pid) as mem, Canary(gw.port, "/v1/canary", interval=0.02) as canary:
        start = time.monotonic()
        with gw.connect(timeout=30) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bomb\r\n\r\n".encode())
            result = _read_chunked(s, hold)
        seconds = time.monotonic() - start
    return (*result, mem.growth_kib, canary, seconds)


_PLAIN_GROWTH = {}


def _plain_growth_kib(gateway_factory, upstream_factory, reader):
    """Peak RSS growth for a plain body of the bomb's decoded size, read the same way, on its
    own fresh gateway (so that neither run inherits memory the other freed)."""
    if reader not in _PLAIN_GROWTH:
        upstream = upstream_factory(_upstream)
        gw = _one_worker_gateway(gateway_factory, upstream)
        status, total, nonzero, complete, growth, canary, _ = _relay(gw, "/v1/plain",
                                                                     READERS[reader])
        assert status == 200 and nonzero == 0 and total > 0
        _PLAIN_GROWTH[reader] = growth
    return _PLAIN_GROWTH[reader]


# --- the attack ----------------------------------------------------------------------------------

@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("coding", ["br", "gzip", "deflate", "zstd"])
def test_bomb_costs_a_plain_body_and_holds_up_nobody(gateway_factory, upstream_factory, report,
                                                     coding, reader):
    plain_kib = _plain_growth_kib(gateway_factory, upstream_factory, reader)
    bomb(coding)  # built before the clock starts
    upstream = upstream_factory(_upstream)
    gw = _one_worker_gateway(gateway_factory, upstream)
    status, total, nonzero, complete, growth, canary, seconds = _relay(
        gw, f"/v1/bomb/{coding}", READERS[reader])
    bound_kib = plain_kib + int((WINDOW_KIB[coding] + ALLOWANCE_KIB) * SANITIZER_FACTOR)
    report(coding=coding, reader=reader, decoded_mib=DECODED_MIB, compressed=len(bomb(coding)),
           peak_rss_growth_kib=growth, plain_growth_kib=plain_kib, bound_kib=bound_kib,
           delivered_mib=round(total / MIB, 1), complete=complete, seconds=round(seconds, 2),
           canary_requests=len(canary.latencies), canary_failures=len(canary.failures),
           canary_worst_ms=round(canary.worst * 1000, 1))

    assert status == 200
    assert nonzero == 0
    # The fast form must come through whole; a gibibyte may meet the exchange deadline, after
    # which the body is cut off.
    if DECODED_MIB <= 256:
        assert complete and total == DECODED_MIB * MIB, (complete, total)
    else:
        assert total > 0 and (not complete or total == DECODED_MIB * MIB)
    assert growth <= bound_kib, f"{coding}: peak RSS grew {growth} KiB (bound {bound_kib} KiB)"
    canary.check(worst=CANARY_WORST)
