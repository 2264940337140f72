#!/usr/bin/env bash
# What one small proxied GET costs the gateway over HTTP/2 on TLS, as counts that other load on
# the machine does not move: instructions (callgrind), system calls (strace -c) and calls of
# the functions that shape them (TLS writes and reads, records sealed and opened, HTTP/2 input
# and output calls, heap allocations). The gateway (one worker) forwards to an nginx upstream;
# h2load keeps 8 connections x 16 streams busy. Each figure is the difference between a run of
# N1 and one of N2 requests, divided by N2 - N1, so that start-up, the handshakes and shut-down
# cancel out. How many requests share a read or a write depends on the pace, which the tracers
# slow down: compare builds measured the same way.
# Usage: bench/h2_cost_per_request.sh BINARY
# CG_KEEP=PREFIX keeps the two callgrind profiles as PREFIX.1 and PREFIX.2; STRACE=0 or
# CALLGRIND=0 skips that half.
set -euo pipefail
bin=$(realpath "$1")
source "$(dirname "$0")/common.sh"

openssl req -x509 -nodes -days 1 -subj /CN=localhost -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null

up_port=$(free_port)
cat > "$work/upstream.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/up.pid}
http { access_log off; keepalive_requests 1000000; $temp
  server { listen 127.0.0.1:$up_port; location /v1/small { return 200 "hello from upstream\n"; } } }
CONF
nginx -c "$work/upstream.conf" -p "$work" >/dev/null 2>&1 & pids+=($!)
sleep 0.5

# One gateway run of $2 requests under the wrapper command in $1 (a word list); waits for its
# exit.
run_once() {
    local wrapper=$1 total=$2 port tls
    port=$(free_port); tls=$(free_port)
    env REST_URL=http://127.0.0.1:$up_port PORT=$port TLS_PORT=$tls TLS_CRT=$work/crt.pem \
        TLS_KEY=$work/key.pem taskset -c 0 $wrapper "$bin" 2>/dev/null >/dev/null & local gw=$!
    pids+=("$gw")
    for _ in $(seq 300); do
        if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$tls))" 2>/dev/null; then break; fi
        sleep 0.1
    done
    local out
    out=$(h2load -c 8 -m "${STREAMS:-16}" -t 1 -n "$total" "https://127.0.0.1:$tls/v1/small" 2>&1)
    if ! grep -q "requests: $total total, $total started, $total done, $total succeeded" <<<"$out"; then
        echo "h2load run of $total failed:" >&2
        echo "$out" | grep -E '^(requests|status codes):' >&2
    fi
    # The gateway itself, not a tracer in front of it, is asked to stop.
    local target
    target=$(pgrep -P "$gw" | head -1 || true)
    kill -TERM "${target:-$gw}"; wait "$gw" || true
}

n1=${N1:-2000}; n2=${N2:-6000}
per() { awk -v a="$1" -v b="$2" -v d=$((n2 - n1)) 'BEGIN {printf "%.2f", (b - a) / d}'; }

if [ "${STRACE:-1}" != 0 ]; then
    run_once "strace -f -c -o $work/st1" "$n1"
    run_once "strace -f -c -o $work/st2" "$n2"
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    calls() { awk '$NF != "total" && $1 ~ /^[0-9.]+$/ {print $NF, $4}' "$1"; }
    echo "system calls per request:"
    join <(calls "$work/st1" | sort) <(calls "$work/st2" | sort) | while read -r name a b; do
        v=$(per "$a" "$b")
        awk -v v="$v" 'BEGIN {exit !(v >= 0.01)}' && printf '  %-16s %s\n' "$name" "$v" || true
    done
    t1=$(awk '$NF == "total" {print $4}' "$work/st1"); t2=$(awk '$NF == "total" {print $4}' "$work/st2")
    echo "  total            $(per "$t1" "$t2")"
fi

if [ "${CALLGRIND:-1}" != 0 ]; then
    c1=${C1:-$n1}; c2=${C2:-$n2}; n1=$c1; n2=$c2
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg1 -q" "$c1"
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg2 -q" "$c2"
    i1=$(awk '/^totals:/ {print $2}' "$work/cg1"); i2=$(awk '/^totals:/ {print $2}' "$work/cg2")
    echo "instructions per request: $(( (i2 - i1) / (c2 - c1) ))"
    # Calls of a few library functions, summed over their callers.
    cat > "$work/calls.py" <<'PY'
import re, sys
wanted = sys.argv[2].split(",")
names, counts, cfn = {}, {}, None
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        cfn = names.get(m.group(1))
        continue
    m = re.match(r"fn=\((\d+)\)(?: (.*))?", line)
    if m and m.group(2):
        names[m.group(1)] = m.group(2).strip()
    if line.startswith("calls=") and cfn is not None:
        counts[cfn] = counts.get(cfn, 0) + int(line.split("=")[1].split()[0])
for w in wanted:
    print(w, sum(v for k, v in counts.items() if k == w or k.startswith(w + "'")))
PY
    # TLS writes and reads; records sealed (EVP_EncryptFinal_ex, one per record) and opened
    # (EVP_DecryptFinal_ex); HTTP/2 input and output calls; heap allocations; socket calls.
    fns=SSL_write,SSL_write_ex,SSL_read,SSL_read_ex,EVP_EncryptFinal_ex,EVP_DecryptFinal_ex
    fns=$fns,nghttp2_session_mem_recv,nghttp2_session_mem_send,malloc
    fns=$fns,sendmsg,send,write,writev,recvmsg,recv,read,readv,epoll_wait
    echo "calls per request:"
    join <(python3 "$work/calls.py" "$work/cg1" "$fns" | sort) \
         <(python3 "$work/calls.py" "$work/cg2" "$fns" | sort) | while read -r name a b; do
        v=$(per "$a" "$b")
        awk -v v="$v" 'BEGIN {exit !(v >= 0.01)}' && printf '  %-28s %s\n' "$name" "$v" || true
    done
    if [ -n "${CG_KEEP:-}" ]; then
        cp "$work/cg1" "$CG_KEEP.1"; cp "$work/cg2" "$CG_KEEP.2"
    fi
fi
