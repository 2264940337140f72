"""Resident memory per idle keep-alive connection: open N connections, make one request on
each, leave them idle, and compare the gateway's RSS before and after."""
import os
import socket
import subprocess
import sys
import time

N = int(os.environ.get("IDLE_CONNECTIONS", "2000"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    binary = sys.argv[1]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(["taskset", "-c", "0", binary], env=dict(os.environ, PORT=str(port)),
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        warm = []
        for _ in range(50):  # warm the allocator and the code paths
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            c.recv(4096)
            warm.append(c)
        time.sleep(0.5)
        before = rss_kib(proc.pid)
        conns = []
        for _ in range(N):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            c.recv(4096)
            conns.append(c)
        time.sleep(0.5)
        after = rss_kib(proc.pid)
        per = (after - before) * 1024 / N
        print(f"idle keep-alive connections: {N}, RSS {before} KiB -> {after} KiB, "
              f"{per:.0f} bytes per connection")
        for c in conns + warm:
            c.close()
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
