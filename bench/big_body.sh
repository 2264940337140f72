#!/usr/bin/env bash
# System calls, bytes per call and instructions per proxied GET of a 100 KiB identity body, for
# comparing builds on a busy machine: all are counts, not times. The gateway (one worker)
# forwards to an nginx upstream that serves a static file; a client keeps CONNS plain HTTP/1.1
# connections busy in lock step and checks every body byte. Each figure is the difference
# between a run of N1 and one of N2 requests, divided by N2 - N1, so start-up and shut-down
# cancel out. System calls are counted by strace (the gateway's threads only); instructions
# (user space only) by callgrind (skipped with CALLGRIND=0).
# Usage: bench/big_body.sh BINARY
# With HISTOGRAM=1 the sizes of the reads and writes of the larger run are shown as well.
set -euo pipefail
bin=$(realpath "$1")
conns=${CONNS:-64}
path=${BIG_PATH:-/v1/big}
source "$(dirname "$0")/common.sh"

/usr/bin/python3 -c "import sys; sys.stdout.write('abcdefghijklmnopqrstuvwxyz012345' * 3200)" > "$work/big"

cat > "$work/client.py" <<'PY'
import socket, sys
port, conns, total, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
expected = open(sys.argv[5], "rb").read()
req = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
bufs = [b""] * conns

def body_end(buf, head_end, head):
    """Where the response ends in buf and its body, or None while it is incomplete."""
    if b"content-length:" in head:
        end = head_end + 4 + int(head.split(b"content-length:")[1].split(b"\r\n")[0])
        return (end, buf[head_end + 4:end]) if len(buf) >= end else None
    body, at = [], head_end + 4
    while True:
        line_end = buf.find(b"\r\n", at)
        if line_end < 0:
            return None
        size = int(buf[at:line_end], 16)
        if size == 0:
            return (line_end + 4, b"".join(body)) if len(buf) >= line_end + 4 else None
        if len(buf) < line_end + 2 + size + 2:
            return None
        body.append(buf[line_end + 2:line_end + 2 + size])
        at = line_end + 2 + size + 2

def one(i):
    s = socks[i]
    while True:
        head_end = bufs[i].find(b"\r\n\r\n")
        if head_end >= 0:
            head = bufs[i][:head_end].lower()
            got = body_end(bufs[i], head_end, head)
            if got:
                assert head.startswith(b"http/1.1 200"), head
                assert got[1] == expected, "body differs"
                bufs[i] = bufs[i][got[0]:]
                return
        chunk = s.recv(1 << 20)
        assert chunk, "closed"
        bufs[i] += chunk

done = 0
while done < total:
    n = min(conns, total - done)
    for i in range(n): socks[i].sendall(req)
    for i in range(n): one(i)
    done += n
PY

up_port=$(free_port)
cat > "$work/upstream.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/up.pid}
http { access_log off; keepalive_requests 1000000; $temp
  server { listen 127.0.0.1:$up_port;
    location /v1/big { alias $work/big; default_type application/octet-stream; } } }
CONF
nginx -c "$work/upstream.conf" -p "$work" >/dev/null 2>&1 & pids+=($!)
sleep 0.5

# One gateway run of $2 requests under the wrapper command in $1 (a word list); waits for its
# exit.
run_once() {
    local wrapper=$1 total=$2 port
    port=$(free_port)
    env REST_URL=http://127.0.0.1:$up_port PORT=$port \
        taskset -c 0 $wrapper "$bin" 2>/dev/null >/dev/null & local gw=$!
    pids+=("$gw")
    for _ in $(seq 300); do
        if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port))" 2>/dev/null; then break; fi
        sleep 0.1
    done
    /usr/bin/python3 "$work/client.py" "$port" "$conns" 128 "$path" "$work/big" # warm-up
    /usr/bin/python3 "$work/client.py" "$port" "$conns" "$total" "$path" "$work/big"
    # strace does not pass SIGTERM on to the program it runs: signal the gateway itself (the
    # wrapper's child, or the wrapper when valgrind runs it in its own process).
    local target
    target=$(pgrep -P "$gw" | head -1 || true)
    kill -TERM "${target:-$gw}"; wait "$gw" || true
}


n1=${N1:-256}; n2=${N2:-1280}
traced="read,write,recvmsg,sendmsg,recvfrom,sendto,readv,writev,splice,pipe2,epoll_wait,epoll_ctl"
for run in 1 2; do
    n=$n1; [ $run = 2 ] && n=$n2
    run_once "strace -f -qq -e trace=$traced -e verbose=none -s 0 -o $work/t$run" "$n"
done
/usr/bin/python3 - "$work/t1" "$work/t2" "$n1" "$n2" "${HISTOGRAM:-0}" <<'PY'
import collections, re, sys
n1, n2, histogram = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
# "PID name(...) = N", or for a call that another thread interrupted in the trace,
# "PID <... name resumed>...) = N".
call = re.compile(r"^\d+\s+(?:<\.\.\. )?(\w+)(?:\(| resumed>).*\)\s+=\s+(-?\d+)")
def count(path):
    calls, sizes = collections.Counter(), collections.defaultdict(list)
    for line in open(path):
        m = call.match(line)
        if m:
            name, ret = m.group(1), int(m.group(2))
            calls[name] += 1
            if name not in ("epoll_wait", "epoll_ctl", "pipe2"):
                sizes[name].append(ret)
    return calls, sizes
first, _ = count(sys.argv[1])
second, sizes = count(sys.argv[2])
d = n2 - n1
total = 0.0
print("system calls per request (difference of %d and %d requests):" % (n1, n2))
for name in sorted(set(first) | set(second)):
    per = (second[name] - first[name]) / d
    total += per
    moved = [s for s in sizes[name] if s > 0]
    avg = (sum(moved) / len(moved)) if moved else 0
    print("  %-10s %7.2f   bytes per call that moved any: %8.0f" % (name, per, avg))
print("  %-10s %7.2f" % ("total", total))
if histogram:
    for name, vals in sorted(sizes.items()):
        if not vals:
            continue
        buckets = collections.Counter()
        for v in vals:
            if v <= 0:
                buckets["<=0"] += 1
            else:
                b = 1
                while b < v:
                    b *= 2
                buckets["<=%d" % b] += 1
        print("%s sizes (%d-request run):" % (name, n2))
        for k, c in sorted(buckets.items(), key=lambda kv: int(kv[0][2:]) if kv[0] != "<=0" else -1):
            print("  %10s %7d" % (k, c))
PY

if [ "${CALLGRIND:-1}" != 0 ]; then
    c1=${C1:-128}; c2=${C2:-640}
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg1 -q" "$c1"
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg2 -q" "$c2"
    i1=$(awk '/^totals:/ {print $2}' "$work/cg1"); i2=$(awk '/^totals:/ {print $2}' "$work/cg2")
    echo "instructions per request: $(( (i2 - i1) / (c2 - c1) ))"
    if [ -n "${CG_KEEP:-}" ]; then
        cp "$work/cg1" "$CG_KEEP.1"; cp "$work/cg2" "$CG_KEEP.2"
    fi
fi
