#!/usr/bin/env bash
# The gateway against nginx (reverse proxy, HTTP/1.1 upstream keep-alive), HAProxy (mode http,
# http-reuse always) and the floor (floor-relay: one upstream connection per client, bytes
# copied and nothing else), all in front of the same nginx upstream. Each proxy: one worker,
# pinned to CPU 0. Upstream and load generators: CPU 1. Interleaved rounds; medians reported.
# CPU per request is the proxy process's user+system time over the requests it served; "/ floor"
# divides it by the floor's, so it reads as "times the work a proxy cannot avoid".
#
#   bench/peers.sh [GATEWAY_BINARY]    (floor-relay and rate-client are taken from its folder)
#
# BASELINE=OTHER_GATEWAY_BINARY runs a second build of the gateway ("baseline") in the same
# interleaved rounds, for a before/after comparison within one run.
#
# ROUNDS (3), SECONDS_PER_RUN (5), IDLE_CONNECTIONS (5000), RATE (5000 requests/s); FLOOR_RELAY
# and RATE_CLIENT name the tools elsewhere.
set -euo pipefail
bin=$(realpath "${1:-build-bench/tarvex-api}")
floor_bin=$(realpath "${FLOOR_RELAY:-$(dirname "$bin")/floor-relay}")
rate_bin=$(realpath "${RATE_CLIENT:-$(dirname "$bin")/rate-client}")
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
idle_n=${IDLE_CONNECTIONS:-5000}
rate=${RATE:-5000}
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
# The upstream nginx takes the floor's idle connections one for one.
nginx_connections=$((idle_n * 2 + 1024))
source "$here/common.sh"

for tool in "$bin" "$floor_bin" "$rate_bin"; do
    [ -x "$tool" ] || { echo "peers.sh: $tool is missing (make bench builds it)" >&2; exit 1; }
done
# Descriptors: the floor holds two per idle client, and every process here inherits this limit
# (nginx and HAProxy size their connection tables from it; the gateway takes it as it is).
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_n * 2 + 1024)) ]; then
    echo "peers.sh: descriptor limit $(ulimit -n) is too low for $idle_n idle connections" >&2
    exit 1
fi

openssl req -x509 -nodes -days 1 -subj /CN=localhost -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null
cat "$work/crt.pem" "$work/key.pem" > "$work/haproxy.pem"
/usr/bin/python3 -c "import sys; sys.stdout.write('abcdefghijklmnopqrstuvwxyz012345' * 3200)" > "$work/big"

up_port=$(free_port)
# The proxies of the HTTP/1.1 scenarios, and the servers of the TLS ones.
proxies=(floor tarvex-api nginx haproxy)
tls_servers=(tarvex-api nginx haproxy)
if [ -n "${BASELINE:-}" ]; then
    baseline_bin=$(realpath "$BASELINE")
    proxies=(floor tarvex-api baseline nginx haproxy)
    tls_servers=(tarvex-api baseline nginx haproxy)
