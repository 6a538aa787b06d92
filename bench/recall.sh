#!/bin/sh
# The recall benchmarks: a Release build of tolv-memory-service, the Node 22 that
# tests/support/npm_setup.sh installs into the bench build folder, then
#   1. bench/recall_quality.mjs: nDCG@10, recall@5 and MRR on the judged set of bench/recall_judged/
#      (questions with the words of their memories, in other words, in other languages): recall
#      fused, by words alone and by meaning alone (the default sentence model; RECALL_MODEL names
#      another, "none" runs without) beside plain FTS5 bm25() over the same texts, alone and among
#      RECALL_DISTRACTORS generated memories (default 6000,100000: a pass each; embedding 100,000
#      memories takes a quarter of an hour of a 15-core machine), on the SQLite store and then on
#      the PostgreSQL store;
#   2. bench/recall_bench.mjs over 100,000 generated memories: recall p50/p99 over HTTP with a
#      lean client, and the remember rate with and without the full-text index; then the same
#      recall latency with the sentence model loaded and every memory embedded (fused recall);
#   3. the same recall latency over 1,000,000 memories (RECALL_MILLION=0 leaves it out; it
#      takes about fifteen minutes to load);
#   4. bench/embed_bench.sh: the cost of embedding a memory and a question on one core.
# Extra arguments go to step 2 (e.g. --count 20000). Talks to 127.0.0.1 only.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tolv-memory-service >/dev/null
sh tests/support/npm_setup.sh tests/mcp "$BUILD/tests/mcp" >/dev/null
NODE="$BUILD/tests/mcp/node_modules/node/bin/node --disable-warning=ExperimentalWarning"
BINARY="$BUILD/bin/tolv-memory-service"
DISTRACTORS=${RECALL_DISTRACTORS:-6000,100000}
MODEL=${RECALL_MODEL:-default}
$NODE bench/recall_quality.mjs --binary "$BINARY" --distractors "$DISTRACTORS" --model "$MODEL"
# The same judged set on the PostgreSQL store, in a throw-away cluster reached through a unix
# socket in the build folder only (as bench/team_bench.sh makes it).
if [ -x /usr/lib/postgresql/15/bin/initdb ]; then
  . bench/pg_cluster.sh
  PGWORK=$(mktemp -d "$(pwd)/$BUILD/recall-pg.XXXXXX")
  chmod 755 "$PGWORK"
  trap 'pg_cluster_stop "$PGWORK"; rm -rf "$PGWORK"' EXIT INT TERM
  pg_cluster_start "$PGWORK"
  DBS=""
  for pass in 0 $(echo "$DISTRACTORS" | tr ',' ' '); do
    new_pg "$PGWORK"
    DBS="${DBS:+$DBS,}$DB"
  done
  $NODE bench/recall_quality.mjs --binary "$BINARY" --distractors "$DISTRACTORS" --model "$MODEL" \
    --db "$DBS"
else
  echo "recall quality on PostgreSQL skipped: PostgreSQL 15's server programs are missing (tools/deps.sh installs them)" >&2
fi
$NODE bench/recall_bench.mjs --binary "$BINARY" "$@"
if [ "$MODEL" != none ]; then
  $NODE bench/recall_bench.mjs --binary "$BINARY" --count 100000 --queries 2000 --latency-only --model "$MODEL"
fi
if [ "${RECALL_MILLION:-1}" != 0 ]; then
  $NODE bench/recall_bench.mjs --binary "$BINARY" --count 1000000 --queries 2000 --latency-only
fi
BENCH_BUILD="$BUILD" sh bench/embed_bench.sh
