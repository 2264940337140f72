#!/usr/bin/env bash
# Heap allocations and instructions per small proxied GET, for comparing builds on a busy
# machine: both are counts, not times, so other load does not move them. The gateway (one
# worker) forwards to an nginx upstream; a client keeps CONNS connections busy in lock step.
# Each figure is the difference between a run of N1 and one of N2 requests, divided by
# N2 - N1, so start-up and shut-down cancel out. Allocations are counted by a preloaded shim
# in front of whatever heap the binary links (malloc, calloc, realloc, aligned_alloc,
# posix_memalign, memalign, and operator new, which a linked-in heap serves itself); instructions
# by callgrind (skipped with CALLGRIND=0).
# Usage: bench/alloc_per_request.sh BINARY   (REQUEST=post: the 1 KiB POST instead of the small GET;
# METRICS=1: with the metrics listener on, METRICS_PORT set, to see what counting costs)
# CG_KEEP=PREFIX keeps the two callgrind profiles as PREFIX.1 and PREFIX.2; VALGRIND_ARGS adds
# options to callgrind (say --dump-instr=no).
set -euo pipefail
bin=$(realpath "$1")
conns=${CONNS:-16}
source "$(dirname "$0")/common.sh"

cat > "$work/count.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
static atomic_ulong calls;
/* Set while an operator new counted here runs, so that the malloc it makes (the C library's
   heap) is not counted twice; a heap with its own operator new makes none. */
static __thread int in_new;
static void* (*next_malloc)(size_t); static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t); static void* (*next_aligned)(size_t, size_t);
static int (*next_posix)(void**, size_t, size_t); static void* (*next_memalign)(size_t, size_t);
static char early[1 << 16]; static size_t early_used; /* dlsym's own calloc, before it is set */
static void init(void) {
    next_malloc = dlsym(RTLD_NEXT, "malloc"); next_calloc = dlsym(RTLD_NEXT, "calloc");
    next_realloc = dlsym(RTLD_NEXT, "realloc"); next_aligned = dlsym(RTLD_NEXT, "aligned_alloc");
    next_posix = dlsym(RTLD_NEXT, "posix_memalign"); next_memalign = dlsym(RTLD_NEXT, "memalign");
}
static void count(void) { if (!in_new) calls++; }
void* malloc(size_t n) { if (!next_malloc) init(); count(); return next_malloc(n); }
void* calloc(size_t a, size_t b) {
    if (!next_calloc) { void* p = early + early_used; early_used += (a * b + 15) & ~(size_t)15; return p; }
    count(); return next_calloc(a, b);
}
void* realloc(void* p, size_t n) { if (!next_realloc) init(); count(); return next_realloc(p, n); }
void* aligned_alloc(size_t a, size_t n) { if (!next_aligned) init(); count(); return next_aligned(a, n); }
int posix_memalign(void** p, size_t a, size_t n) { if (!next_posix) init(); count(); return next_posix(p, a, n); }
void* memalign(size_t a, size_t n) { if (!next_memalign) init(); count(); return next_memalign(a, n); }
void free(void* p) {
    static void (*next_free)(void*);
    if ((char*)p >= early && (char*)p < early + sizeof early) return;
    if (!next_free) next_free = dlsym(RTLD_NEXT, "free");
    next_free(p);
}
/* operator new in all its forms: a heap linked in (jemalloc, mimalloc) brings its own, which
   does not go through malloc. */
#define NEW(sym, params, args)                                                              \
    void* sym params {                                                                      \
        static void* (*next) params;                                                        \
        if (!next) next = dlsym(RTLD_NEXT, #sym);                                           \
        calls++; in_new++; void* p = next args; in_new--; return p;                         \
    }
NEW(_Znwm, (size_t n), (n))
NEW(_Znam, (size_t n), (n))
NEW(_ZnwmRKSt9nothrow_t, (size_t n, const void* t), (n, t))
NEW(_ZnamRKSt9nothrow_t, (size_t n, const void* t), (n, t))
NEW(_ZnwmSt11align_val_t, (size_t n, size_t a), (n, a))
NEW(_ZnamSt11align_val_t, (size_t n, size_t a), (n, a))
NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t n, size_t a, const void* t), (n, a, t))
NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t n, size_t a, const void* t), (n, a, t))
static void report(void) {
    const char* path = getenv("ALLOC_COUNT_FILE");
    FILE* f = path ? fopen(path, "w") : NULL;
    if (f) { fprintf(f, "%lu\n", (unsigned long)calls); fclose(f); }
}
__attribute__((destructor)) static void at_exit(void) { report(); }
/* The gateway ends with _Exit, which runs no destructors. */
void _Exit(int status) { report(); syscall(SYS_exit_group, status); __builtin_unreachable(); }
C
cc -O2 -shared -fPIC -o "$work/count.so" "$work/count.c" -ldl

UPSTREAM_CPU=${UPSTREAM_CPU:-0-1} start_upstream # the lock-step client: $work/client.py (common.sh)

# One gateway run of $2 requests under the wrapper command in $1 (a word list); waits for its exit.
# With $3, the gateway alone (not the clients) runs under the counting shim, which writes its
# count there.
run_once() {
    local wrapper=$1 total=$2 count=${3:-} port metrics=
    port=$(free_port)
    [ "${METRICS:-0}" != 0 ] && metrics=METRICS_PORT=$(free_port)
    env REST_URL=http://127.0.0.1:$up_port PORT=$port $metrics ${count:+LD_PRELOAD=$work/count.so ALLOC_COUNT_FILE=$count} \
        taskset -c 0 $wrapper "$bin" 2>/dev/null >/dev/null & local gw=$!
    pids+=("$gw")
    wait_listen "$port"
    /usr/bin/python3 "$work/client.py" "$port" "$conns" 200 # warm-up, the same in every run
    /usr/bin/python3 "$work/client.py" "$port" "$conns" "$total"
    kill -TERM "$gw"; wait "$gw" || true
}

n1=${N1:-2000}; n2=${N2:-6000}
run_once "" "$n1" "$work/a1"
run_once "" "$n2" "$work/a2"
echo "heap allocations per request: $(awk -v a="$(cat "$work/a1")" -v b="$(cat "$work/a2")" -v d=$((n2 - n1)) 'BEGIN {printf "%.2f", (b - a) / d}')"

if [ "${CALLGRIND:-1}" != 0 ]; then
    c1=${C1:-400}; c2=${C2:-1200}
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg1 -q" "$c1"
    run_once "valgrind --tool=callgrind ${VALGRIND_ARGS:-} --callgrind-out-file=$work/cg2 -q" "$c2"
    i1=$(awk '/^totals:/ {print $2}' "$work/cg1"); i2=$(awk '/^totals:/ {print $2}' "$work/cg2")
    echo "instructions per request: $(( (i2 - i1) / (c2 - c1) ))"
    if [ -n "${CG_KEEP:-}" ]; then # keep both profiles, to compare functions (callgrind_annotate)
        cp "$work/cg1" "$CG_KEEP.1"; cp "$work/cg2" "$CG_KEEP.2"
    fi
fi
