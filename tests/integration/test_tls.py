"""HTTPS listener: TLS material at start-up and its failure reports, the TLS configuration,
ALPN, the handshake stage and HTTP/1.1 over TLS."""
import os
import signal
import socket
import ssl
import subprocess
import time
import warnings

import pytest

from conftest import BIN, Reader, free_port, is_closed
from tls_support import (CLIENT_PREFACE, SETTINGS, client_context, https_gateway, ping_frame,
                         settings_frame, tls_connect)
from tls_support import material  # noqa: F401 (a fixture)

BEGIN_CRT, END_CRT = b"-----BEGIN CERTIFICATE-----", b"-----END CERTIFICATE-----"


def run_gateway(env, timeout=10):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TLS_")}
    full["PORT"] = str(free_port())
    full["TLS_PORT"] = str(free_port())
    full.update(env)
    return subprocess.run([BIN], env=full, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout), full


def crt_lines(m):
    return m.read("p256.crt").splitlines()


# Each case writes its files and gives the TLS_CRT and TLS_KEY values, then what the report
# line holds.
STARTUP_CASES = [
    ("crt_unset", lambda m: {"TLS_KEY": m.path("p256.key")}, ["environment variable not found"]),
    ("key_unset", lambda m: {"TLS_CRT": m.path("p256.crt")}, ["environment variable not found"]),
    ("crt_not_unicode", lambda m: {"TLS_CRT": b"/tmp/x\xffy.pem", "TLS_KEY": m.path("p256.key")},
     ["not valid unicode", "x\\xFFy.pem"]),
    ("crt_missing", lambda m: {"TLS_CRT": m.path("absent.crt"), "TLS_KEY": m.path("p256.key")},
     ["os error 2", "No such file or directory", "not found"]),
    ("key_missing", lambda m: {"TLS_CRT": m.path("p256.crt"), "TLS_KEY": m.path("absent.key")},
     ["os error 2", "No such file or directory"]),
    ("crt_unreadable", lambda m: {"TLS_CRT": m.root, "TLS_KEY": m.path("p256.key")},
     ["os error 21", "Is a directory"]),
    ("key_unreadable", lambda m: {"TLS_CRT": m.path("p256.crt"), "TLS_KEY": m.root},
     ["os error 21", "Is a directory"]),
    ("crt_end_missing",
     lambda m: {"TLS_CRT": m.write("no_end.crt", b"\n".join(crt_lines(m)[:-1]) + b"\n"),
                "TLS_KEY": m.path("p256.key")},
     ['invalid data: section end "-----END CERTIFICATE-----" missing']),
    ("crt_bad_begin",
     lambda m: {"TLS_CRT": m.write("bad_begin.crt", b"-----BEGIN CERTIFICATE\n" +
                                   b"\n".join(crt_lines(m)[1:]) + b"\n"),
                "TLS_KEY": m.path("p256.key")},
     ['invalid data: illegal section start: "-----BEGIN CERTIFICATE"']),
    ("crt_bad_base64",
     lambda m: {"TLS_CRT": m.write("bad_b64.crt", BEGIN_CRT + b"\nMIIB*xyz\n" + END_CRT + b"\n"),
                "TLS_KEY": m.path("p256.key")},
     ["invalid data: invalid Base64 byte 42 at offset 4"]),
    # A malformed section ahead of the key ends start-up with a failure report too.
    ("key_malformed_before_key",
     lambda m: {"TLS_CRT": m.path("p256.crt"),
                "TLS_KEY": m.write("bad_then_key.key", b"-----BEGIN PUBLIC KEY-----\nAB=C\n"
                                   b"-----END PUBLIC KEY-----\n" + m.read("p256.key"))},
     ["invalid data: invalid Base64 byte 61 at offset 2"]),
    ("key_pkcs1_only", lambda m: {"TLS_CRT": m.path("rsa.crt"), "TLS_KEY": m.path("rsa_pkcs1.key")},
     ["no PKCS #8 private key found"]),
    ("key_sec1_only", lambda m: {"TLS_CRT": m.path("p256.crt"), "TLS_KEY": m.path("p256_sec1.key")},
     ["no PKCS #8 private key found"]),
    ("key_file_empty",
     lambda m: {"TLS_CRT": m.path("p256.crt"), "TLS_KEY": m.write("empty.key", b"")},
     ["no PKCS #8 private key found"]),
    ("key_type_p521", lambda m: {"TLS_CRT": m.path("p521.crt"), "TLS_KEY": m.path("p521.key")},
     ["failed to parse private key as RSA, ECDSA, or EdDSA"]),
    ("key_not_a_key",
     lambda m: {"TLS_CRT": m.path("p256.crt"),
                "TLS_KEY": m.write("junk.key", b"-----BEGIN PRIVATE KEY-----\naGVsbG8=\n"
                                   b"-----END PRIVATE KEY-----\n")},
     ["failed to parse private key as RSA, ECDSA, or EdDSA"]),
    ("crt_none",
     lambda m: {"TLS_CRT": m.write("only_key.crt", m.read("p256.key")),
                "TLS_KEY": m.path("p256.key")},
     ["no certificate presented"]),
    ("crt_not_a_certificate",
     lambda m: {"TLS_CRT": m.write("junk.crt", BEGIN_CRT + b"\naGVsbG8=\n" + END_CRT + b"\n"),
                "TLS_KEY": m.path("p256.key")},
     ["invalid certificate: bad encoding"]),
    ("key_of_other_certificate",
     lambda m: {"TLS_CRT": m.path("p384.crt"), "TLS_KEY": m.path("p256.key")},
     ["inconsistent keys"]),
    ("chain_in_wrong_order",
     lambda m: {"TLS_CRT": m.write("inter_first.crt", m.read("inter.crt") + m.read("leaf.crt")),
                "TLS_KEY": m.path("leaf.key")},
     ["inconsistent keys"]),
]


