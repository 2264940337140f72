#!/usr/bin/env bash
# Installs the Debian packages that one kind of work needs, and only those that are missing,
# so a prepared machine costs one dpkg query per package.
#
#   scripts/deps.sh [build|test|bench|fuzz|all]...    (no argument: build)
#
# build: compiling and running the gateway; test, bench and fuzz add their own tools to it.
# As root the packages are installed with apt-get; otherwise through sudo when there is one,
# and without it the script prints the one command to run as root and fails.
set -euo pipefail

BUILD=(build-essential cmake ninja-build pkg-config libboost1.81-dev libnghttp2-dev libssl-dev
       zlib1g-dev libbrotli-dev libzstd-dev)
# Unit, black-box and packaging tests: GoogleTest, the clients the black-box suite drives, the
# Python modules of its scripted upstreams, python3-pytest-xdist to run black-box files side by
# side, python3-yaml for the manifests, systemd for systemd-analyze, man-db (with groff) to
# render the man page, lintian to check the package, prometheus for promtool and a real server
# scraping the metrics listener, and ccache, through which every build compiles when it is
# there (a second run of the tests recompiles only what changed).
TEST=(libgtest-dev libgmock-dev curl openssl nghttp2-client nghttp2-server python3-pytest
      python3-pytest-xdist python3-h2 python3-httpx python3-trustme python3-brotli
      python3-zstandard python3-yaml systemd man-db groff-base lintian prometheus ccache)
# libjemalloc-dev, libmimalloc-dev: the optional heaps (TARVEX_ALLOCATOR) the benchmarks
# compare; valgrind for bench/alloc_per_request.sh.
BENCH=(libbenchmark-dev wrk nginx-light haproxy nghttp2-client openssl python3-h2 libjemalloc-dev
       libmimalloc-dev valgrind strace)
FUZZ=(clang-14 libclang-rt-14-dev)

wanted=("${BUILD[@]}")
for group in "${@:-build}"; do
    case "$group" in
    build) ;;
    test) wanted+=("${TEST[@]}") ;;
    bench) wanted+=("${BENCH[@]}") ;;
    fuzz) wanted+=("${FUZZ[@]}") ;;
    all) wanted+=("${TEST[@]}" "${BENCH[@]}" "${FUZZ[@]}") ;;
    *)
        echo "deps.sh: unknown group '$group' (build, test, bench, fuzz, all)" >&2
        exit 2
        ;;
    esac
done

missing=()
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "deps.sh: missing packages; run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    sudo=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
# The benchmark peers come with service units that start on install; the benchmarks start
# their own copies on free ports, so stop the packaged ones where a service manager runs them.
for svc in nginx haproxy; do
    case " ${missing[*]} " in
    *" nginx-light "* | *" haproxy "*) "${sudo[@]}" systemctl stop "$svc" >/dev/null 2>&1 || true ;;
    esac
done
