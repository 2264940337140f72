"""Stopping under load loses no request, and running out of descriptors neither crashes the
gateway nor leaves it spinning or holding what it no longer needs."""
import resource
import signal
import socket
import threading
import time

from conftest import Canary, Memory, Reader, client_sockets, ok_upstream_handler, scaled

ROUTES = ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0  # utime + stime, in clock ticks


def test_sigterm_under_load_loses_no_request(gateway_factory, upstream_factory, report):
    # Every request is held by the upstream until SIGTERM has arrived, then answered.
    release = threading.Event()

    def slow(index, raw, conn):
        release.wait(4)
        return b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\ndone"

    up = upstream_factory(slow)
    gw = gateway_factory(env={v: up.base for v in ROUTES})
    count = scaled(40, 150)
    results = [None] * count

    def client(n):
        try:
            with gw.connect(timeout=30) as s:
                s.sendall(f"GET /v1/req{n} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                resp = Reader(s).response()
                results[n] = (resp.status, resp.body)
        except Exception as e:  # noqa: BLE001 - a lost request is the finding
            results[n] = repr(e)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 10
    while len(up.requests) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(up.requests) == count, "not every request reached the upstream before SIGTERM"
    start = time.monotonic()
    gw.signal(signal.SIGTERM)
    time.sleep(0.3)
    # New connections are refused while the accepted requests drain.
    try:
        socket.create_connection(("127.0.0.1", gw.port), timeout=1).close()
        refused = False
    except OSError:
        refused = True
    release.set()
    for t in threads:
        t.join(35)
    status = gw.wait(timeout=35)
    took = time.monotonic() - start
    lost = [r for r in results if r != (200, b"done")]
    assert lost == [], lost[:5]
    assert refused
    assert status == 0
    report(requests=count, lost=len(lost), exit_status=status, drain_s=round(took, 2))


def test_descriptor_exhaustion(gateway_factory, upstream_factory, report):
    up = upstream_factory(ok_upstream_handler())
    gw = gateway_factory(env={v: up.base for v in ROUTES})
    pid = gw.proc.pid
    limit = 256
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
    flood = []
    with Memory(pid) as mem:
        # More connections than the gateway has descriptors: the kernel completes them in the
        # backlog, the gateway cannot take them up.
        for _ in range(scaled(limit + 100, limit * 4)):
            try:
                s = socket.create_connection(("127.0.0.1", gw.port), timeout=2)
                s.sendall(b"GET /v1/flood HTTP/1.1\r\nHost: x\r\n\r\n")
                flood.append(s)
            except OSError:
                break
        time.sleep(0.5)
        cpu_start = cpu_seconds(pid)
        time.sleep(2)
        spent = cpu_seconds(pid) - cpu_start
        assert gw.proc.poll() is None, "the gateway died when it ran out of descriptors"
        for s in flood:
            s.close()
        flood.clear()
    # Once the flood is gone the gateway serves again (after its 500 ms accept pause and the
    # closed connections left in the backlog) and gives back what it took.
    with Canary(gw.port, "/v1/canary", interval=0.05) as canary:
        time.sleep(2)
    canary.check(worst=2.0)
    # Every flood connection is closed on the gateway's side too (its pooled upstream
    # connections stay until their idle limit, as they should).
    deadline = time.monotonic() + 8
    while client_sockets(pid, gw.port) > 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert client_sockets(pid, gw.port) == 0
    # Waiting for descriptors to free up must not spin: well under a tenth of a core.
    assert spent < 0.2, f"{spent:.2f} s of CPU in 2 s while out of descriptors"
    report(limit=limit, cpu_while_exhausted_s=round(spent, 3), peak_rss_growth_kib=mem.growth_kib,
           canary_worst_ms=round(canary.worst * 1000, 1))
