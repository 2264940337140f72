"""Slow clients: heads and bodies trickled a byte at a time (slowloris). The connection time
limits end them, a canary is served throughout, and memory and descriptors come back."""
import socket
import time

from conftest import Canary, Memory, ok_upstream_handler, open_fds, scaled

ROUTES = ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")


def trickle(gw, count, first, drip, seconds):
    """Opens `count` connections, sends `first` on each, then one byte of `drip` per connection
    every 0.5 s for `seconds`; returns what each connection received before it was closed."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
        s.sendall(first)
        s.setblocking(False)
        socks.append(s)
    received = [b""] * count
    closed = [False] * count
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end and not all(closed):
        for n, s in enumerate(socks):
            if closed[n]:
                continue
            try:
                while True:
                    data = s.recv(4096)
                    if not data:
                        closed[n] = True
                        break
                    received[n] += data
            except BlockingIOError:
                pass
            except OSError:
                closed[n] = True
            if not closed[n]:
                try:
                    s.send(drip[i % len(drip):i % len(drip) + 1])
                except OSError:
                    closed[n] = True
        i += 1
        time.sleep(0.5)
    for s in socks:
        s.close()
    return received, closed


def test_trickled_heads_get_408_within_the_head_limit(gateway_factory, upstream_factory, report):
    up = upstream_factory(ok_upstream_handler())
    gw = gateway_factory(env={v: up.base for v in ROUTES})
    count = scaled(200, 1000)
    fds_before = open_fds(gw.proc.pid)
    with Canary(gw.port, "/v1/canary", interval=0.05) as canary, Memory(gw.proc.pid) as mem:
        start = time.monotonic()
        received, closed = trickle(gw, count, b"GET /v1/x HTTP/1.1\r\n", b"X-Slow: aaaaaaaa\r\n", 9)
        took = time.monotonic() - start
    assert all(closed), f"{closed.count(False)} trickling connections still open after {took:.1f} s"
    assert all(r.startswith(b"HTTP/1.1 408 ") for r in received), {r[:40] for r in received}
    canary.check(worst=1.0)
    time.sleep(0.5)
    assert open_fds(gw.proc.pid) <= fds_before + 5
    report(connections=count, peak_rss_growth_kib=mem.growth_kib,
           canary_worst_ms=round(canary.worst * 1000, 1))


def test_trickled_bodies_do_not_hold_the_worker(gateway_factory, upstream_factory, report):
    up = upstream_factory(ok_upstream_handler())
    gw = gateway_factory(env={v: up.base for v in ROUTES})
    count = scaled(100, 500)
    fds_before = open_fds(gw.proc.pid)
    head = b"POST /v1/x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"
    with Canary(gw.port, "/v1/canary", interval=0.05) as canary, Memory(gw.proc.pid) as mem:
        received, closed = trickle(gw, count, head, b"a", 7)
    canary.check(worst=1.0)
    # A body that keeps coming, however slowly, is not cut (each byte arrives within the body
    # idle limit); what it may cost is bounded by what it sent, and once its client goes,
    # everything it held goes too.
    assert mem.growth_kib < count * 64, mem.growth_kib
    deadline = time.monotonic() + 5
    while open_fds(gw.proc.pid) > fds_before + 5 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert open_fds(gw.proc.pid) <= fds_before + 5
    report(connections=count, peak_rss_growth_kib=mem.growth_kib,
           canary_worst_ms=round(canary.worst * 1000, 1))
