"""`make demo`: the gateway on PORT (default 3000) in front of five small echo back-ends on
127.0.0.1:3002-3006, the default upstream of each route family. Each back-end answers with
the method, path, query and headers it received. Ctrl-C stops everything."""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading

SERVICES = {3002: "lambda", 3003: "reconfig", 3004: "agent", 3005: "user", 3006: "rest"}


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


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/tarvex-api"
    servers = []
    for port, name in SERVICES.items():
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), make_handler(name))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
    env = {k: v for k, v in os.environ.items()
           if k not in ("REST_URL", "AGENT_URL", "LAMBDA_URL", "RECONFIG_URL", "USER_URL")}
    gateway = subprocess.Popen([binary], env=env)
    port = env.get("PORT", "3000")
    print(f"echo back-ends on 127.0.0.1:3002-3006; try:\n"
          f"  curl -s http://127.0.0.1:{port}/v1/jobs/7?page=2\n"
          f"  curl -s -X POST -H 'Content-Type: application/json' -d '{{}}' "
          f"http://127.0.0.1:{port}/tarvex.lambda.v1.Lambda/Invoke", file=sys.stderr)
    try:
        gateway.wait()
    except KeyboardInterrupt:
        gateway.send_signal(signal.SIGINT)
        gateway.wait()
    for srv in servers:
        srv.shutdown()


if __name__ == "__main__":
    main()
