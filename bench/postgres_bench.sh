#!/bin/sh
# Remember rates of tolv-memory-service on PostgreSQL against PostgreSQL's own single-row commits
# of the same row (bench/postgres_bench.cpp over libpq, into the table, indexes and generated
# full-text column the service creates), with one and with 16 clients, on the same machine and
# disk, in interleaved rounds; varied texts from the generator of the other write benchmarks.
# Beside them, pgbench (PostgreSQL's own load driver, prepared statements) running the statement
# the store's remember sends (the insert that merges an equal memory's tags), one transaction
# each, with 1 and 16 clients: the reference the service's rates are held to. Its texts are one
# paragraph of about 700 bytes with the client's and a random number in several places, and the
# identity is hashed by the server (sha256), where the store hashes it itself.
# Beside them, what the statement timeout and synchronous_commit the store sets for each
# transaction (in the same round trip as its statement) add to a read by id.
#   bench/postgres_bench.sh     (BENCH_BUILD: build folder, default build-store-bench;
#                                BENCH_RUNS: rounds, default 3; BENCH_CORES: cores to pin the
#                                service and the clients to, taskset -c; BENCH_BEFORE: another
#                                tolv-memory-service binary run in the same rounds beside this one)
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

PGBENCH=$PGBIN/pgbench
# The store's remember statement (service/store/postgres/writes.cpp, kRemember), its values made
# by the server from a random number and the client's (pgbench would take a colon in a literal
# for one of its variables: chr(58)).
cat > "$WORK/remember.sql" <<'SQL'
\set n random(1, 1000000000)
WITH v AS (SELECT 'Deploy notes ' || :n || ' of client ' || :client_id || ', the release runs from the main branch once the suite passes; '
  || 'migrations go first, then the workers restart one by one (' || :n || '), and the health check must answer within '
  || 'thirty seconds or the rollout stops. Keys rotate every ninety days; the vault holds them, never the repository. '
  || 'Webhooks retry with backoff, so every handler is idempotent and keyed by the event id ' || :n || '. Logs keep '
  || 'fourteen days; traces sample one request in a hundred. Client ' || :client_id || ' wrote this at step ' || :n
  || '; the on-call engineer reviews the dashboard after each deploy and files a note when a metric drifts.' AS content,
  format('2027-01-01T00%s00%s00.000Z', chr(58), chr(58)) AS stamp)
INSERT INTO memories AS m (server, type, content, tags, project, confidence, stored_at, identity, author, updated_at)
  SELECT 'bench', 'observation', v.content, jsonb_build_array('source' || chr(58) || 'memory', 'project' || chr(58) || 'shop', 'deploy'),
         'shop', 0.8::double precision, v.stamp, sha256(convert_to('bench1shop' || v.content, 'UTF8')), 'owner', v.stamp FROM v
  ON CONFLICT (identity) WHERE retired_at IS NULL DO UPDATE SET tags = CASE WHEN jsonb_typeof(m.tags) = 'array'
  THEN m.tags || COALESCE((SELECT jsonb_agg(x.t ORDER BY x.n) FROM (SELECT e.t, min(e.n) AS n
    FROM jsonb_array_elements(EXCLUDED.tags) WITH ORDINALITY AS e(t, n) GROUP BY e.t) AS x
    WHERE NOT m.tags @> jsonb_build_array(x.t)), '[]'::jsonb) ELSE m.tags END
  RETURNING m.id, (m.xmax = 0) AS inserted;
SQL
# pgbench's rate: $1 clients, $2 transactions each.
pgbench_rate() {
  $PIN "$PGBENCH" -n -M prepared -c "$1" -j "$1" -t "$2" -f "$WORK/remember.sql" "$DB" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}

