#!/bin/sh
# Remember rates of tolv-memory-service against the limit of a durable write: SQLite's own
# WAL + synchronous=FULL commits of the row the service stores, on the same disk, with varied
# texts (bench/store_bench.cpp), in interleaved rounds so that every ratio compares figures of
# the same moments.
#   bench/store_bench.sh        (BENCH_BUILD: build folder, default build-store-bench;
#                                BENCH_RUNS: rounds, default 5)
# Each round measures: SQLite plain (the table alone), SQLite with the service's indexes and
# full-text index (one row per commit, and 16 rows per commit), the service with 1, 16 and 64
# clients, and the tolv-seed import of examples/home and of a generated tree of about 6,000
# sections; and, to tell where the time goes (bench/store_alone.cpp), the service's own schema
# written by one thread without the writer thread (one and 16 rows per commit), the memory
# store alone without HTTP, and a one-thread stand-in for the service (a blocking socket, the
# same lookup and insert in one transaction) driven by the same client and the same imports:
# what any HTTP server reaches over this machine's loopback.
# Prints the median and range of each, the ratios service / SQLite, and for one sequential
# client the time of a call layer by layer (SQLite's commit alone, the store's writer hand-off,
# a minimal server's loopback and HTTP, the service's own path), each from the same rounds.
#   BENCH_CORES    cores to pin every process to (taskset -c), e.g. 8-14; unset: not pinned
#   BENCH_BEFORE   another tolv-memory-service binary (an earlier build) run in the same rounds
#                  beside this one (1, 16 and 64 clients and the generated tree), for before/after
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-store-bench}
RUNS=${BENCH_RUNS:-5}
JOBS=${BENCH_JOBS:-4}
SQLITE_COUNT=${BENCH_SQLITE_COUNT:-2000}
ONE_COUNT=${BENCH_ONE_COUNT:-2000}
MANY_COUNT=${BENCH_MANY_COUNT:-200}

command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is missing (Debian: apt-get install python3)" >&2; exit 1; }
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv-memory-service tolv-seed >/dev/null
SERVICE="$ROOT/$BUILD/bin/tolv-memory-service"
SEED="$ROOT/$BUILD/bin/tolv-seed"
DRIVER="$ROOT/$BUILD/store_bench"
${CXX:-c++} -std=c++20 -O2 -o "$DRIVER" bench/store_bench.cpp -lsqlite3 -lpthread
ALONE="$ROOT/$BUILD/store_alone"
${CXX:-c++} -std=c++20 -O2 -I. -o "$ALONE" bench/store_alone.cpp "$BUILD/service/store/libtolv_service_store.a" \
  "$BUILD/service/core/libtolv_service_core.a" -lsqlite3 -lpq -lcrypto $(pkg-config --libs re2) -lpthread
PIN=""
if [ -n "${BENCH_CORES:-}" ]; then
  command -v taskset >/dev/null 2>&1 || { echo "bench: taskset is missing (Debian: apt-get install util-linux)" >&2; exit 1; }
  PIN="taskset -c $BENCH_CORES"
fi
BEFORE=${BENCH_BEFORE:-}
TREE="$ROOT/$BUILD/data/sections"
[ -d "$TREE" ] || python3 bench/gen_tree.py memory "$TREE" --files 500 --mb 12

# The databases live in the build folder, on the disk the service would use.
WORK=$(mktemp -d "$ROOT/$BUILD/store-bench.XXXXXX")
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

KEY=$(od -An -tx1 -N24 /dev/urandom | tr -d " \n")
# Starts the service (the binary in RUN_SERVICE), or the stand-in in its place while STANDIN is
# set, on a port of its own.
STANDIN=""
RUN_SERVICE=$SERVICE
start_server() {
  rm -f "$WORK/out"  # the line a server started before printed must not be taken for this one's
  if [ -n "$STANDIN" ]; then
    $PIN "$ALONE" standin "$WORK" >"$WORK/out" 2>/dev/null &
  else
    rm -f "$WORK"/mem.db*
    TOLV_MEMORY_SERVICE_KEY=$KEY $PIN "$RUN_SERVICE" --listen 127.0.0.1:0 --db "$WORK/mem.db" >"$WORK/out" 2>/dev/null &
  fi
  PID=$!
  i=0
  until grep -q '^listening on ' "$WORK/out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 500 ] && { echo "bench: the server did not start" >&2; exit 1; }
    sleep 0.01
  done
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$WORK/out")
}
stop_server() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }

field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }
now() { date +%s.%N; }