@pytest.mark.parametrize("name, env_of, wanted", STARTUP_CASES, ids=[c[0] for c in STARTUP_CASES])
def test_startup_failure_reports(material, name, env_of, wanted):
    out, full = run_gateway(env_of(material))
    assert out.returncode == 1, out.stderr
    lines = out.stderr.decode(errors="replace").splitlines()
    # Both sockets are bound and logged before any TLS file is read.
    assert lines[0].endswith(f"Listening on 0.0.0.0:{full['PORT']} for http")
    assert lines[1].endswith(f"Listening on 0.0.0.0:{full['TLS_PORT']} for https")
    assert len(lines) == 3 and lines[2].startswith("Error: "), lines
    for text in wanted:
        assert text in lines[2]


@pytest.mark.parametrize("tls_port, wanted", [("44x3", "invalid socket address syntax"),
                                              ("same", "os error 98")])
def test_https_socket_failures(material, tls_port, wanted):
    port = free_port()
    env = {"PORT": str(port), "TLS_PORT": str(port) if tls_port == "same" else tls_port,
           "TLS_CRT": material.path("absent"), "TLS_KEY": material.path("absent")}
    out, _ = run_gateway(env)
    assert out.returncode == 1
    lines = out.stderr.decode().splitlines()
    assert len(lines) == 2 and lines[0].endswith(f"0.0.0.0:{port} for http")
    assert lines[1].startswith("Error: ") and wanted in lines[1]


@pytest.mark.parametrize("kind", ["p256", "p384", "rsa", "ed25519"])
def test_accepted_key_types_serve_tls12_and_tls13(gateway_factory, material, kind):
    g = https_gateway(gateway_factory, material, f"{kind}.crt", f"{kind}.key")
    for version, suite in ((ssl.TLSVersion.TLSv1_3, "TLS_AES_256_GCM_SHA384"),
                           (ssl.TLSVersion.TLSv1_2, None)):
        ctx = client_context(alpn=None, minimum=version, maximum=version)
        with tls_connect(g.tls_port, ctx=ctx) as s:
            assert s.version() == {ssl.TLSVersion.TLSv1_3: "TLSv1.3",
                                   ssl.TLSVersion.TLSv1_2: "TLSv1.2"}[version]
            cipher = s.cipher()[0]
            if suite:
                assert cipher == suite  # our order decides among the client's offers
            else:
                assert "AES256-GCM-SHA384" in cipher and cipher.startswith("ECDHE-")
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert Reader(s).response().status == 404


def test_pem_reading_tolerates_crlf_surrounding_text_and_trailing_garbage(gateway_factory,
                                                                            material):
    crt = b"subject=CN=leaf\r\n" + material.read("leaf.crt").replace(b"\n", b"\r\n") + \
        b"-----BEGIN SOMETHING ELSE-----\nYWI=\n-----END SOMETHING ELSE-----\n" + \
        material.read("inter.crt").replace(b"\n", b"  \n")
    key = material.read("leaf.key") + b"-----BEGIN PRIVATE KEY-----\nnot pem at all\n"
    material.write("tolerant.crt", crt)
    material.write("tolerant.key", key)
    g = https_gateway(gateway_factory, material, "tolerant.crt", "tolerant.key")
    # The chain goes out in file order: leaf, then intermediate.
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{g.tls_port}",
                          "-showcerts"], input=b"", capture_output=True, timeout=10)
    text = out.stdout.decode()
    assert text.count("-----BEGIN CERTIFICATE-----") == 2
    assert text.index("s:CN = leaf") < text.index("s:CN = inter")


