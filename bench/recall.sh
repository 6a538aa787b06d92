#!/bin/sh
# The recall benchmark: a Release build of tolv-memory-service, the Node 22 that tests/mcp/npm_setup.sh installs, and
# bench/recall_bench.mjs over 100,000 generated memories (extra arguments go to it, e.g.
# --count 20000). Talks to 127.0.0.1 only; takes a few minutes.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tolv-memory-service >/dev/null
sh tests/mcp/npm_setup.sh "$BUILD/tests/mcp" >/dev/null
exec "$BUILD/tests/mcp/node_modules/node/bin/node" --disable-warning=ExperimentalWarning bench/recall_bench.mjs \
  --binary "$BUILD/bin/tolv-memory-service" "$@"