PIN=""
[ -n "${BENCH_CORES:-}" ] && PIN="taskset -c $BENCH_CORES"
BEFORE=${BENCH_BEFORE:-}
RUN_SERVICE=$SERVICE
KEY=$(od -An -tx1 -N24 /dev/urandom | tr -d " \n")
start_service() {
  rm -f "$WORK/out"  # the line the service started before printed must not be taken for this one's
  TOLV_MEMORY_SERVICE_KEY=$KEY $PIN "$RUN_SERVICE" --listen 127.0.0.1:0 --db "$DB" --workers 32 --db-connections 16 \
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
  out=$($PIN "$PG_DRIVER" insert "$DB" 1 "$ONE_COUNT" "$seed")
  record pg1 "$(echo "$out" | field rate)"; record pg1.p99 "$(echo "$out" | field p99_ms)"
  out=$($PIN "$PG_DRIVER" insert "$DB" 16 "$MANY_COUNT" "$((seed + 1))")
  record pg16 "$(echo "$out" | field rate)"; record pg16.p99 "$(echo "$out" | field p99_ms)"
  record pgbench1 "$(pgbench_rate 1 "$ONE_COUNT")"
  record pgbench16 "$(pgbench_rate 16 "$MANY_COUNT")"
  # What the settings each transaction of the store sets cost a read.
  out=$("$PG_DRIVER" setup "$DB" 5000)
  record alone "$(echo "$out" | field alone_us)"; record setup "$(echo "$out" | field with_setup_us)"
  for which in "" ${BEFORE:+before_}; do
    RUN_SERVICE=$SERVICE
    [ -n "$which" ] && RUN_SERVICE=$BEFORE
    new_pg "$WORK"
    start_service
    out=$($PIN "$HTTP_DRIVER" http "$PORT" "$KEY" 1 "$ONE_COUNT" "$seed")
    stop_service
    record "${which}one" "$(echo "$out" | field rate)"; record "${which}one.p99" "$(echo "$out" | field p99_ms)"
    new_pg "$WORK"
    start_service
    out=$($PIN "$HTTP_DRIVER" http "$PORT" "$KEY" 16 "$MANY_COUNT" "$((seed + 1))")
    stop_service
    record "${which}c16" "$(echo "$out" | field rate)"; record "${which}c16.p99" "$(echo "$out" | field p99_ms)"
  done
  RUN_SERVICE=$SERVICE
  echo "bench: round $round of $RUNS done" >&2
  round=$((round + 1))
done

BEFORE="$BEFORE" python3 - "$WORK" <<'PY'
import os, sys
sys.path.insert(0, "bench")
from rounds import Rounds
r = Rounds(sys.argv[1])
print("rows per second, median of %d rounds (range)" % len(r.values("pg1")))
r.row("PostgreSQL single-row commits over libpq, 1 connection", "pg1", p99=True)
r.row("PostgreSQL single-row commits over libpq, 16 connections", "pg16", p99=True)
r.row("pgbench, the store's remember statement, 1 client", "pgbench1")
r.row("pgbench, the same, 16 clients", "pgbench16")
r.row("service on PostgreSQL: remember, 1 sequential client", "one", p99=True)
r.row("service on PostgreSQL: remember, 16 clients", "c16", p99=True)
print()
r.ratio("1 client / pgbench 1 client", "one", "pgbench1", target="0.85")
r.ratio("16 clients / pgbench 16 clients", "c16", "pgbench16", target="1.0")
r.ratio("  1 client / PostgreSQL 1 connection", "one", "pg1")
r.ratio("  16 clients / PostgreSQL 16 connections", "c16", "pg16")
if os.environ.get("BEFORE"):
    print()
    print("the same rounds, against %s" % os.environ["BEFORE"])
    r.row("before: remember, 1 sequential client", "before_one", p99=True)
    r.row("before: remember, 16 clients", "before_c16", p99=True)
    r.ratio("  before: 1 client / PostgreSQL 1 connection", "before_one", "pg1")
    r.ratio("  before: 16 clients / PostgreSQL 16 connections", "before_c16", "pg16")
    r.ratio("  1 client / before", "one", "before_one")
    r.ratio("  16 clients / before", "c16", "before_c16")
print()
r.row("a read by id over libpq, alone (us)", "alone")
r.row("the same after the store's set_config in its pipeline (us)", "setup")
PY
