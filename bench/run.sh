#!/usr/bin/env bash
# `make bench`: the Google Benchmark programs, then the peer comparisons on loopback.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2
done
"$here/http1_404.sh" "$build/tarvex-api"
IDLE_CONNECTIONS=5000 /usr/bin/python3 "$here/idle_memory.py" "$build/tarvex-api" plain https h2
# The peer comparison's own tools first: its figures mean nothing if they miscount.
/usr/bin/python3 "$here/floor_relay_check.py" "$build/floor-relay"
/usr/bin/python3 "$here/rate_client_check.py" "$build/rate-client"
[ -x "$here/peers.sh" ] && "$here/peers.sh" "$build/tarvex-api"
[ -x "$here/h2_peers.sh" ] && "$here/h2_peers.sh" "$build/tarvex-api"
"$here/counts.sh" "$build/tarvex-api"
exit 0
