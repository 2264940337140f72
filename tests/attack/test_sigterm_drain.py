"""SIGTERM under load: requests are in flight (slow upstream answers, some of them part-way
through their body) when the gateway is told to stop gracefully. Every request it accepted
must get its full answer, new connections must get a whole answer or none, and the process must
drain and exit 0 within its 30 s limit."""
import signal
import socket
import threading
import time

from conftest import Canary, Memory, Reader, scaled

DRAIN_LIMIT = 30


def body_for(k):
    return (b"answer %d;" % k) * 2000  # about 20 KB: several chunks on the way out


def slow_upstream(index, raw, conn):
    """GET /v1/req/K/MS/MODE: waits MS milliseconds before the head ("head") or sends the
    head at once and the body over MS milliseconds ("body")."""
    parts = raw.split(b" ", 2)[1].decode().split("/")
    if parts[2] != "req":
        return b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"
    k, ms, mode = int(parts[3]), int(parts[4]), parts[5]
    body = body_for(k)
    head = b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body)
    if mode == "head":
        time.sleep(ms / 1000)
        return head + body
    conn.sendall(head)
    step = len(body) // 10
    for i in range(0, len(body), step):
        conn.sendall(body[i:i + step])
        time.sleep(ms / 10000)
    return None


def test_sigterm_with_requests_in_flight_loses_none(gateway_factory, upstream_factory, report):
    up = upstream_factory(slow_upstream)
    g = gateway_factory(env={"REST_URL": up.base})
    n = scaled(30, 300)
    results = [None] * n

    def client(k):
        ms = 500 + (k % 6) * 500  # up to 3 s, inside the upstream deadline
        mode = "body" if k % 3 == 0 else "head"
        conn = "close" if k % 2 else "keep-alive"
        try:
            with g.connect(timeout=DRAIN_LIMIT + 5) as s:
                s.sendall(f"GET /v1/req/{k}/{ms}/{mode} HTTP/1.1\r\nHost: x\r\n"
                          f"Connection: {conn}\r\n\r\n".encode())
                r = Reader(s).response()
            results[k] = (r.status, r.body == body_for(k))
        except Exception as e:  # noqa: BLE001 - every failure is a finding
            results[k] = repr(e)

    late = {"answered": 0, "refused": 0, "partial": []}
    stop_late = threading.Event()

    def late_client():
        # Connections attempted while the gateway drains get a whole answer or none at all.
        while not stop_late.is_set():
            try:
                with socket.create_connection(("127.0.0.1", g.port), timeout=5) as s:
                    s.sendall(b"GET /v1/late HTTP/1.1\r\nConnection: close\r\n\r\n")
                    r = Reader(s).response()
                    if (r.status, r.body) == (200, b"ok"):
                        late["answered"] += 1
                    else:
                        late["partial"].append((r.status, r.body[:40]))
            except (OSError, EOFError):
                late["refused"] += 1
            except Exception as e:  # noqa: BLE001
                late["partial"].append(repr(e))
            time.sleep(0.02)

    with Canary(g.port, "/v1/canary") as canary:
        with Memory(g.proc.pid) as mem:
            threads = [threading.Thread(target=client, args=(k,)) for k in range(n)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 20
            while sum(1 for _, raw in up.requests if b"/v1/req/" in raw) < n:
                assert time.monotonic() < deadline, "the load never reached the upstream"
                time.sleep(0.01)
    # In the full form this process runs some 600 threads of its own (clients and upstream), and
    # the canary's clock includes waiting for them.
    canary.check(worst=scaled(1.0, 3.0))
    late_thread = threading.Thread(target=late_client)
    sent_at = time.monotonic()
    g.signal(signal.SIGTERM)
    late_thread.start()
    code = g.wait(timeout=DRAIN_LIMIT + 5)
    drained = time.monotonic() - sent_at
    stop_late.set()
    late_thread.join(10)
    for t in threads:
        t.join(DRAIN_LIMIT)

    lost = [(k, r) for k, r in enumerate(results) if r != (200, True)]
    assert not lost, lost[:5]
    assert code == 0
    assert drained <= DRAIN_LIMIT + 1
    assert not late["partial"], late["partial"][:5]
    report(in_flight=n, lost=len(lost), drain_s=round(drained, 3), exit_code=code,
           late_answered=late["answered"], late_refused=late["refused"],
           peak_rss_growth_kib=mem.growth_kib, canary_worst_s=round(canary.worst, 3))
