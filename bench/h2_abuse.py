#!/usr/bin/python3
"""Peak memory of the gateway under HTTP/2 abuse: compressed-header bombs on streams that stay
open, stream floods, and request bodies parked in stream windows. Each scenario runs against a
fresh process; the table shows its peak resident set (VmHWM) and what the server refused.

usage: h2_abuse.py BINARY [--results FILE]"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from conftest import free_port  # noqa: E402
from tls_support import (ACK, GOAWAY, PING, REFUSED_STREAM, RST_STREAM, h2_ready,  # noqa: E402
                         ping_frame)

CONNECTIONS = 16


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1])


def start(binary, certdir):
    port, tls_port = free_port(), free_port()
    env = dict(os.environ, PORT=str(port), TLS_PORT=str(tls_port),
               TLS_CRT=os.path.join(certdir, "crt.pem"), TLS_KEY=os.path.join(certdir, "key.pem"),
               REST_URL="http://127.0.0.1:9")
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            h2_ready(tls_port).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, tls_port


def held(c, count, extra=()):
    """Opens `count` POST streams whose bodies never end (the application waits for them);
    returns how many the server refused."""
    for _ in range(count):
        c.request("/v1/held", method="POST", end_stream=False, extra=extra)
    c.send(ping_frame(b"counted."))
    frames = c.frames_until(lambda f: f.type == PING and f.flags & ACK and
                            f.payload == b"counted.", timeout=60)
    return sum(1 for f in frames if f.type == RST_STREAM and f.error_code == REFUSED_STREAM)


def header_bomb(port):
    conns, refused = [], 0
    for _ in range(CONNECTIONS):
        c = h2_ready(port)
        refused += held(c, 60, extra=[("x-bomb", "b" * 3000)] * 330)  # ~1 MB list each
        conns.append(c)
    return conns, f"{CONNECTIONS} conns x 60 streams x 1 MB header list; {refused} refused"


def stream_flood(port):
    conns, refused = [], 0
    for _ in range(CONNECTIONS):
        c = h2_ready(port)
        refused += held(c, 1000)
        conns.append(c)
    return conns, f"{CONNECTIONS} conns x 1000 held streams; {refused} refused"


def parked_bodies(port):
    conns = []
    for _ in range(CONNECTIONS):
        c = h2_ready(port)
        held(c, 128)
        # 48 KiB on each stream, within the windows the server grants; the application keeps
        # collecting, waiting for the end of each body.
        for sid in range(1, 256, 2):
            c.send_body(sid, b"x" * 49152, end_stream=False)
        c.send(ping_frame(b"bodies.."))
        frames = c.frames_until(lambda f: f.type == PING and f.flags & ACK and
                                f.payload == b"bodies..", timeout=60)
        assert not any(f.type == GOAWAY for f in frames), "connection ended"
        conns.append(c)
    return conns, f"{CONNECTIONS} conns x 128 streams x 48 KiB of body"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--results")
    args = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as certdir:
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=x",
                        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
                        os.path.join(certdir, "key.pem"), "-out",
                        os.path.join(certdir, "crt.pem")], check=True, capture_output=True)
        for name, scenario in (("header bomb", header_bomb), ("stream flood", stream_flood),
                               ("parked request bodies", parked_bodies)):
            proc, port = start(args.binary, certdir)
            try:
                base = status_kib(proc.pid, "VmRSS")
                conns, detail = scenario(port)
                time.sleep(0.5)
                peak = status_kib(proc.pid, "VmHWM")
                for c in conns:
                    c.close()
            finally:
                proc.kill()
                proc.wait()
            rows.append(f"| {name} | {detail} | {base / 1024:.1f} | {peak / 1024:.1f} |")
    table = "\n".join(["| scenario | load | RSS at start (MiB) | peak RSS (MiB) |",
                       "|---|---|---|---|", *rows])
    print(table)
    if args.results:
        with open(args.results, "a") as f:
            f.write("\n## HTTP/2 abuse: peak memory (h2_abuse.py)\n\n")
            f.write(f"Measured {time.strftime('%Y-%m-%d', time.gmtime())}, {os.cpu_count()} "
                    "CPUs (one worker per CPU). Bounds per connection: 128 live streams, 16 MiB "
                    "of request header list; per worker: 64 MiB of header list.\n\n")
            f.write(table + "\n")


if __name__ == "__main__":
    main()
