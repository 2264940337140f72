#!/usr/bin/env bash
# Requests per second on the 404 path: the gateway against nginx (`return 404`), one worker
# each, both pinned to CPU 0, wrk pinned to CPU 1, interleaved rounds in the same run.
set -euo pipefail
bin=$(realpath "${1:-build-bench/tarvex-api}")
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
conns=${CONNS:-64}
source "$(dirname "$0")/common.sh"

gw_port=$(free_port)
ng_port=$(free_port)

PORT=$gw_port taskset -c 0 "$bin" 2>/dev/null &
gw_pid=$!
pids+=($gw_pid)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log crit;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    keepalive_requests 1000000;
    client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
    uwsgi_temp_path $work; scgi_temp_path $work;
    server { listen 127.0.0.1:$ng_port; location / { return 404; } }
}
CONF
taskset -c 0 nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null &
pids+=($!)
sleep 1

ng_pid=$(pgrep -P "${pids[-1]}" | head -1)

# One wrk run: prints "requests/s cpu-us-per-request" of the serving process. When wrk's own
# core is the limit, requests per second tie and the CPU cost per request tells them apart.
measure() {
    local t0 t1 out
    t0=$(cpu_ticks "$2")
    out=$(taskset -c 1 wrk -t1 -c"$conns" -d"${seconds}s" "http://127.0.0.1:$1/nowhere")
    t1=$(cpu_ticks "$2")
    echo "$out" | awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
        /requests in/ {reqs=$1} /Requests\/sec/ {rps=$2}
        END {printf "%s %.2f\n", rps, ticks * 1e6 / hz / reqs}'
}
gw=(); ng=()
for _ in $(seq "$rounds"); do
    gw+=("$(measure "$gw_port" "$gw_pid")")
    ng+=("$(measure "$ng_port" "$ng_pid")")
done
col() { local i=$1; shift; printf "%s\n" "$@" | awk -v i="$i" '{print $i}'; }
report() {
    printf "  %-11s %10s req/s %7s us CPU/req   (rounds: %s)\n" \
        tarvex-api "$(col 1 "${gw[@]}" | median)" "$(col 2 "${gw[@]}" | median)" "$(col 1 "${gw[@]}" | tr '\n' ' ')"
    printf "  %-11s %10s req/s %7s us CPU/req   (rounds: %s)\n" \
        nginx "$(col 1 "${ng[@]}" | median)" "$(col 2 "${ng[@]}" | median)" "$(col 1 "${ng[@]}" | tr '\n' ' ')"
}
echo "404 path, $conns connections, ${rounds}x${seconds}s, medians:"
report

# The same rounds again with each server held to half a core, so that the server rather than
# wrk sets the pace.
if cap_cpu "$gw_pid" 50 && cap_cpu "$ng_pid" 50; then
    gw=(); ng=()
    for _ in $(seq "$rounds"); do
        gw+=("$(measure "$gw_port" "$gw_pid")")
        ng+=("$(measure "$ng_port" "$ng_pid")")
    done
    echo "each server capped at 50% of a core:"
    report
else
    echo "(no writable cgroup CPU controller: capped rounds skipped)"
fi
