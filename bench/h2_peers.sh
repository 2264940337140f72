#!/usr/bin/env bash
# HTTP/2 over TLS: the gateway against nginx serving HTTP/2 as a reverse proxy, both in front of
# the same nginx upstream. One worker each, both pinned to CPU 0; the upstream and h2load on
# CPU 1. h2load: 8 connections x 16 concurrent streams, small GET, interleaved rounds in the
# same run; medians reported. The certificate is made here and removed afterwards.
set -euo pipefail
bin=$(realpath "${1:-build-bench/tarvex-api}")
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
results=${RESULTS:-}
source "$(dirname "$0")/common.sh"

openssl req -x509 -nodes -days 1 -subj /CN=localhost -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null

up_port=$(free_port); gw_port=$(free_port); gw_tls=$(free_port); ng_port=$(free_port)

cat > "$work/upstream.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/up.pid}
http { access_log off; keepalive_requests 1000000; $temp
  server { listen 127.0.0.1:$up_port;
    location /v1/small { return 200 "hello from upstream\n"; } } }
CONF
cat > "$work/proxy.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/proxy.pid}
http { access_log off; keepalive_requests 1000000; $temp
  upstream up { server 127.0.0.1:$up_port; keepalive 128; }
  server { listen 127.0.0.1:$ng_port ssl http2;
    ssl_certificate $work/crt.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; http2_max_concurrent_streams 128;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF

taskset -c 1 nginx -c "$work/upstream.conf" -p "$work" 2>/dev/null & pids+=($!)
REST_URL=http://127.0.0.1:$up_port PORT=$gw_port TLS_PORT=$gw_tls TLS_CRT=$work/crt.pem \
    TLS_KEY=$work/key.pem taskset -c 0 "$bin" 2>/dev/null & gw_pid=$!; pids+=($gw_pid)
taskset -c 0 nginx -c "$work/proxy.conf" -p "$work" 2>/dev/null & pids+=($!)
sleep 1
ng_pid=$(pgrep -P "$(cat "$work/proxy.pid")" | head -1)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One h2load run: prints "requests/s cpu-us-per-request failed".
run() {
    local port=$1 pid=$2 t0 t1 out
    t0=$(cpu_ticks "$pid")
    out=$(taskset -c 1 h2load -c 8 -m 16 -t 1 -D "$seconds" --warm-up-time=1 \
        "https://127.0.0.1:$port/v1/small" 2>&1)
    t1=$(cpu_ticks "$pid")
    echo "$out" | awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
        /^finished in/ {rps=$4}
        /^requests:/ {done=$8; failed=$10}
        END {printf "%s %.1f %s\n", rps, (done > 0 ? ticks * 1e6 / hz / done : 0), failed}'
}

declare -A res
for round in $(seq "$rounds"); do
    for name in tarvex-api nginx; do
        case $name in
            tarvex-api) port=$gw_tls; pid=$gw_pid ;;
            nginx) port=$ng_port; pid=$ng_pid ;;
        esac
        res[$name]+="$(run "$port" "$pid")"$'\n'
    done
done

table=$(
echo "| server | small GET req/s | CPU us/req | failed requests (sum) |"
echo "|---|---|---|---|"
for name in tarvex-api nginx; do
    rps=$(printf '%s' "${res[$name]}" | awk '{print $1}' | median)
    cpu=$(printf '%s' "${res[$name]}" | awk '{print $2}' | median)
    failed=$(printf '%s' "${res[$name]}" | awk '{s += $3} END {print s}')
    echo "| $name | $rps | $cpu | $failed |"
done
)
note="(medians of $rounds interleaved rounds of ${seconds}s; h2load -c 8 -m 16 -t 1 over TLS, ALPN h2)"
echo "$table"
echo "$note"
if [ -n "$results" ]; then
    {
        echo
        echo "## HTTP/2 over TLS: gateway against nginx (h2_peers.sh)"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, $(uname -m); one worker each on CPU 0."
        echo
        echo "$table"
        echo
        echo "$note"
    } >> "$results"
fi
