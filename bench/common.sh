# Shared by the peer benchmark scripts: a scratch folder and the processes started in it,
# removed on exit; free loopback ports; the nginx settings every peer config repeats; medians.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/logs"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx main-context lines (PIDFILE is replaced per instance) and temp paths inside $work.
common="pid PIDFILE; error_log $work/logs/error.log crit; daemon off;
events { worker_connections 8192; }"
temp="client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;"

# Median of the numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