# Appends one figure to the file of measure $1.
record() { echo "$2" >> "$WORK/m.$1"; }

http_run() { # $1 measure, $2 clients, $3 calls per client, $4 seed
  start_server
  out=$($PIN "$DRIVER" http "$PORT" "$KEY" "$2" "$3" "$4")
  stop_server
  record "$1" "$(echo "$out" | field rate)"
  record "$1.p99" "$(echo "$out" | field p99_ms)"
}

import_run() { # $1 measure, $2 HOME, then the tree's arguments
  measure=$1
  home=$2
  shift 2
  start_server
  t0=$(now)
  env -i HOME="$home" PATH=/usr/bin:/bin $PIN "$SEED" -api "http://127.0.0.1:$PORT/api/v1/mcp" -api-key "$KEY" "$@" \
    > "$WORK/import.txt" 2>&1 || true
  t1=$(now)
  stop_server
  ok=$(grep -c '^  ok   ' "$WORK/import.txt" || true)
  if [ "$ok" -eq 0 ]; then
    echo "bench: the import ($measure) stored nothing:" >&2
    tail -5 "$WORK/import.txt" >&2
    exit 1
  fi
  echo "$ok" > "$WORK/sections.$measure"
  record "$measure" "$(python3 -c "print('%.1f' % ($ok / ($t1 - $t0)))")"
}

mkdir -p "$WORK/nohome"
round=1
while [ $round -le "$RUNS" ]; do
  seed=$((round * 1000))
  record sqlite "$($PIN "$DRIVER" sqlite "$WORK" "$SQLITE_COUNT" "$seed" | field rate)"
  record indexed "$($PIN "$DRIVER" sqlite-indexed "$WORK" "$SQLITE_COUNT" "$seed" 1 | field rate)"
  record indexed16 "$($PIN "$DRIVER" sqlite-indexed "$WORK" $((SQLITE_COUNT * 4)) "$seed" 16 | field rate)"
  record schema "$($PIN "$ALONE" schema "$WORK" "$SQLITE_COUNT" "$seed" 1 | field rate)"
  record schema16 "$($PIN "$ALONE" schema "$WORK" $((SQLITE_COUNT * 4)) "$seed" 16 | field rate)"
  record alone "$($PIN "$ALONE" store "$WORK" 1 "$ONE_COUNT" "$seed" | field rate)"
  record alone_here "$($PIN "$ALONE" store-here "$WORK" "$ONE_COUNT" "$seed" | field rate)"
  http_run one 1 "$ONE_COUNT" "$seed"
  http_run c16 16 "$MANY_COUNT" "$seed"
  http_run c64 64 $((MANY_COUNT / 2)) "$seed"
  import_run home "$ROOT/examples/home" -plans -claude-md
  import_run tree "$WORK/nohome" -memory-path "$TREE/.claude/projects/*/memory"
  if [ -n "$BEFORE" ]; then
    RUN_SERVICE=$BEFORE
    http_run before_one 1 "$ONE_COUNT" "$seed"
    http_run before_c16 16 "$MANY_COUNT" "$seed"
    http_run before_c64 64 $((MANY_COUNT / 2)) "$seed"
    import_run before_tree "$WORK/nohome" -memory-path "$TREE/.claude/projects/*/memory"
    RUN_SERVICE=$SERVICE
  fi
  STANDIN=1
  http_run standin 1 "$ONE_COUNT" "$seed"
  import_run standin_home "$ROOT/examples/home" -plans -claude-md
  import_run standin_tree "$WORK/nohome" -memory-path "$TREE/.claude/projects/*/memory"
  STANDIN=""
  echo "bench: round $round of $RUNS done" >&2
  round=$((round + 1))
done

BEFORE="$BEFORE" python3 - "$WORK" <<'PY'
import os, sys, statistics
sys.path.insert(0, "bench")
from rounds import Rounds
r = Rounds(sys.argv[1])
def sections(name):
    with open(os.path.join(sys.argv[1], "sections." + name)) as f:
        return f.read().strip()
