#!/bin/sh
# Recall with a read replica: one service process on a PostgreSQL primary alone against the same
# process with a streaming hot standby of that primary as --db-read, in interleaved rounds, each
# server on cores of its own (taskset) and the service and its clients on the rest.
#   bench/replica_bench.sh     (BENCH_BUILD: build folder, default build-store-bench;
#                               BENCH_MEMORIES: memories, default 100,000; BENCH_RUNS: rounds, 3;
#                               BENCH_DB_CORES: cores of each server, default a quarter of them)
# The clusters are throw-away ones in the build folder, reached through unix sockets in that
# folder only; fsync stays on. Needs taskset (util-linux) and at least 3 cores to give each
# server cores of its own; with fewer the servers share them, and the figure says so.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-store-bench}
MEMORIES=${BENCH_MEMORIES:-100000}
ROUNDS=${BENCH_RUNS:-3}
CORES=$(nproc 2>/dev/null || echo 2)
[ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "replica bench skipped: PostgreSQL 15's server programs are missing (tools/deps.sh installs them)" >&2; exit 0; }
command -v taskset >/dev/null 2>&1 || { echo "replica bench skipped: taskset is missing (util-linux)" >&2; exit 0; }
command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is missing (Debian: apt-get install python3)" >&2; exit 1; }

# Cores: the primary's, the standby's, and the rest for the service and its clients.
DB_CORES=${BENCH_DB_CORES:-$((CORES / 4))}
[ "$DB_CORES" -ge 1 ] || DB_CORES=1
if [ "$CORES" -ge $((2 * DB_CORES + 1)) ]; then
  PRIMARY_CPUS="0-$((DB_CORES - 1))"
  STANDBY_CPUS="$DB_CORES-$((2 * DB_CORES - 1))"
  SERVICE_CPUS="$((2 * DB_CORES))-$((CORES - 1))"
  SHARED=""
else
  PRIMARY_CPUS="0-$((CORES - 1))"; STANDBY_CPUS=$PRIMARY_CPUS; SERVICE_CPUS=$PRIMARY_CPUS
  SHARED=" (only $CORES cores: the servers and the service share them)"
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$CORES" --target tolv-memory-service >/dev/null
SERVICE="$ROOT/$BUILD/bin/tolv-memory-service"
DRIVER="$ROOT/$BUILD/team_bench"
${CXX:-c++} -std=c++20 -O2 -o "$DRIVER" bench/team_bench.cpp -lpthread

WORK=$(mktemp -d "$ROOT/$BUILD/replica-bench.XXXXXX")
chmod 755 "$WORK"
PIDS=""
PGBIN=/usr/lib/postgresql/15/bin
as_postgres() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
SERVER_OPTIONS="-c listen_addresses='' -c max_connections=200 -c shared_buffers=256MB"
start_server() {  # DATA SOCKET CPUS
  as_postgres taskset -c "$3" "$PGBIN/pg_ctl" -D "$1" -l "$2/pg.log" -w -o "$SERVER_OPTIONS -k $2" start >/dev/null
}
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for d in "$WORK/standby" "$WORK/primary"; do
    [ -d "$d" ] && as_postgres "$PGBIN/pg_ctl" -D "$d" -m immediate stop >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir "$WORK/primary" "$WORK/sock" "$WORK/sock2"
[ "$(id -u)" = 0 ] && chown postgres "$WORK/primary" "$WORK/sock" "$WORK/sock2" "$WORK"
as_postgres "$PGBIN/initdb" -D "$WORK/primary" -U tolv -A trust -E UTF8 --locale=C >/dev/null
start_server "$WORK/primary" "$WORK/sock" "$PRIMARY_CPUS"
psql -X -q "postgresql://tolv@/postgres?host=$WORK/sock" -c "CREATE DATABASE bench" >/dev/null
DB="postgresql://tolv@/bench?host=$WORK/sock"

KEY=$(od -An -tx1 -N24 /dev/urandom | tr -d " \n")
PORT=""
start_service() {  # ARGS… → one service on the service's cores, its port in PORT
  out="$WORK/out.$(date +%s%N)"
  TOLV_MEMORY_SERVICE_KEY=$KEY taskset -c "$SERVICE_CPUS" "$SERVICE" --listen 127.0.0.1:0 --workers 32 \
    --db-connections 16 "$@" >"$out" 2>"$out.err" &
  PIDS="$PIDS $!"
  i=0
  until grep -q '^listening on ' "$out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 1000 ] && { echo "bench: the service did not start" >&2; cat "$out.err" >&2; exit 1; }
    sleep 0.01
  done
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$out")
}
stop_services() { for p in $PIDS; do kill "$p"; wait "$p" 2>/dev/null || true; done; PIDS=""; PORT=""; }
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

# The memories, on the primary; then the standby, a copy of it that streams what follows.
start_service --db "$DB"
taskset -c "$SERVICE_CPUS" "$DRIVER" fill "$PORT" "$KEY" 32 "$MEMORIES" >/dev/null
stop_services
psql -X -q "$DB" -c "VACUUM ANALYZE memories" >/dev/null
as_postgres "$PGBIN/pg_basebackup" -D "$WORK/standby" -d "host=$WORK/sock user=tolv" -X stream -c fast -R
start_server "$WORK/standby" "$WORK/sock2" "$STANDBY_CPUS"
READ="postgresql://tolv@/bench?host=$WORK/sock2"
written=$(psql -X -qAt "$DB" -c "SELECT pg_current_wal_lsn()")
until [ "$(psql -X -qAt "$READ" -c "SELECT pg_last_wal_replay_lsn() >= '$written'::pg_lsn")" = t ]; do sleep 0.1; done

# Interleaved rounds, a warm-up pass first on each.
round=1
while [ $round -le "$ROUNDS" ]; do
  start_service --db "$DB"
  taskset -c "$SERVICE_CPUS" "$DRIVER" recall "$PORT" "$KEY" 32 20 >/dev/null
  r=$(taskset -c "$SERVICE_CPUS" "$DRIVER" recall "$PORT" "$KEY" 32 150)
  echo "$r" | field rate >>"$WORK/m.alone"
  echo "$r" | field p99_ms >>"$WORK/m.alone.p99"
  stop_services
  start_service --db "$DB" --db-read "$READ"
  taskset -c "$SERVICE_CPUS" "$DRIVER" recall "$PORT" "$KEY" 32 20 >/dev/null
  r=$(taskset -c "$SERVICE_CPUS" "$DRIVER" recall "$PORT" "$KEY" 32 150)
  echo "$r" | field rate >>"$WORK/m.replica"
  echo "$r" | field p99_ms >>"$WORK/m.replica.p99"
  stop_services
  round=$((round + 1))
done
echo "recall, 32 clients, $MEMORIES memories; primary on cores $PRIMARY_CPUS, standby on $STANDBY_CPUS, service on $SERVICE_CPUS$SHARED"
python3 - "$WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from rounds import Rounds
r = Rounds(sys.argv[1])
r.row("recall, the primary alone (/s)", "alone", p99=True)
r.row("recall, the primary and one --db-read standby (/s)", "replica", p99=True)
r.ratio("with the standby / the primary alone", "replica", "alone", target="1.8")
PY
