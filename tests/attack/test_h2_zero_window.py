"""One HTTP/2 connection opens as many streams as a worker has upstream permits, each to a
large relayed body, and keeps every window shut: no stream may hold its upstream connection
past the exchange deadline, and the worker must serve again afterwards."""
import threading
import time

from conftest import Canary, Memory, scaled
from tls_support import (CANCEL, RST_STREAM, WINDOW_UPDATE, H2, frame, https_gateway,
                         settings_frame)
from tls_support import material  # noqa: F401 (a fixture)

STREAMS = 100  # a worker's upstream permits
SMALL = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"


class BigBodyUpstream:
    """Answers /v1/big with a large body sent as fast as the gateway takes it, and records
    each such connection once the gateway has closed it."""

    def __init__(self, size):
        self.size = size
        self.piece = memoryview(b"x" * 65536)
        self.closed = 0
        self.lock = threading.Lock()
        self.all_closed = threading.Event()

    def __call__(self, index, raw, conn):
        if b" /v1/big " not in raw.split(b"\r\n", 1)[0]:
            return SMALL
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % self.size)
            left = self.size
            while left > 0:
                n = min(left, len(self.piece))
                conn.sendall(self.piece[:n])
                left -= n
            while conn.recv(65536):  # all sent: wait for the gateway to let go
                pass
        except OSError:
            pass  # the gateway closed it: that is what `closed` counts
        with self.lock:
            self.closed += 1
            if self.closed >= STREAMS:
                self.all_closed.set()
        return "close"


def test_zero_window_streams_give_their_upstream_connections_back(
        gateway_factory, material, upstream_factory, report):
    big = BigBodyUpstream(scaled(8 << 20, 64 << 20))
    up = upstream_factory(big)
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})

    # Every stream starts with a window of zero; stream 1 alone gets one window, so that it
    # uses up the connection window too.
    c = H2(g.tls_port, settings=[(0x4, 0)])
    with Memory(g.proc.pid) as mem, Canary(g.port, "/v1/canary") as canary:
        start = time.monotonic()
        sids = [c.request("/v1/big")[0] for _ in range(STREAMS)]
        c.send(frame(WINDOW_UPDATE, 0, sids[0], (65535).to_bytes(4, "big")))
        resets = {}

        def done(f):
            if f is not None and f.type == RST_STREAM:
                resets[f.stream_id] = f.error_code
            return f is None or len(resets) == STREAMS

        frames = c.frames_until(done, timeout=30)
        reset_after = time.monotonic() - start
        assert frames[-1] is not None, "the connection closed"
        assert resets == {sid: CANCEL for sid in sids}
        # Each upstream connection is closed, which is what returns its permit.
        assert big.all_closed.wait(15), f"{big.closed} of {STREAMS} upstream connections closed"

        # The same worker serves again on the same connection.
        c.send(settings_frame([(0x4, 65535)]) +
               frame(WINDOW_UPDATE, 0, 0, (1 << 20).to_bytes(4, "big")))
        sid, _ = c.request("/v1/after")
        headers, body, _ = c.response(sid, timeout=15)
        assert (headers[":status"], body) == ("200", b"ok")
    c.close()
    canary.check()
    report(streams=STREAMS, reset_after_s=round(reset_after, 2),
           upstream_closed=big.closed, rss_growth_kib=mem.growth_kib,
           canary_worst_s=round(canary.worst, 3), canary_requests=len(canary.latencies))
