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
