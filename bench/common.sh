# Shared by the peer benchmark scripts: a scratch folder and the processes started in it,
# removed on exit; free loopback ports; the nginx settings every peer config repeats; medians.
work=$(mktemp -d)
pids=()
cgroups=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ ${#cgroups[@]} -gt 0 ]; then
        sleep 0.5 # a cgroup can be removed once its processes have exited
        for d in "${cgroups[@]}"; do rmdir "$d" 2>/dev/null || true; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/logs"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx main-context lines (PIDFILE is replaced per instance) and temp paths inside $work;
# a script that needs more connections per nginx worker sets nginx_connections first.
common="pid PIDFILE; error_log $work/logs/error.log crit; daemon off;
events { worker_connections ${nginx_connections:-8192}; }"
temp="client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;"

# Median of the numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Caps a process at $2 percent of one core, in a cgroup of its own (v2, or v1's cpu
# controller). When wrk's core is the limit, servers tie on requests per second however
# little CPU they need; capped, the server is the limit and its requests per second show its
# cost. Fails (status 1) where no writable cgroup CPU controller exists.
cap_cpu() {
    local pid=$1 pct=$2 dir
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        dir=/sys/fs/cgroup/tarvex-bench-$$-$pid
        echo +cpu > /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
        mkdir "$dir" 2>/dev/null || return 1
        cgroups+=("$dir")
        echo "$((pct * 1000)) 100000" > "$dir/cpu.max" 2>/dev/null || return 1
    elif [ -w /sys/fs/cgroup/cpu ]; then
        dir=/sys/fs/cgroup/cpu/tarvex-bench-$$-$pid
        mkdir "$dir" 2>/dev/null || return 1
        cgroups+=("$dir")
        echo 100000 > "$dir/cpu.cfs_period_us" 2>/dev/null || return 1
        echo "$((pct * 1000))" > "$dir/cpu.cfs_quota_us" 2>/dev/null || return 1
    else
        return 1
    fi
    echo "$pid" > "$dir/cgroup.procs" 2>/dev/null
}

# Waits until something listens on 127.0.0.1:$1 (up to $2 tenths of a second, 300 by default);
# status 1 if nothing does.
wait_listen() {
    for _ in $(seq "${2:-300}"); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The nginx upstream of the count benchmarks, started on CPU ${UPSTREAM_CPU:-1} at port $up_port
# (set here): /v1/small (20 bytes), /v1/post (answers a POST), /v1/big (100 KiB).
start_upstream() {
    up_port=$(free_port)
    /usr/bin/python3 -c "import sys; sys.stdout.write('abcdefghijklmnopqrstuvwxyz012345' * 3200)" > "$work/big"
    cat > "$work/upstream.conf" <<CONF
worker_processes 1; ${common//PIDFILE/$work/up.pid}
http { access_log off; keepalive_requests 1000000; $temp
  server { listen 127.0.0.1:$up_port; location /v1/small { return 200 "hello from upstream\n"; }
    location /v1/post { return 200 "posted\n"; }
    location /v1/big { alias $work/big; default_type application/octet-stream; } } }
CONF
    taskset -c "${UPSTREAM_CPU:-1}" nginx -c "$work/upstream.conf" -p "$work" >/dev/null 2>&1 & pids+=($!)
    wait_listen "$up_port"
}

# $work/client.py PORT CONNS TOTAL: TOTAL requests over CONNS keep-alive connections in lock
# step (each connection sends one, then all responses are read), so that every server sees the
# same pace. REQUEST picks the request: get (small GET, the default), post (1 KiB POST), big
# (GET of the 100 KiB body). Every response must be a 200.
cat > "$work/client.py" <<'PY'
import os, socket, sys
port, conns, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
kind = os.environ.get("REQUEST", "get")
if kind == "post":
    req = (b"POST /v1/post HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
           b"Content-Length: 1024\r\n\r\n" + b"x" * 1024)
elif kind == "big":
    req = b"GET /v1/big HTTP/1.1\r\nHost: x\r\n\r\n"
else:
    req = b"GET /v1/small HTTP/1.1\r\nHost: x\r\n\r\n"
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
bufs = [b""] * conns
def one(i):
    s = socks[i]
    while True:
        head_end = bufs[i].find(b"\r\n\r\n")
        if head_end >= 0:
            head = bufs[i][:head_end].lower()
            if b"content-length:" in head:
                end = head_end + 4 + int(head.split(b"content-length:")[1].split(b"\r\n")[0])
            else:  # chunked: the body ends with the first last-chunk
                last = bufs[i].find(b"\r\n0\r\n\r\n", head_end)
                end = last + 7 if last >= 0 else len(bufs[i]) + 1
            if len(bufs[i]) >= end:
                assert head.startswith(b"http/1.1 200"), head
                bufs[i] = bufs[i][end:]
                return
        chunk = s.recv(65536)
        assert chunk, "closed"
        bufs[i] += chunk
done = 0
while done < total:
    n = min(conns, total - done)
    for i in range(n): socks[i].sendall(req)
    for i in range(n): one(i)
    done += n
PY
