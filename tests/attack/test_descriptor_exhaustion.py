"""Descriptor exhaustion: the gateway runs with a low descriptor limit and a flood opens more
connections than it has descriptors, half of them asking for an upstream answer that needs a
descriptor of its own. The gateway must not crash or spin while it cannot accept, must serve
again once the flood goes, and must give back every descriptor it no longer needs."""
import os
import resource
import select
import socket
import time

import pytest

from conftest import Canary, Memory, ok_upstream_handler, open_fds, scaled, socket_ports

NOFILE = 256


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def slow_ok(index, raw, conn):
    time.sleep(1)
    return b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nslow"


@pytest.fixture
def limited(gateway_factory, upstream_factory):
    fast = upstream_factory(ok_upstream_handler())
    slow = upstream_factory(slow_ok)
    g = gateway_factory(env={"REST_URL": fast.base, "LAMBDA_URL": slow.base})
    resource.prlimit(g.proc.pid, resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    return g, {fast.port, slow.port}


def open_flood(port, n, wait=1.0):
    """Starts `n` connections at once; those the kernel completes within `wait` seconds stay
    open (every other one asks for a slow upstream answer), the rest count as refused."""
    pending = {}
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        pending[s.fileno()] = s
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    socks, deadline = [], time.monotonic() + wait
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(50):
            s = pending.pop(fd)
            poller.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                socks.append(s)
            else:
                s.close()
    refused = n - len(socks)
    for s in pending.values():
        s.close()
    for i, s in enumerate(socks):
        if i % 2:
            try:
                s.send(b"POST /tarvex.lambda.v1.Lambda/Slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass  # a connection the gateway could not take up: counted as refused elsewhere
    return socks, refused


def served_within(port, seconds):
    """Seconds until a fresh request is answered again, or None."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.settimeout(2)
                s.sendall(b"GET /v1/again HTTP/1.1\r\nConnection: close\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 200 "):
                    return time.monotonic() - start
        except OSError:
            pass  # not taken up yet: try again
        time.sleep(0.05)
    return None


def test_flood_past_the_descriptor_limit(limited, report):
    g, upstream_ports = limited
    pid = g.proc.pid
    assert served_within(g.port, 5) is not None
    base_fds = open_fds(pid)
    n = scaled(2 * NOFILE, 6 * NOFILE)
    hold = scaled(2, 12)  # the full form outlasts the head limit, so closed slots refill

    with Canary(g.port, "/v1/canary", timeout=hold + 15) as canary, Memory(pid) as mem:
        flood, refused = open_flood(g.port, n)
        fds_full = 0
        cpu_start, wall_start = cpu_seconds(pid), time.monotonic()
        while time.monotonic() - wall_start < hold:
            fds_full = max(fds_full, open_fds(pid))
            time.sleep(0.05)
        cpu_share = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - wall_start)
        assert g.proc.poll() is None, "the gateway died under the flood"
        for s in flood:
            s.close()
        released = time.monotonic()
        recovery = served_within(g.port, 10)
    assert recovery is not None, "the gateway did not serve again after the flood"

    # The flood did exhaust the descriptors, and the gateway waited rather than spun.
    assert fds_full >= NOFILE - 32, fds_full
    assert cpu_share < 0.5, f"the gateway used {cpu_share:.0%} of a core while it could not accept"

    # A canary started after the flood is served normally.
    with Canary(g.port, "/v1/canary") as after:
        time.sleep(0.5)
    after.check()

    # Every flood connection is given back. Upstream connections that the flood's exchanges
    # left idle in the pool may stay (the pool has no idle timer); nothing else may.
    def leftovers():
        ports = socket_ports(pid)
        inbound = sum(1 for local, remote in ports if local == g.port and remote != 0)
        pooled = sum(1 for local, remote in ports if remote in upstream_ports)
        return inbound, pooled, open_fds(pid) - pooled
    deadline = released + 15
    while time.monotonic() < deadline:
        inbound, pooled, other_fds = leftovers()
        if inbound == 0 and other_fds <= base_fds:
            break
        time.sleep(0.1)
    assert inbound == 0, f"{inbound} flood connections still open"
    assert other_fds <= base_fds, (base_fds, other_fds)
    assert pooled <= 2 * 100  # a worker holds at most 100 upstream connections
    report(flood=n, nofile=NOFILE, refused_connects=refused, fds_before=base_fds,
           fds_full=fds_full, fds_after=other_fds, pooled_upstream_after=pooled, cpu_share_while_full=round(cpu_share, 3),
           recovery_s=round(recovery, 3), canary_failures_during=len(canary.failures),
           canary_worst_s=round(canary.worst, 3), peak_rss_growth_kib=mem.growth_kib)
