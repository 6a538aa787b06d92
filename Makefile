# Convenience front end over CMake. `make test` sets up a fresh machine, builds and runs every test.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_ARGS ?=
ARGS     ?= -dry-run
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test run clean test-sanitize fuzz-smoke fuzz bench bench-service bench-recall bench-secrets

all: build

deps:
	@sh tools/deps.sh

# A build folder is configured with exactly the CMAKE_ARGS of the command: when they differ from
# the ones it was configured with, its cache is made anew (the objects stay, and are rebuilt
# where the flags changed).
configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ "$$(cat $(BUILD)/.tolv-cmake-args 2>/dev/null)" != "$(CMAKE_ARGS)" ]; then \
	  rm -f $(BUILD)/CMakeCache.txt && cmake -S . -B $(BUILD) $(CMAKE_ARGS) && \
	  printf '%s' "$(CMAKE_ARGS)" > $(BUILD)/.tolv-cmake-args; \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# CTEST_ARGS picks tests, e.g. CTEST_ARGS="-L unit" (see README, Development).
CTEST_ARGS ?=
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
	$(BUILD)/bin/tolv-seed $(ARGS)

# The test suite once more under AddressSanitizer and UndefinedBehaviorSanitizer (clang), with
# clang's thread-safety analysis. The tests that only drive the built binaries with clients from
# npm (label npm) are left out: the first pass runs them against the same code.
SANITIZE_CTEST_ARGS ?= -LE npm
test-sanitize: deps
	$(MAKE) test BUILD=build-asan CTEST_ARGS="$(SANITIZE_CTEST_ARGS)" CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTOLV_SEED_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)"

# Each fuzz target of fuzz/targets.txt on its seed corpus for FUZZ_SECONDS each (tools/fuzz.sh's
# default when unset); fuzz-smoke briefly.
FUZZ_SECONDS ?=
fuzz-smoke: deps
	sh tools/fuzz.sh 10

fuzz: deps
	sh tools/fuzz.sh $(FUZZ_SECONDS)

bench: deps
	sh bench/run.sh

# The memory service: durable remember rates beside SQLite's own, the import beside nginx, the
# HTTP layer under idle and slow connections, and recall over 100,000 memories.
bench-service: deps
	sh bench/store_bench.sh
	sh bench/http_import.sh
	RECALL_MILLION=0 sh bench/recall.sh

# Recall: quality on the judged set beside plain FTS5 with 100,000 realistic distractors on both
# stores, latency at 100,000 memories; RECALL_MILLION=1 adds the same at 1,000,000 (long).
RECALL_MILLION ?= 0
bench-recall: deps
	RECALL_MILLION=$(RECALL_MILLION) sh bench/recall.sh
	sh bench/team_bench.sh
	sh bench/postgres_bench.sh
	sh bench/replica_bench.sh

# The secret scanner: scan cost per memory and MB/s beside a plain pass over the same texts.
bench-secrets: deps
	sh bench/secrets_bench.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench build-store-bench

# The whole job against a local memory service: import examples/home and list what was stored.
.PHONY: demo
demo: build
	TOLV_DEMO_BIN=$(BUILD)/bin sh tools/demo.sh
