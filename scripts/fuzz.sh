#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on a scratch copy of its corpus;
# new interesting inputs are merged back into fuzz/corpus/<target>.
set -euo pipefail
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/*_fuzz; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    corpus="$root/fuzz/corpus/$name"
    work=$(mktemp -d)
    mkdir -p "$corpus" "$root/fuzz/artifacts"
    dict=()
    [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
    echo "== $name for ${seconds}s"
    if ! "$bin" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$root/fuzz/artifacts/$name-" "$work" "$corpus"; then
        status=1
    fi
    "$bin" -merge=1 "$corpus" "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
done
exit $status
