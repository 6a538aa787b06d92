#!/bin/sh
# Remember rates of tolv-memory-service on PostgreSQL against PostgreSQL's own single-row commits
# of the same row (bench/postgres_bench.cpp over libpq, into the table, indexes and generated
# full-text column the service creates), with one and with 16 clients, on the same machine and
# disk, in interleaved rounds; varied texts from the generator of the other write benchmarks.
# Beside them, what the statement timeout and synchronous_commit the store sets for each
# transaction (in the same round trip as its statement) add to a read by id.
#   bench/postgres_bench.sh     (BENCH_BUILD: build folder, default build-store-bench;
#                                BENCH_RUNS: rounds, default 3)
# The cluster is a throw-away one in the build folder (as bench/team_bench.sh makes it), reached
# through a unix socket in that folder only; fsync and synchronous_commit stay on.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-store-bench}
RUNS=${BENCH_RUNS:-3}
JOBS=${BENCH_JOBS:-4}
ONE_COUNT=${BENCH_ONE_COUNT:-1000}
MANY_COUNT=${BENCH_MANY_COUNT:-200}
[ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "postgres bench skipped: PostgreSQL 15's server programs are missing (tools/deps.sh installs them)" >&2; exit 0; }
command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is missing (Debian: apt-get install python3)" >&2; exit 1; }

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv-memory-service >/dev/null
SERVICE="$ROOT/$BUILD/bin/tolv-memory-service"
HTTP_DRIVER="$ROOT/$BUILD/store_bench"
PG_DRIVER="$ROOT/$BUILD/postgres_bench"
${CXX:-c++} -std=c++20 -O2 -o "$HTTP_DRIVER" bench/store_bench.cpp -lsqlite3 -lpthread
${CXX:-c++} -std=c++20 -O2 -I/usr/include/postgresql -o "$PG_DRIVER" bench/postgres_bench.cpp -lpq -lpthread

WORK=$(mktemp -d "$ROOT/$BUILD/postgres-bench.XXXXXX")
chmod 755 "$WORK"
PID=""
. bench/pg_cluster.sh
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  pg_cluster_stop "$WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
pg_cluster_start "$WORK"

KEY=$(od -An -tx1 -N24 /dev/urandom | tr -d " \n")
start_service() {
  rm -f "$WORK/out"  # the line the service started before printed must not be taken for this one's
  TOLV_MEMORY_SERVICE_KEY=$KEY "$SERVICE" --listen 127.0.0.1:0 --db "$DB" --workers 32 --db-connections 16 \
    >"$WORK/out" 2>/dev/null &
  PID=$!
  i=0
  until grep -q '^listening on ' "$WORK/out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 1000 ] && { echo "bench: the service did not start" >&2; exit 1; }
    sleep 0.01
  done
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$WORK/out")
}
stop_service() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }
record() { echo "$2" >> "$WORK/m.$1"; }

round=1
while [ $round -le "$RUNS" ]; do
  seed=$((round * 1000))
  # The service creates its schema in a fresh database; PostgreSQL's own commits go into it.
  new_pg "$WORK"
  start_service
  stop_service
  out=$("$PG_DRIVER" insert "$DB" 1 "$ONE_COUNT" "$seed")
  record pg1 "$(echo "$out" | field rate)"; record pg1.p99 "$(echo "$out" | field p99_ms)"
  out=$("$PG_DRIVER" insert "$DB" 16 "$MANY_COUNT" "$((seed + 1))")
  record pg16 "$(echo "$out" | field rate)"; record pg16.p99 "$(echo "$out" | field p99_ms)"
  # What the settings each transaction of the store sets cost a read.
  out=$("$PG_DRIVER" setup "$DB" 5000)
  record alone "$(echo "$out" | field alone_us)"; record setup "$(echo "$out" | field with_setup_us)"
  new_pg "$WORK"
  start_service
  out=$("$HTTP_DRIVER" http "$PORT" "$KEY" 1 "$ONE_COUNT" "$seed")
  stop_service
  record one "$(echo "$out" | field rate)"; record one.p99 "$(echo "$out" | field p99_ms)"
  new_pg "$WORK"
  start_service
  out=$("$HTTP_DRIVER" http "$PORT" "$KEY" 16 "$MANY_COUNT" "$((seed + 1))")
  stop_service
  record c16 "$(echo "$out" | field rate)"; record c16.p99 "$(echo "$out" | field p99_ms)"
  echo "bench: round $round of $RUNS done" >&2
  round=$((round + 1))
done

python3 - "$WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from rounds import Rounds
r = Rounds(sys.argv[1])
print("rows per second, median of %d rounds (range)" % len(r.values("pg1")))
r.row("PostgreSQL single-row commits over libpq, 1 connection", "pg1", p99=True)
r.row("PostgreSQL single-row commits over libpq, 16 connections", "pg16", p99=True)
r.row("service on PostgreSQL: remember, 1 sequential client", "one", p99=True)
r.row("service on PostgreSQL: remember, 16 clients", "c16", p99=True)
print()
r.ratio("1 client / PostgreSQL 1 connection", "one", "pg1")
r.ratio("16 clients / PostgreSQL 16 connections", "c16", "pg16")
print()
r.row("a read by id over libpq, alone (us)", "alone")
r.row("the same after the store's set_config in its pipeline (us)", "setup")
PY
