"""Checks that rate-client reads answers the way the servers of the benchmark frame them and
counts what it should, before the benchmark trusts its figures: Content-Length and chunked
bodies (extensions, trailer fields, bytes arriving one at a time), failing statuses, broken
framing and closed connections as errors, and the schedule kept.

    python3 bench/rate_client_check.py path/to/rate-client

Exits non-zero on the first failure."""
import socket
import subprocess
import sys
import threading
import time

HEAD = b"HTTP/1.1 %d OK\r\n"
CASES = {
    # name: (answer bytes, send them one byte at a time, ok, errors) for 200 requests
    "content-length": (HEAD % 200 + b"Content-Length: 5\r\n\r\nhello", False, 200, 0),
    "chunked": (HEAD % 200 + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", False, 200, 0),
    "chunked, byte by byte, extensions, trailer":
        (HEAD % 200 + b"transfer-encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nx-t: 1\r\n\r\n",
         True, 200, 0),
    "empty body": (HEAD % 200 + b"content-length: 0\r\n\r\n", False, 200, 0),
    "status 404": (HEAD % 404 + b"content-length: 0\r\n\r\n", False, 0, 200),
    "broken chunk size": (HEAD % 200 + b"transfer-encoding: chunked\r\n\r\nzz\r\n", False, 0, 200),
    "bytes past the answer": (HEAD % 200 + b"content-length: 1\r\n\r\nab", False, 0, 200),
    "no framing": (HEAD % 200 + b"\r\nhello", False, 0, 200),
}


def serve(answer, slow):
    """A server that answers every request head with `answer`; returns its port."""
    listener = socket.create_server(("127.0.0.1", 0))

    def conn_loop(conn):
        with conn:
            buf = b""
            while True:
                try:
                    data = conn.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                while b"\r\n\r\n" in buf:
                    _, buf = buf.split(b"\r\n\r\n", 1)
                    try:
                        if slow:
                            for i in range(len(answer)):
                                conn.sendall(answer[i:i + 1])
                        else:
                            conn.sendall(answer)
                    except OSError:
                        return

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=conn_loop, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return listener.getsockname()[1]


def run(binary, port, rate, conns, seconds):
    out = subprocess.run([binary, "127.0.0.1", str(port), "/v1/small", str(rate), str(conns), str(seconds)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return {k: float(v) for k, v in (f.split("=") for f in out.split())}


def main():
    binary = sys.argv[1]
    for name, (answer, slow, ok, errors) in CASES.items():
        r = run(binary, serve(answer, slow), 400, 4, 0.5)
        assert (r["scheduled"], r["ok"], r["errors"]) == (200, ok, errors), f"{name}: {r}"
        print(f"rate-client: {name} passed")

    # The schedule: 2,000 requests due over one second finish close to its end, not at once.
    started = time.monotonic()
    r = run(binary, serve(CASES["content-length"][0], False), 2000, 8, 1)
    took = time.monotonic() - started
    assert r["ok"] == 2000 and r["elapsed_s"] >= 0.99 and took >= 0.99, f"schedule: {r}, {took:.2f}s"
    print("rate-client: schedule passed")

    # A server that closes after every answer: each request still completes or counts as an
    # error, and the run ends.
    listener = socket.create_server(("127.0.0.1", 0))

    def close_after_one():
        while True:
            conn, _ = listener.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(CASES["content-length"][0])

    threading.Thread(target=close_after_one, daemon=True).start()
    r = run(binary, listener.getsockname()[1], 100, 2, 0.5)
    assert r["ok"] + r["errors"] == 50 and r["ok"] > 0, f"closing server: {r}"
    print("rate-client: closing server passed")


if __name__ == "__main__":
    main()