fi
declare -A port tls pid
for name in "${proxies[@]}"; do port[$name]=$(free_port); done
for name in "${tls_servers[@]}"; do tls[$name]=$(free_port); done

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
  server { listen 127.0.0.1:${port[nginx]}; client_max_body_size 256k;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } }
  server { listen 127.0.0.1:${tls[nginx]} ssl http2;
    ssl_certificate $work/crt.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; http2_max_concurrent_streams 128;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF
cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn $((idle_n + 1024))
defaults
  mode http
  maxconn $((idle_n + 1024))
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
  http-reuse always
frontend f
  bind 127.0.0.1:${port[haproxy]}
  bind 127.0.0.1:${tls[haproxy]} ssl crt $work/haproxy.pem alpn h2,http/1.1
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
REST_URL=http://127.0.0.1:$up_port PORT=${port[tarvex-api]} TLS_PORT=${tls[tarvex-api]} \
    TLS_CRT=$work/crt.pem TLS_KEY=$work/key.pem taskset -c 0 "$bin" 2>/dev/null &
pid[tarvex-api]=$!; pids+=($!)
if [ -n "${BASELINE:-}" ]; then
    REST_URL=http://127.0.0.1:$up_port PORT=${port[baseline]} TLS_PORT=${tls[baseline]} \
        TLS_CRT=$work/crt.pem TLS_KEY=$work/key.pem taskset -c 0 "$baseline_bin" 2>/dev/null &
    pid[baseline]=$!; pids+=($!)
fi
taskset -c 0 nginx -c "$work/proxy.conf" -p "$work" 2>/dev/null & pids+=($!)
taskset -c 0 haproxy -f "$work/haproxy.cfg" -q & pid[haproxy]=$!; pids+=($!)
taskset -c 0 "$floor_bin" "${port[floor]}" 127.0.0.1 "$up_port" & pid[floor]=$!; pids+=($!)

# Every listener answers before the first run (a connection that is opened and closed at once).
for p in "$up_port" "${port[@]}" "${tls[@]}"; do
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue 2; sleep 0.1; done
    echo "peers.sh: nothing listens on port $p" >&2; exit 1
done
pid[nginx]=$(pgrep -P "$(cat "$work/proxy.pid")" | head -1)

hz=$(getconf CLK_TCK)

# One wrk run: prints "requests/s MB/s cpu-us-per-request p99-ms errors".
run_wrk() {
    local name=$1 path=$2 script=${3:-} t0 t1 out
    t0=$(cpu_ticks "${pid[$name]}")
    out=$(taskset -c 1 wrk -t1 -c64 -d"${seconds}s" --latency ${script:+-s "$script"} \
        "http://127.0.0.1:${port[$name]}$path")
    t1=$(cpu_ticks "${pid[$name]}")
    echo "$out" | awk -v ticks=$((t1 - t0)) -v hz="$hz" '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /KB$/) return v / 1024; if (v ~ /MB$/) return v + 0; return v / 1048576 }
        / requests in / {reqs = $1}
        /^Requests\/sec/ {rps = $2}
        /^Transfer\/sec/ {rate = mb($2)}
        /^ +99%/ {p99 = ms($2)}
        /Non-2xx or 3xx responses/ {errors += $NF}
        /Socket errors/ {gsub(/,/, ""); errors += $4 + $6 + $8 + $10}
        END {printf "%s %.1f %.1f %.2f %d\n", rps, rate, (reqs > 0 ? ticks * 1e6 / hz / reqs : 0), p99, errors}'
}

# One fixed-rate run (small GET, 16 connections): prints "achieved-requests/s cpu-us-per-request
# p50-ms p99-ms errors".
run_rate() {
    local name=$1 t0 t1 out
    t0=$(cpu_ticks "${pid[$name]}")
    out=$(taskset -c 1 "$rate_bin" 127.0.0.1 "${port[$name]}" /v1/small "$rate" 16 "$seconds")
    t1=$(cpu_ticks "${pid[$name]}")
    echo "$out" | tr ' ' '\n' | awk -F= -v ticks=$((t1 - t0)) -v hz="$hz" '
        {v[$1] = $2}
        END {printf "%s %.1f %s %s %d\n", v["rate"], (v["ok"] > 0 ? ticks * 1e6 / hz / v["ok"] : 0),
             v["p50_ms"], v["p99_ms"], v["errors"]}'
}

# One h2load run over TLS: prints "requests/s cpu-us-per-request failed".
run_h2() {
    local name=$1 t0 t1 out
    t0=$(cpu_ticks "${pid[$name]}")
    out=$(taskset -c 1 h2load -c 8 -m 16 -t 1 -D "$seconds" "https://127.0.0.1:${tls[$name]}/v1/small" 2>&1)
    t1=$(cpu_ticks "${pid[$name]}")
    echo "$out" | awk -v ticks=$((t1 - t0)) -v hz="$hz" '
        /^finished in/ {rps = $4}
        /^requests:/ {done = $8; failed = $10}
        END {printf "%s %.1f %d\n", rps, (done > 0 ? ticks * 1e6 / hz / done : 0), failed}'
}

declare -A res
for round in $(seq "$rounds"); do
    for name in "${proxies[@]}"; do
        res[$name,small]+="$(run_wrk "$name" /v1/small)"$'\n'
        res[$name,post]+="$(run_wrk "$name" /v1/post "$work/post.lua")"$'\n'
        res[$name,big]+="$(run_wrk "$name" /v1/big)"$'\n'
        res[$name,rate]+="$(run_rate "$name")"$'\n'
    done
    for name in "${tls_servers[@]}"; do
        res[$name,h2]+="$(run_h2 "$name")"$'\n'
    done
done

# med NAME SCENARIO FIELD: the median of one field over the rounds; sum: its total.
med() { printf '%s' "${res[$1,$2]}" | awk -v f="$3" '{print $f}' | median; }
sum() { printf '%s' "${res[$1,$2]}" | awk -v f="$3" '{s += $f} END {print s + 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

note="medians of $rounds interleaved rounds of ${seconds}s; errors summed over the rounds"
load_table() {  # SCENARIO TITLE [mb]: the wrk scenarios
    local key=$1 title=$2 mb=${3:-} floor_cpu name
    floor_cpu=$(med floor "$key" 3)
    echo
    echo "$title ($note)"
    echo
    echo "| proxy | req/s |${mb:+ MB/s |} CPU us/req | / floor | p99 ms | errors |"
    echo "|---|---|${mb:+---|}---|---|---|---|"
    for name in "${proxies[@]}"; do
        echo "| $name | $(med "$name" "$key" 1) |${mb:+ $(med "$name" "$key" 2) |} $(med "$name" "$key" 3) |" \
            "$(ratio "$(med "$name" "$key" 3)" "$floor_cpu") | $(med "$name" "$key" 4) | $(sum "$name" "$key" 5) |"
    done
}

load_table small "Small GET, wrk -t1 -c64 --latency"
load_table post "POST 1 KiB, wrk -t1 -c64 --latency"
load_table big "GET of a 100 KiB body, wrk -t1 -c64 --latency" mb

echo
echo "Fixed rate: $rate requests/s of small GET over 16 connections, rate-client; latency counts from when each request was due ($note)"
echo
echo "| proxy | achieved req/s | CPU us/req | / floor | p50 ms | p99 ms | errors |"
echo "|---|---|---|---|---|---|---|"
floor_cpu=$(med floor rate 2)
for name in "${proxies[@]}"; do
    echo "| $name | $(med "$name" rate 1) | $(med "$name" rate 2) | $(ratio "$(med "$name" rate 2)" "$floor_cpu") |" \
        "$(med "$name" rate 3) | $(med "$name" rate 4) | $(sum "$name" rate 5) |"
done

echo
echo "HTTP/2 over TLS, h2load -c 8 -m 16 -t 1, ALPN h2, small GET ($note)"
echo
echo "| server | req/s | CPU us/req | / HAProxy | failed |"
echo "|---|---|---|---|---|"
hp_cpu=$(med haproxy h2 2)
for name in "${tls_servers[@]}"; do
    echo "| $name | $(med "$name" h2 1) | $(med "$name" h2 2) | $(ratio "$(med "$name" h2 2)" "$hp_cpu") | $(sum "$name" h2 3) |"
done
echo "| floor | n/a (no TLS) | | | |"

# Idle connections last of the load, so every heap is warm and the figure is what one more idle
# client costs. "open" must equal the count: the gateway closes an idle HTTP/1.1 connection after
# 5 s, so the figure is only good if all of them were opened and measured within that time.
echo
echo "Idle keep-alive connections: RSS growth per connection over $idle_n, one small GET each then idle"
echo
echo "| server | listener | RSS bytes per idle connection | / floor | open at measurement |"
echo "|---|---|---|---|---|"
idle() { taskset -c 1 "$py" "$here/idle_peers.py" "$1" "$2" "$idle_n" "$3"; }
idle() {  # PORT PID MODE: prints "bytes-per-connection connections-open"
    taskset -c 1 "$py" "$here/idle_peers.py" "$1" "$2" "$idle_n" "$3" || echo "failed 0"
}
read -r floor_idle floor_open _ <<<"$(idle "${port[floor]}" "${pid[floor]}" plain)"
echo "| floor | plain | $floor_idle | 1.00 | $floor_open / $idle_n |"
for name in "${tls_servers[@]}"; do
    read -r bytes open _ <<<"$(idle "${port[$name]}" "${pid[$name]}" plain)"
    echo "| $name | plain | $bytes | $(ratio "$bytes" "$floor_idle") | $open / $idle_n |"
done
for name in "${tls_servers[@]}"; do
    read -r bytes open _ <<<"$(idle "${tls[$name]}" "${pid[$name]}" h2)"
    echo "| $name | TLS, h2 | $bytes | $(ratio "$bytes" "$floor_idle") | $open / $idle_n |"
done

# Small exchanges again with each proxy held to half a core, so that the proxy rather than
# wrk or the upstream sets the pace: req/s over the floor's reads as the share of the floor's
# throughput a proxy keeps.
capped_all() {
    local name
    for name in "${proxies[@]}"; do cap_cpu "${pid[$name]}" 50 || return 1; done
}
if capped_all; then
    for round in $(seq "$rounds"); do
        for name in "${proxies[@]}"; do
            res[$name,capped_small]+="$(run_wrk "$name" /v1/small)"$'\n'
            res[$name,capped_post]+="$(run_wrk "$name" /v1/post "$work/post.lua")"$'\n'
        done
    done
    echo
    echo "Capped at 50% of a core, wrk -t1 -c64 ($note)"
    echo
    echo "| proxy | small GET req/s | req/s / floor | POST 1 KiB req/s | req/s / floor | errors |"
    echo "|---|---|---|---|---|---|"
    for name in "${proxies[@]}"; do
        s=$(med "$name" capped_small 1); p=$(med "$name" capped_post 1)
        echo "| $name | $s | $(ratio "$s" "$(med floor capped_small 1)") | $p |" \
            "$(ratio "$p" "$(med floor capped_post 1)") | $(($(sum "$name" capped_small 5) + $(sum "$name" capped_post 5))) |"
    done
else
    echo
    echo "(no writable cgroup CPU controller: capped rounds skipped)"
fi
