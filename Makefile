# tarvex-api: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
PORTABLE_BUILD ?= build-portable
FUZZ_TIME   ?= 60
PYTEST      := /usr/bin/python3 -m pytest
JOBS        ?= $(shell nproc)
# The black-box files run side by side (pytest-xdist, from deps-test): most of their time is
# spent waiting out the gateway's 5 s limits, not on the CPU, so several files at once on two
# cores take about the time of the longest one. --dist loadfile keeps each file in one process,
# its tests in their order and its module fixtures shared. The attack suite stays one file at
# a time: its files measure what a flood costs the gateway, and another file's flood would
# count in that.
PYTEST_JOBS ?= 4
PYTEST_PAR  := $(PYTEST) -n $(PYTEST_JOBS) --dist loadfile
# ctest runs each unit test in its own process; most of them wait on timers far more than they
# compute, so more of them than there are cores at once (six on two cores: a third of the
# time of two at once, the same CPU).
CTEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 3 )))

.PHONY: all deps deps-test deps-bench deps-fuzz build run test unit integration attack-fast attack asan asan-pool portable fuzz bench demo deb clean

all: build

# Each target installs only what it needs: building and running, then the tools of the tests,
# the benchmarks or the fuzzers on top.
deps:
	@scripts/deps.sh build

deps-test:
	@scripts/deps.sh test

deps-bench:
	@scripts/deps.sh bench

deps-fuzz:
	@scripts/deps.sh fuzz

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

# The gateway binary only (run, demo and deb need nothing else): the unit tests and corpus
# replays, configured in when GoogleTest is installed, are built by the targets that run them.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tarvex-api

run: build
	./$(BUILD)/tarvex-api

# The unit tests need GoogleTest, which `make build` does not install: configure them in, and
# build them and the corpus replays, everything ctest runs.
unit: deps-test build
	cmake -S . -B $(BUILD) -DTARVEX_UNIT_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(CTEST_JOBS)

integration: deps-test build
	TARVEX_BIN=$(CURDIR)/$(BUILD)/tarvex-api $(PYTEST_PAR) -q tests/integration

# The attack suite against the release build: fast form in `make test`, every attack at full
# size (figures appended to $(BUILD)/attack-report.jsonl) in `make attack`.
attack-fast: deps-test build
	TARVEX_BIN=$(CURDIR)/$(BUILD)/tarvex-api $(PYTEST) -q tests/attack

attack: deps-test build
	TARVEX_BIN=$(CURDIR)/$(BUILD)/tarvex-api ATTACK_FULL=1 \
	    ATTACK_REPORT=$(CURDIR)/$(BUILD)/attack-report.jsonl $(PYTEST) -q tests/attack

$(ASAN_BUILD)/build.ninja: | deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON \
	    -DTARVEX_UNIT_TESTS=ON

# The same unit and black-box suites against a build with AddressSanitizer and UBSan.
asan: deps-test $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(CTEST_JOBS)
	TARVEX_BIN=$(CURDIR)/$(ASAN_BUILD)/tarvex-api TARVEX_SANITIZED=1 $(PYTEST_PAR) -q tests/integration

# The sanitizer build above serves operator new from its own heap, so a block used after it
# went back to a per-thread free list goes unseen there. The same build keeps the lists when
# started with TARVEX_SANITIZE_FREE_LISTS=1, their kept blocks poisoned: the unit tests and the
# HTTP/1 and HTTP/2 black-box files again so; kept blocks still on the lists at exit are not
# leaks.
asan-pool: deps-test $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target tarvex-api unit_tests
	cd $(ASAN_BUILD) && TARVEX_SANITIZE_FREE_LISTS=1 ASAN_OPTIONS=detect_leaks=0 \
	    ctest --output-on-failure -j $(CTEST_JOBS) -E '_corpus$$'
	TARVEX_BIN=$(CURDIR)/$(ASAN_BUILD)/tarvex-api TARVEX_SANITIZED=1 TARVEX_SANITIZE_FREE_LISTS=1 \
	    ASAN_OPTIONS=detect_leaks=0 $(PYTEST_PAR) -q tests/integration/test_http1.py tests/integration/test_http2.py

$(PORTABLE_BUILD)/build.ninja: | deps-test
	cmake -S . -B $(PORTABLE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_ASIO_INTERNALS=OFF \
	    -DTARVEX_UNIT_TESTS=ON

# The unit and black-box suites against a build that uses Asio's public interface only, as
# every Boost release but the checked ones builds it, so that path cannot rot. Only the
# gateway and the unit tests: the corpus replays do not touch Asio. This build differs from the
# release build in one thing, how a read waits for bytes on a plain TCP socket
# (api/src/net/arrival_wait.hpp), so it runs the black-box files whose traffic goes through such
# reads, towards clients and upstreams alike: HTTP/1, HTTP/2, TLS, forwarding, large and early
# answered bodies, start-up and drain. Left out: test_cli.py (the command line, no traffic) and
# test_packaging.py (files, and a package made from the release build).
PORTABLE_FILES := $(addprefix tests/integration/,test_http1.py test_http2.py test_tls.py \
    test_forward.py test_large_bodies.py test_early_answers.py test_startup.py)
portable: deps-test $(PORTABLE_BUILD)/build.ninja
	cmake --build $(PORTABLE_BUILD) -j $(JOBS) --target tarvex-api unit_tests
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j $(CTEST_JOBS) -E '_corpus$$'
	TARVEX_BIN=$(CURDIR)/$(PORTABLE_BUILD)/tarvex-api $(PYTEST_PAR) -q $(PORTABLE_FILES)

# Everything CI runs: three builds (release, sanitizers, Asio's public interface), each
# compiling only what its stage runs, with the common headers precompiled (ccache makes a second
# run cheap), and the black-box files side by side. From a fresh clone on an idle two-core
# machine without ccache it takes about 19 minutes: the release stage 6 (build 2.5), the
# sanitizer stage 7 (build 4.5), the free-list stage on the same build 2.5, the portable stage
# 3.5. A loaded machine compiles several times slower: the builds are what grows.
test: unit integration attack-fast asan asan-pool portable

$(FUZZ_BUILD)/build.ninja: | deps-fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_FUZZ=ON

# Builds every libFuzzer target and runs each for FUZZ_TIME seconds on its committed corpus.
fuzz: deps-fuzz $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_TIME)

$(BENCH_BUILD)/build.ninja: | deps-bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BENCH=ON

bench: deps-bench $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD)

demo: build
	/usr/bin/python3 deploy/demo.py ./$(BUILD)/tarvex-api

# A Debian package of the release build (binary, systemd unit, /etc/default file, man page,
# README), written to DEB_DIR.
DEB_DIR ?= $(BUILD)/packages
deb: build
	cpack --config $(BUILD)/CPackConfig.cmake -G DEB -B $(abspath $(DEB_DIR))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(PORTABLE_BUILD)
