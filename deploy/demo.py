"""`make demo`: the gateway on PORT (default 3000) in front of five small echo back-ends on
127.0.0.1:3002-3006, the default upstream of each route family. Each back-end answers with
the method, path, query and headers it received. Ctrl-C stops everything.

The demo exits with the gateway's status; a port that is already taken is one line on
standard error (the gateway's own report for PORT, this script's for a back-end port) and
status 1."""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading

SERVICES = {3002: "lambda", 3003: "reconfig", 3004: "agent", 3005: "user", 3006: "rest"}
UPSTREAM_VARS = ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")


def make_handler(service):
    class Echo(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _answer(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            path, _, query = self.path.partition("?")
            reply = json.dumps({
                "service": service,
                "method": self.command,
                "path": path,
                "query": query,
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body_bytes": len(body),
            }, indent=2).encode() + b"\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST = do_PUT = do_DELETE = _answer

        def log_message(self, fmt, *args):
            sys.stderr.write(f"[{service}] {self.command} {self.path}\n")

    return Echo


def start_gateway(binary, env):
    """Starts the gateway and waits for its "Listening" line. Its standard error is passed
    through line by line. Returns the process and whether the line came; without it the
    gateway has ended (or is ending)."""
    try:
        gateway = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
    except OSError as e:
        sys.stderr.write(f"demo: cannot start {binary}: {e.strerror}\n")
        sys.exit(1)
    ended = threading.Event()  # set on the "Listening" line or when the gateway goes
    listening = []

    def relay():
        for line in gateway.stderr:
            sys.stderr.buffer.write(line)
            sys.stderr.flush()
            if not listening and b"Listening on" in line:
                listening.append(True)
                ended.set()
        ended.set()

    threading.Thread(target=relay, daemon=True).start()
    ended.wait()
    return gateway, bool(listening)


def status_of(gateway):
    """The gateway's exit status as a shell would report it (128 + N for signal N)."""
    code = gateway.wait()
    return 128 - code if code < 0 else code


def stop(gateway):
    if gateway.poll() is None:
        gateway.send_signal(signal.SIGINT)
    return status_of(gateway)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/tarvex-api"
    env = {k: v for k, v in os.environ.items() if k not in UPSTREAM_VARS}
    # SIGTERM to the demo stops it the way Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    # The gateway binds first: when PORT is taken its own one-line report is all that shows.
    gateway, listening = start_gateway(binary, env)
    try:
        if not listening:
            return status_of(gateway)
        servers = []
        for port, name in SERVICES.items():
            try:
                srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), make_handler(name))
            except OSError as e:
                sys.stderr.write(f"demo: cannot listen on 127.0.0.1:{port} for the {name} "
                                 f"back-end: {e.strerror}\n")
                stop(gateway)
                return 1
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            servers.append(srv)
        port = env.get("PORT", "3000")
        print(f"echo back-ends on 127.0.0.1:3002-3006; try:\n"
              f"  curl -s http://127.0.0.1:{port}/v1/jobs/7?page=2\n"
              f"  curl -s -X POST -H 'Content-Type: application/json' -d '{{}}' "
              f"http://127.0.0.1:{port}/tarvex.lambda.v1.Lambda/Invoke", file=sys.stderr)
        status = status_of(gateway)
        for srv in servers:
            srv.shutdown()
        return status
    except KeyboardInterrupt:
        return stop(gateway)


if __name__ == "__main__":
    sys.exit(main())
