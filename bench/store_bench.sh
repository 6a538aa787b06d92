#!/bin/sh
# Remember rates of tolv-memory-service against the physical limit of a durable write: SQLite's
# own WAL + synchronous=FULL single-row commits on the same disk, measured in the same run.
#   bench/store_bench.sh        (BENCH_BUILD: build folder, default build-store-bench;
#                                BENCH_RUNS: runs of each measure, median taken, default 3)
# Prints the rates and the two ratios with their targets (one client / SQLite >= 0.6,
# 16 clients / one client >= 4), and beside them SQLite's rate with the full-text index the
# service keeps in each memory's transaction, the part of the gap that is the index's.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-store-bench}
RUNS=${BENCH_RUNS:-3}
JOBS=$(nproc 2>/dev/null || echo 2)
SQLITE_COUNT=${BENCH_SQLITE_COUNT:-2000}
ONE_COUNT=${BENCH_ONE_COUNT:-2000}
MANY_COUNT=${BENCH_MANY_COUNT:-500}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv-memory-service >/dev/null
SERVICE="$ROOT/$BUILD/bin/tolv-memory-service"
DRIVER="$ROOT/$BUILD/store_bench"
${CXX:-c++} -std=c++20 -O2 -o "$DRIVER" bench/store_bench.cpp -lsqlite3 -lpthread

# The databases live in the build folder, on the disk the service would use.
WORK=$(mktemp -d "$ROOT/$BUILD/store-bench.XXXXXX")
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

KEY=store-bench-key-$$
start_service() {
  rm -f "$WORK"/mem.db*
  TOLV_MEMORY_SERVICE_KEY=$KEY "$SERVICE" --listen 127.0.0.1:0 --db "$WORK/mem.db" >"$WORK/out" 2>/dev/null &
  PID=$!
  i=0
  until grep -q '^listening on ' "$WORK/out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 500 ] && { echo "bench: the service did not start" >&2; exit 1; }
    sleep 0.01
  done
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$WORK/out")
}
stop_service() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

sqlite_rates=""; indexed_rates=""; one_rates=""; many_rates=""; one_p99=""; many_p99=""
run=1
while [ $run -le "$RUNS" ]; do
  sqlite_rates="$sqlite_rates $("$DRIVER" sqlite "$WORK" "$SQLITE_COUNT" | field rate)"
  indexed_rates="$indexed_rates $("$DRIVER" sqlite-indexed "$WORK" "$SQLITE_COUNT" | field rate)"
  start_service
  out=$("$DRIVER" http "$PORT" "$KEY" 1 "$ONE_COUNT")
  one_rates="$one_rates $(echo "$out" | field rate)"; one_p99="$one_p99 $(echo "$out" | field p99_ms)"
  stop_service
  start_service
  out=$("$DRIVER" http "$PORT" "$KEY" 16 "$MANY_COUNT")
  many_rates="$many_rates $(echo "$out" | field rate)"; many_p99="$many_p99 $(echo "$out" | field p99_ms)"
  stop_service
  run=$((run + 1))
done

sqlite=$(echo $sqlite_rates | tr ' ' '\n' | median)
indexed=$(echo $indexed_rates | tr ' ' '\n' | median)
one=$(echo $one_rates | tr ' ' '\n' | median)
many=$(echo $many_rates | tr ' ' '\n' | median)
p99one=$(echo $one_p99 | tr ' ' '\n' | median)
p99many=$(echo $many_p99 | tr ' ' '\n' | median)
printf '%-52s %10s\n' "SQLite WAL+FULL single-row commits (/s)" "$sqlite"
printf '%-52s %10s\n' "the same with the full-text index (/s)" "$indexed"
printf '%-52s %10s   p99 %s ms\n' "remember, 1 sequential client over HTTP (/s)" "$one" "$p99one"
printf '%-52s %10s   p99 %s ms\n' "remember, 16 concurrent clients over HTTP (/s)" "$many" "$p99many"
awk -v s="$sqlite" -v x="$indexed" -v o="$one" -v m="$many" 'BEGIN {
  printf "%-52s %10.2f   target >= 0.6\n", "1 client / SQLite", o / s
  printf "%-52s %10.2f\n", "1 client / SQLite with the full-text index", o / x
  printf "%-52s %10.2f   target >= 4\n", "16 clients / 1 client", m / o
}'
