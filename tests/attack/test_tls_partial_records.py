"""TLS records that arrive in pieces: a client sends a record's header and part of its body,
then pauses. The connection must wait for the socket like any other, costing no CPU while the
rest is on its way, and finish the request when it comes."""
import os
import socket
import ssl
import time

import pytest

from conftest import ok_upstream_handler, scaled
from tls_support import client_context, https_gateway
from tls_support import material  # noqa: F401 (a fixture)

HOLD = 2.0  # seconds every connection sits on half a record


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HalfRecordClient:
    """A TLS 1.x client over memory BIOs, so that the test decides which bytes of a record
    reach the socket and when."""

    def __init__(self, port, version):
        ctx = client_context(alpn=("http/1.1",), minimum=version, maximum=version)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.incoming.write(self.sock.recv(65536))
        self.flush()
        self.rest = b""

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def send_part(self, plaintext, keep):
        """Seals `plaintext` and sends all of its records but the last `keep` bytes."""
        self.tls.write(plaintext)
        records = self.outgoing.read()
        assert len(records) > keep
        self.sock.sendall(records[:-keep])
        self.rest = records[-keep:]

    def send_rest(self):
        self.sock.sendall(self.rest)

    def read_response(self):
        got = b""
        while not got.endswith((b"\r\n\r\nok", b"ok\r\n0\r\n\r\n")):  # length or chunked
            try:
                data = self.tls.read(65536)
                assert data, f"closed after {got!r}"
                got += data
                continue
            except ssl.SSLWantReadError:
                pass
            data = self.sock.recv(65536)
            assert data, f"closed after {got!r}"
            self.incoming.write(data)
        return got


# The head alone in a record cut short; or the head whole and a body record cut short.
CASES = {
    "head": (b"GET /v1/partial HTTP/1.1\r\nHost: x\r\n\r\n", b""),
    "body": (b"POST /v1/partial HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n",
             b"b" * 2000),
}


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("case", CASES)
def test_half_a_record_costs_no_cpu_and_completes(gateway_factory, upstream_factory, material,
                                                  report, case, version):
    up = upstream_factory(ok_upstream_handler())
    g = https_gateway(gateway_factory, material, env={"REST_URL": up.base})
    head, body = CASES[case]
    clients = []
    for _ in range(scaled(20, 100)):
        c = HalfRecordClient(g.tls_port, version)
        if body:
            c.tls.write(head)
            c.flush()
            c.send_part(body, keep=700)
        else:
            c.send_part(head, keep=20)
        clients.append(c)
    time.sleep(0.3)  # every piece has arrived and been looked at
    before = cpu_seconds(g.proc.pid)
    time.sleep(HOLD)
    spent = cpu_seconds(g.proc.pid) - before
    # A waiting connection costs nothing; a spinning one burns a core for the whole hold.
    assert spent < 0.2 * HOLD, f"{spent:.2f} CPU seconds while {len(clients)} records waited"
    for c in clients:
        c.send_rest()
    for c in clients:
        assert c.read_response().startswith(b"HTTP/1.1 200 ")
        c.sock.close()
    assert len(up.requests) == len(clients)
    if body:
        assert all(raw.endswith(body) for _, raw in up.requests)
    report(connections=len(clients), hold_s=HOLD, cpu_s=round(spent, 3))
