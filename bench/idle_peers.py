"""Resident memory per idle keep-alive connection of a running server, for the peer comparison:
open N connections, make one request on each, leave them idle, and compare the server's RSS
before and after (after 50 connections opened the same way, so that first-use costs are paid).

    python3 bench/idle_peers.py PORT PID N plain|h2

plain: HTTP/1.1 GET /v1/small over TCP. h2: TLS with ALPN h2, one GET /v1/small stream; PING
frames are answered while the connections wait. Connections are opened 64 at a time, so that
all N are up within a server's keep-alive time-out; the figure counts only if every one of them
is still open when RSS is read. Prints: bytes-per-connection connections-open N."""
import asyncio
import os
import ssl
import sys

import h2.config
import h2.connection
import h2.events

PARALLEL = 64
WARM = 50


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


class Idle:
    """One connection after its request: reads until the server closes it, answering PINGs."""

    def __init__(self, reader, writer, h2conn=None):
        self.reader, self.writer, self.h2conn = reader, writer, h2conn
        self.open = True
        self.task = asyncio.create_task(self.wait())

    async def wait(self):
        try:
            while data := await self.reader.read(65536):
                if self.h2conn is not None:
                    self.h2conn.receive_data(data)
                    self.writer.write(self.h2conn.data_to_send())
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        self.open = False


async def plain(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /v1/small HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if head.split(b" ", 2)[1] != b"200":
        raise RuntimeError(f"unexpected answer: {head!r}")
    if b"chunked" in fields.get(b"transfer-encoding", b""):
        while size := int((await reader.readuntil(b"\r\n")).split(b";")[0], 16):
            await reader.readexactly(size + 2)
        while await reader.readuntil(b"\r\n") != b"\r\n":  # trailer fields
            pass
    elif b"content-length" in fields:
        await reader.readexactly(int(fields[b"content-length"]))
    else:
        raise RuntimeError(f"answer without framing: {head!r}")
    return Idle(reader, writer)


async def h2_tls(port, context):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context,
                                                   server_hostname="localhost")
    if writer.get_extra_info("ssl_object").selected_alpn_protocol() != "h2":
        raise RuntimeError("the server did not choose h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                          (":path", "/v1/small")], end_stream=True)
    writer.write(conn.data_to_send())
    status, ended = None, False
    while not ended:
        data = await reader.read(65536)
        if not data:
            raise RuntimeError("closed before the answer")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(b":status")
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == 1:
                ended = True
            elif isinstance(event, h2.events.StreamReset):
                raise RuntimeError("stream reset")
        writer.write(conn.data_to_send())
    if status != b"200":
        raise RuntimeError(f"status {status!r}")
    return Idle(reader, writer, conn)


async def open_many(n, opener):
    gate = asyncio.Semaphore(PARALLEL)

    async def one():
        async with gate:
            return await opener()

    return await asyncio.gather(*(one() for _ in range(n)))


async def main():
    port, pid, n, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    if mode == "plain":
        opener = lambda: plain(port)  # noqa: E731
    elif mode == "h2":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        opener = lambda: h2_tls(port, context)  # noqa: E731
    else:
        sys.exit(f"unknown mode {mode!r}: plain or h2")

    warm = await open_many(WARM, opener)
    await asyncio.sleep(0.2)
    before = rss_bytes(pid)
    conns = await open_many(n, opener)
    await asyncio.sleep(0.3)
    after = rss_bytes(pid)
    still_open = sum(c.open for c in conns)
    print(int((after - before) / n), still_open, n)
    for c in warm + conns:
        c.task.cancel()
        c.writer.close()


if __name__ == "__main__":
    asyncio.run(main())
