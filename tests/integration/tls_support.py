"""TLS and HTTP/2 helpers for the black-box tests: test certificates made with the openssl
command at test time (no private key is committed), TLS client sockets, and a small HTTP/2
frame codec for frame-level checks on a raw TLS socket."""
import os
import socket
import ssl
import struct
import subprocess
import time

import hpack
import pytest

from conftest import free_port

# Frame types and flags (RFC 9113 6).
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x7, 0x8, 0xB
CLIENT_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Material:
    """Certificates and keys in one directory; `path(name)` gives a file's path."""

    def __init__(self, root):
        self.root = root

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


def make_material(root):
    def self_signed(name, *newkey):
        openssl("req", "-x509", "-nodes", "-days", "2", "-subj", f"/CN={name}", *newkey,
                "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=root)

    self_signed("p256", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")
    self_signed("p384", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384")
    self_signed("p521", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521")
    self_signed("rsa", "-newkey", "rsa:2048")
    self_signed("ed25519", "-newkey", "ed25519")
    # The same RSA and EC keys in their traditional forms, which are never found.
    openssl("rsa", "-in", "rsa.key", "-traditional", "-out", "rsa_pkcs1.key", cwd=root)
    openssl("ec", "-in", "p256.key", "-out", "p256_sec1.key", cwd=root)

    # A chain: root CA -> intermediate CA -> leaf.
    ca_ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
    with open(os.path.join(root, "ca.ext"), "w") as f:
        f.write(ca_ext)
    with open(os.path.join(root, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    self_signed("root", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
    for name, issuer, ext in (("inter", "root", "ca.ext"), ("leaf", "inter", "leaf.ext")):
        openssl("req", "-new", "-nodes", "-subj", f"/CN={name}", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                cwd=root)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey",
                f"{issuer}.key", "-CAcreateserial", "-days", "2", "-extfile", ext,
                "-out", f"{name}.crt", cwd=root)
    return Material(root)


@pytest.fixture(scope="session")
def material(tmp_path_factory):
    return make_material(str(tmp_path_factory.mktemp("tls")))


def https_gateway(factory, material, crt="p256.crt", key="p256.key", env=None):
    """A gateway with HTTPS on a free port; returns it with `tls_port` set."""
    tls_port = free_port()
    full = {"TLS_PORT": str(tls_port), "TLS_CRT": material.path(crt),
            "TLS_KEY": material.path(key)}
    full.update(env or {})
    g = factory(env=full, expect_https=True)
    g.tls_port = tls_port
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            tls_connect(tls_port, alpn=None).close()
            break
        except OSError:
            time.sleep(0.05)
    return g


def client_context(alpn=("h2",), minimum=None, maximum=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if ciphers:
        ctx.set_ciphers(ciphers)
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    if alpn is not None:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


def tls_connect(port, alpn=("h2",), timeout=10, ctx=None, session=None, rcvbuf=None):
    """`rcvbuf`: a fixed receive buffer of about that size (set before the connection opens, so
    the kernel does not grow it)."""
    ctx = ctx or client_context(alpn)
    raw = socket.socket()
    if rcvbuf is not None:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(timeout)
    try:
        raw.connect(("127.0.0.1", port))
    except Exception:
        raw.close()
        raise
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        return ctx.wrap_socket(raw, server_hostname="localhost", session=session)
    except Exception:
        raw.close()
        raise


def frame(ftype, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream_id) + payload


def settings_frame(params=(), ack=False):
    payload = b"".join(struct.pack(">HI", k, v) for k, v in params)
    return frame(SETTINGS, ACK if ack else 0, 0, payload)


def rst_frame(stream_id, code):
    return frame(RST_STREAM, 0, stream_id, struct.pack(">I", code))


def ping_frame(opaque=b"12345678", ack=False):
    return frame(PING, ACK if ack else 0, 0, opaque)


class Frame:
    def __init__(self, ftype, flags, stream_id, payload):
        self.type, self.flags, self.stream_id, self.payload = ftype, flags, stream_id, payload

    @property
    def error_code(self):
        if self.type == RST_STREAM:
            return struct.unpack(">I", self.payload)[0]
        if self.type == GOAWAY:
            return struct.unpack(">I", self.payload[4:8])[0]
        return None

    @property
    def debug_data(self):
        return self.payload[8:] if self.type == GOAWAY else b""

    def __repr__(self):
        return f"Frame(type={self.type}, flags={self.flags:#x}, stream={self.stream_id}, " \
               f"len={len(self.payload)})"


class H2:
    """A raw HTTP/2 client connection on a TLS socket: writes frames, reads and decodes them."""

    def __init__(self, port, settings=(), preface=True, timeout=10, rcvbuf=None):
        self.sock = tls_connect(port, alpn=("h2",), timeout=timeout, rcvbuf=rcvbuf)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.buf = b""
        self.side = []  # frames read while sending a body
        self.windows = {0: 65535}  # the server's windows for what we send
        self.next_stream = 1
        if preface:
            self.send(CLIENT_PREFACE + settings_frame(settings))

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def headers_frame(self, stream_id, headers, end_stream=True):
        block = self.encoder.encode(headers)
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
        out = b""
        for i, piece in enumerate(pieces):
            last = END_HEADERS if i == len(pieces) - 1 else 0
            if i == 0:
                out += frame(HEADERS, last | (END_STREAM if end_stream else 0), stream_id, piece)
            else:
                out += frame(9, last, stream_id, piece)  # CONTINUATION
        return out

    def request(self, path="/", method="GET", extra=(), end_stream=True, send=True):
        """Sends one request's HEADERS frame; returns (stream id, frame bytes)."""
        sid = self.next_stream
        self.next_stream += 2
        headers = [(":method", method), (":scheme", "https"), (":authority", "localhost"),
                   (":path", path), *extra]
        data = self.headers_frame(sid, headers, end_stream)
        if send:
            self.send(data)
        return sid, data

    def open_windows(self):
        """Lets the server send as much as it likes: largest stream window and connection
        window."""
        self.send(settings_frame([(0x4, 2**31 - 1)]) +
                  frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 2**31 - 1 - 65535)))

    def send_body(self, sid, data, end_stream=True, chunk=16384):
        """Sends DATA frames within the server's flow-control windows (the server announces
        nothing, so both start at 65,535 bytes)."""
        self.windows.setdefault(sid, 65535)
        while data:
            room = min(self.windows[0], self.windows[sid], chunk, len(data))
            if room <= 0:
                f = self.read_frame(timeout=10)
                assert f is not None, "connection closed while sending a body"
                self.note(f)
                continue
            piece, data = data[:room], data[room:]
            self.windows[0] -= room
            self.windows[sid] -= room
            self.send(frame(DATA, END_STREAM if end_stream and not data else 0, sid, piece))

    def note(self, f):
        """A frame read while sending: kept for the next frames_until() and answered."""
        self.side.append(f)
        self.track(f)

    def track(self, f, answer_pings=True):
        """Window bookkeeping, SETTINGS acknowledgements and (unless told not to) PING answers."""
        if f.type == WINDOW_UPDATE:
            inc = struct.unpack(">I", f.payload)[0] & 0x7FFFFFFF
            self.windows[f.stream_id] = self.windows.get(f.stream_id, 65535) + inc
        elif f.type == SETTINGS and not f.flags & ACK:
            self.send(settings_frame(ack=True))
        elif f.type == PING and not f.flags & ACK and answer_pings:
            self.send(ping_frame(f.payload, ack=True))

    def read_frame(self, timeout=None):
        """The next frame, or None when the connection closes."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            while True:
                if len(self.buf) >= 9:
                    length = int.from_bytes(self.buf[:3], "big")
                    if len(self.buf) >= 9 + length:
                        head, payload = self.buf[:9], self.buf[9:9 + length]
                        self.buf = self.buf[9 + length:]
                        sid = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
                        f = Frame(head[3], head[4], sid, payload)
                        if f.type == HEADERS:
                            f.headers = self.decode_headers(f)
                        return f
                try:
                    data = self.sock.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    return None
                if not data:
                    return None
                self.buf += data
        finally:
            if timeout is not None:
                self.sock.settimeout(10)

    def decode_headers(self, f):
        payload = f.payload
        if f.flags & 0x8:  # PADDED
            payload = payload[1:len(payload) - payload[0]]
        if f.flags & 0x20:  # PRIORITY
            payload = payload[5:]
        return [(n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes)
                 else v) for n, v in self.decoder.decode(payload)]

    def frames_until(self, done, timeout=10, answer_pings=True):
        """Reads frames until `done(frame)` is true; returns every frame read. Acknowledges
        SETTINGS and, unless told otherwise, PING frames on the way."""
        seen, self.side = self.side, []
        for f in seen:
            if done(f):
                return seen
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.read_frame(timeout=max(0.01, deadline - time.monotonic()))
            if f is None:
                seen.append(None)
                return seen
            seen.append(f)
            self.track(f, answer_pings)
            if done(f):
                return seen
        raise AssertionError(f"condition not met within {timeout}s; frames: {seen}")

    def response(self, sid, timeout=10):
        """The response on one stream: (headers dict, body bytes, frames of that stream)."""
        frames = self.frames_until(
            lambda f: f is not None and f.stream_id == sid and (
                f.flags & END_STREAM and f.type in (HEADERS, DATA) or f.type == RST_STREAM),
            timeout)
        mine = [f for f in frames if f is not None and f.stream_id == sid]
        # Answers to streams served in the same turn come interleaved (all HEADERS frames,
        # then the DATA frames): what belongs to other streams stays for their own calls.
        self.side.extend(f for f in frames if f is not None and f.stream_id not in (0, sid))
        headers = {}
        for f in mine:
            if f.type == HEADERS:
                for n, v in f.headers:
                    headers.setdefault(n, v)
        body = b"".join(f.payload for f in mine if f.type == DATA)
        return headers, body, mine


def h2_ready(port, rcvbuf=None):
    """Opens an HTTP/2 connection and reads up to the server's SETTINGS acknowledgement."""
    c = H2(port, rcvbuf=rcvbuf)
    c.frames_until(lambda f: f is not None and f.type == SETTINGS and f.flags & ACK)
    return c
