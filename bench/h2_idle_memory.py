"""Resident memory per idle HTTP/2 connection over TLS: open N connections, make one request on
each (a route miss, answered by the gateway itself), keep them open answering the gateway's
PINGs, and compare the gateway's RSS before, right after the requests and after WAIT seconds.
Usage: h2_idle_memory.py BINARY  (H2_IDLE_CONNECTIONS, default 300; H2_IDLE_WAIT, default 12)"""
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

N = int(os.environ.get("H2_IDLE_CONNECTIONS", "300"))
WAIT = float(os.environ.get("H2_IDLE_WAIT", "12"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_request(ctx, port):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                         (":path", "/nowhere")], end_stream=True)
    s.sendall(c.data_to_send())
    done = False
    while not done:
        data = s.recv(65536)
        if not data:
            raise RuntimeError("connection closed")
        done = any(isinstance(e, h2.events.StreamEnded) for e in c.receive_data(data))
        s.sendall(c.data_to_send())
    s.setblocking(False)
    return s, c


def idle(conns, seconds):
    """Keeps the connections open, answering PINGs, for `seconds`."""
    by_fd = {s.fileno(): (s, c) for s, c in conns}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select(list(by_fd), [], [], 0.2)
        for fd in ready:
            s, c = by_fd[fd]
            try:
                data = s.recv(65536)
            except ssl.SSLWantReadError:
                continue
            if data:
                c.receive_data(data)
                s.setblocking(True)
                s.sendall(c.data_to_send())
                s.setblocking(False)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp()
    key, crt = os.path.join(work, "key.pem"), os.path.join(work, "crt.pem")
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", key,
                    "-out", crt], check=True, capture_output=True)
    port = free_port()
    env = dict(os.environ, PORT=str(free_port()), TLS_PORT=str(port), TLS_CRT=crt, TLS_KEY=key)
    proc = subprocess.Popen(["taskset", "-c", "0", binary], env=env, stderr=subprocess.DEVNULL)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    try:
        time.sleep(1)
        warm = [one_request(ctx, port) for _ in range(20)]  # the allocator and code paths
        before = rss_kib(proc.pid)
        conns = [one_request(ctx, port) for _ in range(N)]
        after = rss_kib(proc.pid)
        idle(warm + conns, WAIT)
        later = rss_kib(proc.pid)
        print(f"{N} HTTP/2 connections: {(after - before) * 1024 / N:.0f} bytes each after one "
              f"request, {(later - before) * 1024 / N:.0f} after {WAIT:.0f} s idle")
        for s, _ in warm + conns:
            s.close()
    finally:
        proc.terminate()
        proc.wait()
        for name in (key, crt):
            os.unlink(name)
        os.rmdir(work)


if __name__ == "__main__":
    main()
