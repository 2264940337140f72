#!/usr/bin/env bash
# Per request counts that other load on the machine does not move: instructions (callgrind) and
# system calls (strace -f -c), for the gateway, the floor relay, nginx and HAProxy, each alone
# on one thread in front of the same nginx upstream. Each figure is the difference between a run
# of N1 and one of N2 requests, divided by N2 - N1, so that start-up, connection set-up and
# shut-down cancel out. Under callgrind a subject starts uninstrumented, is switched on once it
# listens and is idle (callgrind_control -i on) and off again before it is stopped, so that its
# start-up and shut-down, which vary by millions of instructions for some of them, do not even
# enter the difference.
#
#   bench/counts.sh [GATEWAY_BINARY]    (floor-relay is taken from its folder)
#
# Scenarios, HTTP/1.1 over CONNS (16) keep-alive connections in lock step (common.sh's client):
# S1 small GET, S2 POST 1 KiB, S3 GET of 100 KiB; and S4, a small GET over HTTP/2 on TLS,
# h2load -c 8 -m 16 (gateway, nginx, HAProxy). N1/N2 (300/900) for HTTP/1.1, H2_N1/H2_N2
# (1000/3000) for HTTP/2; SUBJECTS and SCENARIOS pick a subset (say SUBJECTS="gateway nginx"
# SCENARIOS="S1 S4"). Prints a markdown table.
set -euo pipefail
bin=$(realpath "${1:-build-bench/tarvex-api}")
floor_bin=$(realpath "${FLOOR_RELAY:-$(dirname "$bin")/floor-relay}")
conns=${CONNS:-16}
n1=${N1:-300}; n2=${N2:-900}
h2_n1=${H2_N1:-1000}; h2_n2=${H2_N2:-3000}
subjects=(${SUBJECTS:-gateway floor nginx haproxy})
scenarios=(${SCENARIOS:-S1 S2 S3 S4})
source "$(dirname "$0")/common.sh"

for tool in "$bin" "$floor_bin"; do
    [ -x "$tool" ] || { echo "counts.sh: $tool is missing (make bench builds it)" >&2; exit 1; }
done

openssl req -x509 -nodes -days 1 -subj /CN=localhost -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/key.pem" -out "$work/crt.pem" 2>/dev/null
cat "$work/crt.pem" "$work/key.pem" > "$work/haproxy.pem"
start_upstream

# One subject at a time: its plain listener on $port, its TLS one (h2, http/1.1) on $tls.
write_configs() {
    cat > "$work/nginx.conf" <<CONF
master_process off; worker_processes 1; ${common//PIDFILE/$work/proxy.pid}
http { access_log off; keepalive_requests 1000000; $temp
  upstream up { server 127.0.0.1:$up_port; keepalive 128; }
  server { listen 127.0.0.1:$port; client_max_body_size 256k;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } }
  server { listen 127.0.0.1:$tls ssl http2;
    ssl_certificate $work/crt.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; http2_max_concurrent_streams 128;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF
    cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 1024
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
  http-reuse always
frontend f
  bind 127.0.0.1:$port
  bind 127.0.0.1:$tls ssl crt $work/haproxy.pem alpn h2,http/1.1
  default_backend b
backend b
  server s 127.0.0.1:$up_port
CONF
}

# Starts subject $1 under the wrapper command in $2 (a word list) on CPU 0; sets `wrapped` to
# the pid started and waits until the subject listens.
start_subject() {
    local name=$1 wrapper=$2
    port=$(free_port); tls=$(free_port)
    write_configs
    case $name in
        gateway)
            env REST_URL=http://127.0.0.1:$up_port PORT=$port TLS_PORT=$tls TLS_CRT=$work/crt.pem \
                TLS_KEY=$work/key.pem taskset -c 0 $wrapper "$bin" >/dev/null 2>&1 & ;;
        floor) taskset -c 0 $wrapper "$floor_bin" "$port" 127.0.0.1 "$up_port" >/dev/null 2>&1 & ;;
        nginx) taskset -c 0 $wrapper nginx -c "$work/nginx.conf" -p "$work" >/dev/null 2>&1 & ;;
        haproxy) taskset -c 0 $wrapper haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 & ;;
    esac
    wrapped=$!; pids+=("$wrapped")
    wait_listen "$port" 600 || { echo "counts.sh: $name does not listen" >&2; return 1; }
    [ "$name" = floor ] || wait_listen "$tls" 600
}

