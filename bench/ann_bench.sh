#!/bin/sh
# The graph of nearest vectors against the exact search (bench/ann_bench.cpp) over the vectors of
# a SQLite database a service with --embedding-model filled, at a few sizes.
#   bench/ann_bench.sh DATABASE MODEL [SIZE ...]   (BENCH_BUILD: the Release build folder, default build-bench)
set -eu
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tolv_service_store >/dev/null
${CXX:-c++} -std=c++20 -O2 -I. -o "$BUILD/ann_bench" bench/ann_bench.cpp "$BUILD/service/store/libtolv_service_store.a" \
  "$BUILD/service/core/libtolv_service_core.a" $(pkg-config --libs sqlite3 libpq openssl) -lpthread
"$BUILD/ann_bench" "$@"
