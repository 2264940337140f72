#!/usr/bin/env bash
# The gateway against nginx (reverse proxy, HTTP/1.1 upstream keep-alive) and HAProxy (mode
# http, http-reuse always) in front of the same nginx upstream. Proxies: one worker each,
# pinned to CPU 0. Upstream and wrk: CPU 1. Interleaved rounds; medians reported.
set -euo pipefail
bin=$(realpath "${1:-build-bench/tarvex-api}")
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
source "$(dirname "$0")/common.sh"

up_port=$(free_port); gw_port=$(free_port); ng_port=$(free_port); hp_port=$(free_port)
/usr/bin/python3 -c "import sys; sys.stdout.write('abcdefghijklmnopqrstuvwxyz012345' * 3200)" > "$work/big"

cat > "$work/upstream.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/up.pid}
http { access_log off; keepalive_requests 1000000; $temp
  server { listen 127.0.0.1:$up_port;
    location /v1/small { return 200 "hello from upstream\n"; }
    location /v1/post { return 200 "posted\n"; }
    location /v1/big { alias $work/big; default_type application/octet-stream; } } }
CONF
cat > "$work/proxy.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/proxy.pid}
http { access_log off; keepalive_requests 1000000; $temp
  upstream up { server 127.0.0.1:$up_port; keepalive 128; }
  server { listen 127.0.0.1:$ng_port; client_max_body_size 256k;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF
cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 1
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
  http-reuse always
frontend f
  bind 127.0.0.1:$hp_port
  default_backend b
backend b
  server s 127.0.0.1:$up_port
CONF
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

taskset -c 1 nginx -c "$work/upstream.conf" -p "$work" 2>/dev/null & pids+=($!)
REST_URL=http://127.0.0.1:$up_port PORT=$gw_port taskset -c 0 "$bin" 2>/dev/null & gw_pid=$!; pids+=($gw_pid)
taskset -c 0 nginx -c "$work/proxy.conf" -p "$work" 2>/dev/null & pids+=($!)
taskset -c 0 haproxy -f "$work/haproxy.cfg" -q & hp_pid=$!; pids+=($hp_pid)
sleep 1
ng_pid=$(pgrep -P "$(cat "$work/proxy.pid")" | head -1)

# One wrk run: prints "requests/s MB/s cpu-us-per-request".
run() {
    local port=$1 pid=$2 path=$3 conns=$4 script=${5:-}
    local t0 t1 out reqs
    t0=$(cpu_ticks "$pid")
    out=$(taskset -c 1 wrk -t1 -c"$conns" -d"${seconds}s" ${script:+-s "$script"} "http://127.0.0.1:$port$path")
    t1=$(cpu_ticks "$pid")
    reqs=$(echo "$out" | awk '/requests in/ {print $1}')
    echo "$out" | awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v reqs="$reqs" '
        /Requests\/sec/ {rps=$2} /Transfer\/sec/ {mb=$2; if ($2 ~ /KB/) mb=$2/1024; if ($2 ~ /GB/) mb=$2*1024}
        END {gsub(/MB|KB|GB/, "", mb); printf "%s %.2f %.1f\n", rps, mb, ticks * 1e6 / hz / reqs}'
}

declare -A res
for round in $(seq "$rounds"); do
    for name in tarvex-api nginx haproxy; do
        case $name in
            tarvex-api) port=$gw_port; pid=$gw_pid ;;
            nginx) port=$ng_port; pid=$ng_pid ;;
            haproxy) port=$hp_port; pid=$hp_pid ;;
        esac
        res[$name,small]+="$(run "$port" "$pid" /v1/small 64)"$'\n'
        res[$name,post]+="$(run "$port" "$pid" /v1/post 64 "$work/post.lua")"$'\n'
        res[$name,big]+="$(run "$port" "$pid" /v1/big 16)"$'\n'
    done
done

idle_rss() {  # bytes of RSS per idle keep-alive client connection
    local port=$1 pid=$2
    /usr/bin/python3 - "$port" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def rss():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS:"): return int(l.split()[1]) * 1024
n = 1000; conns = []
before = rss()
for _ in range(n):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /v1/small HTTP/1.1\r\nHost: x\r\n\r\n"); c.recv(65536); conns.append(c)
time.sleep(0.5)
print(int((rss() - before) / n))
PY
}

{
echo "| proxy | small GET req/s | small GET CPU us/req | POST 1 KiB req/s | 100 KiB GET req/s | 100 KiB MB/s | idle conn RSS bytes |"
echo "|---|---|---|---|---|---|---|"
for name in tarvex-api nginx haproxy; do
    case $name in tarvex-api) port=$gw_port; pid=$gw_pid ;; nginx) port=$ng_port; pid=$ng_pid ;; haproxy) port=$hp_port; pid=$hp_pid ;; esac
    s_rps=$(printf '%s' "${res[$name,small]}" | awk '{print $1}' | median)
    s_cpu=$(printf '%s' "${res[$name,small]}" | awk '{print $3}' | median)
    p_rps=$(printf '%s' "${res[$name,post]}" | awk '{print $1}' | median)
    b_rps=$(printf '%s' "${res[$name,big]}" | awk '{print $1}' | median)
    b_mb=$(printf '%s' "${res[$name,big]}" | awk '{print $2}' | median)
    echo "| $name | $s_rps | $s_cpu | $p_rps | $b_rps | $b_mb | $(idle_rss "$port" "$pid") |"
done
} | tee "$work/table"
echo "(medians of $rounds interleaved rounds of ${seconds}s; wrk -t1, 64 connections, 16 for the 100 KiB body)"

# Small exchanges again with each proxy held to half a core, so that the proxy rather than
# wrk or the upstream sets the pace.
if cap_cpu "$gw_pid" 50 && cap_cpu "$ng_pid" 50 && cap_cpu "$hp_pid" 50; then
    declare -A capped
    for round in $(seq "$rounds"); do
        for name in tarvex-api nginx haproxy; do
            case $name in tarvex-api) port=$gw_port; pid=$gw_pid ;; nginx) port=$ng_port; pid=$ng_pid ;; haproxy) port=$hp_port; pid=$hp_pid ;; esac
            capped[$name,small]+="$(run "$port" "$pid" /v1/small 64)"$'\n'
            capped[$name,post]+="$(run "$port" "$pid" /v1/post 64 "$work/post.lua")"$'\n'
        done
    done
    echo
    echo "| proxy, capped at 50% of a core | small GET req/s | POST 1 KiB req/s |"
    echo "|---|---|---|"
    for name in tarvex-api nginx haproxy; do
        echo "| $name | $(printf '%s' "${capped[$name,small]}" | awk '{print $1}' | median) | $(printf '%s' "${capped[$name,post]}" | awk '{print $1}' | median) |"
    done
else
    echo "(no writable cgroup CPU controller: capped rounds skipped)"
fi