@pytest.mark.parametrize("offer, chosen", [
    (["h2", "http/1.1"], "h2"),
    (["http/1.1", "h2"], "h2"),  # our preference decides
    (["h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    (["spdy/3"], None),
    (None, None),
])
def test_alpn_selects_the_protocol(gateway_factory, material, offer, chosen):
    g = https_gateway(gateway_factory, material)
    with tls_connect(g.tls_port, alpn=offer) as s:
        assert s.selected_alpn_protocol() == chosen
        if chosen == "h2":
            s.sendall(CLIENT_PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            head = s.recv(9)
            assert head[3] == SETTINGS
        else:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n")
            reader = Reader(s)
            for _ in range(2):
                resp = reader.response()
                assert resp.status_line == "HTTP/1.1 404 Not Found"
                assert len(resp.header("date")) == 29


def test_silent_client_is_closed_after_three_seconds(gateway_factory, material):
    g = https_gateway(gateway_factory, material)
    s = socket.create_connection(("127.0.0.1", g.tls_port))
    start = time.monotonic()
    assert is_closed(s, timeout=6)
    assert 2.7 <= time.monotonic() - start <= 4.5
    s.close()


def test_http1_over_tls_times_out_a_silent_client_after_its_handshake(gateway_factory,
                                                                       material):
    g = https_gateway(gateway_factory, material)
    with tls_connect(g.tls_port, alpn=["http/1.1"]) as s:
        start = time.monotonic()
        resp = Reader(s).response()
        assert resp.status == 408 and resp.header("connection") == "close"
        assert 4.5 <= time.monotonic() - start <= 6.5
        assert Reader(s).read_to_close() == b""


def test_failed_handshakes_are_closed_without_http_and_the_server_goes_on(gateway_factory,
                                                                         material):
    g = https_gateway(gateway_factory, material)
    # TLS 1.1 only: no common version.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # deprecated is the point here
        old = client_context(alpn=None, minimum=ssl.TLSVersion.TLSv1_1,
                             maximum=ssl.TLSVersion.TLSv1_1, ciphers="ALL:@SECLEVEL=0")
    with pytest.raises(ssl.SSLError, match="PROTOCOL_VERSION"):
        tls_connect(g.tls_port, ctx=old).close()
    # Plain HTTP on the TLS port: no HTTP answer, the connection is closed.
    with socket.create_connection(("127.0.0.1", g.tls_port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got = Reader(s).read_to_close()
        assert not got.startswith(b"HTTP/")
    with tls_connect(g.tls_port, alpn=None) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert Reader(s).response().status == 404


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_sessions_resume_across_connections(gateway_factory, material, version):
    g = https_gateway(gateway_factory, material)
    ctx = client_context(alpn=None, minimum=version, maximum=version)
    session = None
    for attempt in range(3):
        with tls_connect(g.tls_port, ctx=ctx, session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            Reader(s).read_to_close()  # TLS 1.3 tickets arrive after the handshake
            if attempt > 0:
                assert s.session_reused
            session = s.session


def test_no_client_certificate_is_requested(gateway_factory, material):
    g = https_gateway(gateway_factory, material)
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{g.tls_port}",
                          "-servername", "anything.example", "-tls1_2", "-groups",
                          "P-384:P-256:X25519"],
                         input=b"", capture_output=True, timeout=10)
    text = out.stdout.decode()
    assert "No client certificate CA names sent" in text
    assert "s:CN = p256" in text  # the one chain, whatever name was asked for
    assert "Server Temp Key: X25519" in text  # our order of groups decides


def test_sigterm_stops_both_instances(gateway_factory, material):
    g = https_gateway(gateway_factory, material)
    with tls_connect(g.tls_port, alpn=None) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert Reader(s).response().status == 404
    start = time.monotonic()
    g.signal(signal.SIGTERM)
    assert g.wait(timeout=10) == 0
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("alpn", [None, ("h2",)], ids=["http1", "h2"])
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_sessions_resume_after_the_client_drops_the_connection(gateway_factory, material,
                                                               version, alpn):
    # Most clients end a connection by closing the socket, with no close_notify: their session
    # must stay resumable all the same.
    g = https_gateway(gateway_factory, material)
    ctx = client_context(alpn=alpn, minimum=version, maximum=version)
    session = None
    for attempt in range(3):
        s = tls_connect(g.tls_port, ctx=ctx, session=session)
        if alpn:
            s.sendall(CLIENT_PREFACE + settings_frame() + ping_frame())
            got = b""
            while b"12345678" not in got:  # the PING's answer
                data = s.recv(65536)
                assert data, f"closed on attempt {attempt} after {got!r}"
                got += data
        else:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert Reader(s).response().status == 404
        if attempt > 0:
            assert s.session_reused, f"attempt {attempt}"
        session = s.session
        s.close()  # no close_notify: the socket just goes
        time.sleep(0.2)  # the gateway sees the end of the stream before the next attempt
