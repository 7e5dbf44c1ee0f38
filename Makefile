# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Most tests wait on sockets and child processes, so twice as many as cores keeps the cores busy.
CTEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
CMAKE_GEN := -G Ninja
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
APP := $(RELEASE_DIR)/src/app/tovra-remote-access
CTEST_ARGS ?=

.PHONY: all setup build package run run-app test test-tsan fuzz fuzz-smoke format check-format bench soak clean

all: build

setup:
	@./scripts/setup.sh

$(RELEASE_DIR)/build.ninja: | setup
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The Debian package from the release tree: build/release/tovra-remote-access_<version>_<arch>.deb
package: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tovra-remote-access package_data
	cd $(RELEASE_DIR) && cpack -G DEB

# The demo: a pretend customer home (knxd) behind the cloud stand-in, and the application.
run: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tovra-remote-access switchboard_sim
	./scripts/demo.sh $(ARGS)

# The application alone, pointed at the built-in (placeholder) cloud side or at ARGS.
run-app: build
	$(APP) $(ARGS)

$(ASAN_DIR)/build.ninja: | setup
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=address

# Every test, built once with AddressSanitizer and UndefinedBehaviorSanitizer.
# The package test installs the release package, so it is built first. Each fuzz target runs
# for a short while before the tests (not when CTEST_ARGS picks tests), so that the run closes
# with ctest's summary.
test: setup $(ASAN_DIR)/build.ninja package
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(if $(CTEST_ARGS),,$(MAKE) fuzz-smoke)
	TOVRA_PACKAGE=$$(ls -t $(abspath $(RELEASE_DIR))/tovra-remote-access_*.deb | head -n 1) \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

$(TSAN_DIR)/build.ninja: | setup
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=thread

test-tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS)

# Fuzzing with clang's libFuzzer: each target runs SECONDS on a copy of its corpus.
SECONDS ?= 60
fuzz: setup
	./fuzz/run.sh $(SECONDS) 1

# Each target about 20 s, two at a time; any crash, leak or timeout fails.
fuzz-smoke: setup
	./fuzz/run.sh 20 2

$(BENCH_DIR)/build.ninja: | setup
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Speed and memory against their targets, in a network namespace; the table goes to
# bench/results/latest.md.
bench: setup $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS) --target tovra-remote-access switchboard_sim tunnel_rtt hop_forwarder micro_bench
	./bench/run.sh $(BENCH_DIR)

# Five homes tunnelling for SOAK_MINUTES through a release build, in a network namespace:
# prints memory, threads and descriptors, and fails when they grow or drift.
SOAK_MINUTES ?= 30
soak: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tovra-remote-access switchboard_sim
	SOAK_MINUTES=$(SOAK_MINUTES) ./tests/soak/soak.sh $(abspath $(RELEASE_DIR))

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format:
	clang-format -i $(FORMAT_FILES)

check-format: setup
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
