#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need.
# Only packages that are missing are installed, so a prepared machine costs one dpkg query.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config libboost1.81-dev libnghttp2-dev libssl-dev
    zlib1g-dev libbrotli-dev libzstd-dev libgtest-dev libgmock-dev libbenchmark-dev curl openssl
    nghttp2-client nghttp2-server python3-pytest python3-h2 python3-httpx python3-trustme
    python3-brotli python3-zstandard clang-14 libclang-rt-14-dev wrk nginx-light haproxy
    libjemalloc-dev libmimalloc-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
# The benchmark peers come with service units that start on install; the benchmarks start
# their own copies on free ports, so stop the packaged ones where a service manager runs them.
for svc in nginx haproxy; do
    "${sudo[@]}" systemctl stop "$svc" >/dev/null 2>&1 || true
done
