#!/bin/sh
# The recall benchmarks: a Release build of tolv-memory-service, the Node 22 that
# tests/support/npm_setup.sh installs into the bench build folder, then
#   1. bench/recall_quality.mjs: nDCG@10, recall@5 and MRR on the judged set of bench/recall_judged/
#      (questions with the words of their memories, in other words, in other languages): recall
#      fused, by words alone and by meaning alone (the default sentence model; RECALL_MODEL names
#      another, "none" runs without) beside plain FTS5 bm25() over the same texts (no bound),
#      alone and with RECALL_DISTRACTORS (100,000) memory-like Markdown sections stored after it
#      (the judged sections the oldest; embedding 100,000 of them takes a quarter of an hour of a
#      15-core machine), with the questions' latency over HTTP at 1 and 16 clients and the
#      relevance of their best hits beside off-topic prompts', on the SQLite store and then on
#      the PostgreSQL store;
#   2. bench/recall_bench.mjs over 100,000 generated memories: recall p50/p99 over HTTP with a
#      lean client, and the remember rate with and without the full-text index; then the same
#      recall latency with the sentence model loaded and every memory embedded (fused recall);
#   3. with RECALL_MILLION=1 only (about half an hour on 15 cores; the quality step loads a
#      million sections through MCP into each store, and its baseline indexes them in memory):
#      step 1 with 1,000,000 distractors on both stores (by words alone), and the latency of
#      step 2 over 1,000,000 memories;
#   4. bench/embed_bench.sh: the cost of embedding a memory and a question on one core.
# Extra arguments go to step 2 (e.g. --count 20000). Talks to 127.0.0.1 only.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
DISTRACTORS=${RECALL_DISTRACTORS:-100000}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tolv-memory-service >/dev/null
sh tests/support/npm_setup.sh tests/mcp "$BUILD/tests/mcp" >/dev/null
NODE="$BUILD/tests/mcp/node_modules/node/bin/node --disable-warning=ExperimentalWarning"
BINARY="$BUILD/bin/tolv-memory-service"
MODEL=${RECALL_MODEL:-default}

# The judged set on both stores with `$1` distractors (further arguments go to each run);
# PostgreSQL in a throw-away cluster reached through a unix socket in the build folder only (as
# bench/team_bench.sh makes it).
quality() {
  $NODE bench/recall_quality.mjs --binary "$BINARY" --model "$MODEL" --distractors "$@"
  if [ -x /usr/lib/postgresql/15/bin/initdb ]; then
    (
      . bench/pg_cluster.sh
      PGWORK=$(mktemp -d "$(pwd)/$BUILD/recall-pg.XXXXXX")
      chmod 755 "$PGWORK"
      trap 'pg_cluster_stop "$PGWORK"; rm -rf "$PGWORK"' EXIT INT TERM
      pg_cluster_start "$PGWORK"
      new_pg "$PGWORK"; FIRST=$DB
      new_pg "$PGWORK"
      $NODE bench/recall_quality.mjs --binary "$BINARY" --model "$MODEL" --distractors "$@" --db "$FIRST,$DB"
    )
  else
    echo "recall quality on PostgreSQL skipped: PostgreSQL 15's server programs are missing (tools/deps.sh installs them)" >&2
  fi
}

quality "$DISTRACTORS"
$NODE bench/recall_bench.mjs --binary "$BINARY" "$@"
if [ "$MODEL" != none ]; then
  $NODE bench/recall_bench.mjs --binary "$BINARY" --count 100000 --queries 2000 --latency-only --model "$MODEL"
fi
if [ "${RECALL_MILLION:-0}" = 1 ]; then
  MODEL=none quality 1000000 --distractors-only
  $NODE bench/recall_bench.mjs --binary "$BINARY" --count 1000000 --queries 2000 --latency-only
fi
BENCH_BUILD="$BUILD" sh bench/embed_bench.sh
