# Convenience front end over CMake. `make test` sets up a fresh machine, builds and runs every test.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_ARGS ?=
ARGS     ?= -dry-run
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test run clean test-sanitize fuzz-smoke fuzz bench bench-service

all: build

deps:
	@sh tools/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/bin/tolv-seed $(ARGS)

# The whole test suite once more under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
test-sanitize: deps
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTOLV_SEED_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)"

# Each fuzz target briefly on its seed corpus; `make fuzz FUZZ_SECONDS=600` for a longer run.
FUZZ_SECONDS ?= 300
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
	sh bench/recall.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-bench build-store-bench

# The whole job against a local memory service: import examples/home and list what was stored.
.PHONY: demo
demo: build
	TOLV_DEMO_BIN=$(BUILD)/bin sh tools/demo.sh