# Sends $2 requests of scenario $1 to the subject started last.
load() {
    local scenario=$1 total=$2 out
    case $scenario in
        S1) REQUEST=get taskset -c 1 /usr/bin/python3 "$work/client.py" "$port" "$conns" "$total" ;;
        S2) REQUEST=post taskset -c 1 /usr/bin/python3 "$work/client.py" "$port" "$conns" "$total" ;;
        S3) REQUEST=big taskset -c 1 /usr/bin/python3 "$work/client.py" "$port" "$conns" "$total" ;;
        S4)
            out=$(taskset -c 1 h2load -c 8 -m 16 -t 1 -n "$total" "https://127.0.0.1:$tls/v1/small" 2>&1)
            grep -q "requests: $total total, $total started, $total done, $total succeeded" <<<"$out" ||
                { echo "counts.sh: h2load run of $total failed" >&2; return 1; } ;;
    esac
}

# Ends the subject (not a tracer in front of it) and waits for the wrapper.
stop_subject() {
    local target
    target=$(pgrep -P "$wrapped" | head -1 || true)
    kill -TERM "${target:-$wrapped}"
    wait "$wrapped" || true
}

# Instructions of one run: subject $1, scenario $2, $3 requests.
instructions() {
    local out=$work/cg.$1.$2.$3
    start_subject "$1" "valgrind --tool=callgrind --instr-atstart=no -q --callgrind-out-file=$out"
    sleep 1 # idle: whatever the subject still sets up after it listens is done
    callgrind_control -i on "$wrapped" >/dev/null 2>&1
    load "$2" "$3"
    # Off before the end: shutting down (freeing TLS contexts, say) is no part of a request
    # and varies from run to run.
    callgrind_control -i off "$wrapped" >/dev/null 2>&1
    stop_subject
    awk '/^totals:/ {print $2}' "$out"
    [ -z "${CG_KEEP:-}" ] || cp "$out" "$CG_KEEP.$1.$2.$3"
    [ -z "${VERBOSE:-}" ] || echo "counts.sh: $1 $2 $3 requests: $(awk '/^totals:/ {print $2}' "$out") instructions" >&2
}

# System calls of one run, every thread and child process of the subject counted.
syscalls() {
    local out=$work/st.$1.$2.$3
    start_subject "$1" "strace -f -c -o $out"
    load "$2" "$3"
    stop_subject
    awk '$NF == "total" {print $4}' "$out"
}

per() { awk -v a="$1" -v b="$2" -v d="$3" -v f="${PER_FORMAT:-%.2f}" 'BEGIN {printf f, (b - a) / d}'; }

declare -A instr calls
for scenario in "${scenarios[@]}"; do
    a=$n1; b=$n2
    [ "$scenario" = S4 ] && { a=$h2_n1; b=$h2_n2; }
    for name in "${subjects[@]}"; do
        [ "$scenario" = S4 ] && [ "$name" = floor ] && continue
        instr[$scenario.$name]=$(PER_FORMAT=%.0f per "$(instructions "$name" "$scenario" "$a")" \
            "$(instructions "$name" "$scenario" "$b")" $((b - a)))
        calls[$scenario.$name]=$(per "$(syscalls "$name" "$scenario" "$a")" \
            "$(syscalls "$name" "$scenario" "$b")" $((b - a)))
    done
done

declare -A title=([S1]="S1 small GET" [S2]="S2 POST 1 KiB" [S3]="S3 GET 100 KiB"
    [S4]="S4 HTTP/2 over TLS, small GET")
declare -A label=([gateway]=gateway [floor]="floor relay" [nginx]=nginx [haproxy]=HAProxy)
# One table row: scenario $1, measure $2 (instr or calls), its label $3.
row() {
    local -n m=$2
    local line="| ${title[$1]} | $3 |" best=
    for name in "${subjects[@]}"; do
        line+=" ${m[$1.$name]:-–} |"
        if [ "$name" = nginx ] || [ "$name" = haproxy ]; then
            [ -n "${m[$1.$name]:-}" ] || continue
            if [ -z "$best" ] || awk -v x="${m[$1.$name]}" -v y="$best" 'BEGIN {exit !(x < y)}'; then
                best=${m[$1.$name]}
            fi
        fi
    done
    if [ -n "$best" ] && [ -n "${m[$1.gateway]:-}" ]; then
        line+=" $(awk -v g="${m[$1.gateway]}" -v p="$best" 'BEGIN {printf "%.2f", g / p}') |"
    else
        line+=" – |"
    fi
    echo "$line"
}

header="| scenario | per request |"; rule="|---|---|"
for name in "${subjects[@]}"; do header+=" ${label[$name]} |"; rule+="---|"; done
echo "$header gateway / best peer |"
echo "$rule---|"
for scenario in "${scenarios[@]}"; do
    row "$scenario" instr instructions
    row "$scenario" calls "system calls"
done
echo
echo "(N1=$n1, N2=$n2 HTTP/1.1 requests over $conns connections in lock step; HTTP/2: $h2_n1 / $h2_n2 requests, h2load -c 8 -m 16 -t 1; best peer: the lower of nginx and HAProxy)"
