#!/bin/sh
# What scanning a memory for secrets costs (service/core/secrets.h), beside a plain memchr and
# Boyer-Moore-Horspool pass over the same texts in the same run (bench/secrets_bench.cpp): the
# memories of bench/texts.h, the judged recall corpus cut into sections, memories holding fake
# secrets, and inputs of 1 MiB made to be slow. Prints a table; asserts nothing.
#   bench/secrets_bench.sh      (BENCH_BUILD: build folder, default build-bench;
#                                BENCH_RUNS: rounds, default 5)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-bench}
RUNS=${BENCH_RUNS:-5}
JOBS=${BENCH_JOBS:-4}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv_service_core >/dev/null
DRIVER="$ROOT/$BUILD/secrets_bench"
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -I. -o "$DRIVER" bench/secrets_bench.cpp "$BUILD/service/core/libtolv_service_core.a" \
  $(pkg-config --cflags --libs re2)
"$DRIVER" bench/recall_judged/corpus "$RUNS"
