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
pids+=($!)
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

measure() {
    taskset -c 1 wrk -t1 -c"$conns" -d"${seconds}s" "http://127.0.0.1:$1/nowhere" |
        awk '/Requests\/sec/ {print $2}'
}
gw=(); ng=()
for _ in $(seq "$rounds"); do
    gw+=("$(measure "$gw_port")")
    ng+=("$(measure "$ng_port")")
done
echo "404 path, $conns connections, ${rounds}x${seconds}s, medians (requests/s):"
echo "  tarvex-api: $(printf "%s\n" "${gw[@]}" | median)   (rounds: ${gw[*]})"
echo "  nginx:      $(printf "%s\n" "${ng[@]}" | median)   (rounds: ${ng[*]})"