print("rows per second, median of %d rounds (range)" % len(r.values("sqlite")))
r.row("SQLite WAL+FULL single-row commits, table alone", "sqlite")
r.row("SQLite the same, with a one-field porter full-text index", "indexed")
r.row("SQLite with that index, 16 rows per commit", "indexed16")
r.row("the service's own schema and statements, one thread, one commit each", "schema")
r.row("the service's own schema, 16 rows per commit", "schema16")
r.row("the memory store alone (rememberMemory, no HTTP), 1 thread", "alone")
r.row("the store alone, committed on the calling thread (WriteOn::hereIfIdle)", "alone_here")
r.row("service: remember, 1 sequential client", "one", p99=True)
r.row("service: remember, 16 clients", "c16", p99=True)
r.row("service: remember, 64 clients", "c64", p99=True)
r.row("tolv-seed import of examples/home (%s sections)" % sections("home"), "home")
r.row("tolv-seed import of a generated tree (%s sections)" % sections("tree"), "tree")
r.row("one-thread stand-in: remember, 1 sequential client", "standin", p99=True)
r.row("one-thread stand-in: import of examples/home", "standin_home")
r.row("one-thread stand-in: import of the generated tree", "standin_tree")
print()
# The targets compare with SQLite's commits of the same row into the same index: the service's
# own schema (its tokenizer, the fields of its full-text index, its triggers) written by one
# thread; the one-field index of the rows above is a cheaper one, shown beside.
r.ratio("1 client / the service's schema, one thread", "one", "schema", target="0.9")
r.ratio("import examples/home / the service's schema, one thread", "home", "schema", target="0.85")
r.ratio("import generated tree / the service's schema, one thread", "tree", "schema", target="0.85")
r.ratio("16 clients / the service's schema, 16 rows per commit", "c16", "schema16", target="0.9")
r.ratio("64 clients / the service's schema, 16 rows per commit", "c64", "schema16", target="0.9")
r.ratio("  the stand-in, 1 client / the service's schema, one thread", "standin", "schema")
r.ratio("  1 client / the stand-in", "one", "standin")
r.ratio("  import examples/home / the same import into the stand-in", "home", "standin_home")
r.ratio("  import generated tree / the same import into the stand-in", "tree", "standin_tree")
r.ratio("  the store alone / the service's schema, one thread", "alone", "schema")
r.ratio("  1 client / the store alone", "one", "alone")
r.ratio("  the store alone, on the calling thread / the service's schema", "alone_here", "schema")
r.ratio("  1 client / the store alone on the calling thread", "one", "alone_here")
r.ratio("  1 client / SQLite with the one-field index", "one", "indexed")
r.ratio("  1 client / SQLite table alone", "one", "sqlite")
r.ratio("  the service's schema, one thread / SQLite with the one-field index", "schema", "indexed")
r.ratio("  the service's schema, 16 rows per commit / SQLite's one-field, 16 rows", "schema16", "indexed16")
if os.environ.get("BEFORE"):
    print()
    print("the same rounds, against %s" % os.environ["BEFORE"])
    r.row("before: remember, 1 sequential client", "before_one", p99=True)
    r.row("before: remember, 16 clients", "before_c16", p99=True)
    r.row("before: remember, 64 clients", "before_c64", p99=True)
    r.row("before: import of the generated tree", "before_tree")
    r.ratio("  1 client / before", "one", "before_one")
    r.ratio("  16 clients / before", "c16", "before_c16")
    r.ratio("  64 clients / before", "c64", "before_c64")
    r.ratio("  import generated tree / before", "tree", "before_tree")
    r.ratio("  before: 1 client / the service's schema, one thread", "before_one", "schema")
    r.ratio("  before: import generated tree / the service's schema", "before_tree", "schema")
print()
# One sequential client, layer by layer: each layer's cost is the time a call takes there beyond
# the layer below it, from the medians of the same rounds (1/rate is the time of one call).
def us(name):
    return 1e6 / r.median(name)
print("one sequential client, a call layer by layer (median of each, microseconds per call)")
layers = [
    ("SQLite: the lookup, the insert and its commit, one thread", "schema", None),
    ("the store alone: + the writer thread's hand-off, both ways", "alone", "schema"),
    ("the store alone, on the calling thread: + the store's own path", "alone_here", "schema"),
    ("a one-thread stand-in: + loopback and a minimal HTTP server", "standin", "schema"),
    ("the service: + its own HTTP path, beside the stand-in", "one", "standin"),
]
for label, name, below in layers:
    extra = "" if below is None else "   %+6.0f us" % (us(name) - us(below))
    print("%-*s %9.0f us%s" % (r.width, label, us(name), extra))
print("%-*s %9.0f us%s" % (r.width, "the import of the generated tree into the stand-in, a section", us("standin_tree"), ""))
print("%-*s %9.0f us   %+6.0f us" % (r.width, "the same import into the service, a section", us("tree"),
                                       us("tree") - us("standin_tree")))
PY
