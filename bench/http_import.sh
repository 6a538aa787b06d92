#!/bin/sh
# The tolv-seed import against tolv-memory-service beside the same import against nginx
# answering a fixed success body, in sections per second (median of $RUNS runs), for the
# example tree and a generated tree of about 6,000 sections; then the HTTP layer under 1,000
# idle and 200 slow connections (bench/http_load.py).
#   bench/http_import.sh        (Debian: apt-get install nginx python3)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-bench}
DATA=${BENCH_DATA:-$ROOT/$BUILD/data}
RUNS=${BENCH_RUNS:-3}
JOBS=$(nproc 2>/dev/null || echo 2)

for tool in python3 nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (Debian: apt-get install nginx python3)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv-seed tolv-memory-service >/dev/null
SEED="$ROOT/$BUILD/bin/tolv-seed"
SERVICE="$ROOT/$BUILD/bin/tolv-memory-service"
mkdir -p "$DATA"
[ -d "$DATA/sections" ] || python3 bench/gen_tree.py memory "$DATA/sections" --files 500 --mb 12

TMP=$(mktemp -d)
NGINX_PID=""
SERVICE_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
median() { python3 -c "import statistics, sys; print('%.0f' % statistics.median(float(r) for r in sys.argv[1:]))" "$@"; }

NGINX_PORT=$(freeport)
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_buffer_size 1m;
  client_body_temp_path $TMP/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type application/json; return 200 '{"success":true,"id":1}'; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/error.log" &
NGINX_PID=$!

# One import: prints sections per second. $1 = API base URL, then the tree's arguments.
import_rate() {
  api=$1
  shift
  t0=$(now)
  env -i HOME="$TREE_HOME" PATH=/usr/bin:/bin "$SEED" -api "$api" -api-key bench-key "$@" > "$TMP/run.txt" || true
  t1=$(now)
  ok=$(grep -c '^  ok   ' "$TMP/run.txt" || true)
  python3 -c "print($ok / ($t1 - $t0))"
  echo "$ok" > "$TMP/ok"
}

# A fresh service and database for each run, so that every run stores every section.
start_service() {
  rm -f "$TMP"/m.db*
  : > "$TMP/service.out"
  "$SERVICE" --listen 127.0.0.1:0 --db "$TMP/m.db" --no-key --sync "$1" > "$TMP/service.out" 2>/dev/null &
  SERVICE_PID=$!
  while ! grep -q '^listening on ' "$TMP/service.out"; do sleep 0.05; done
  SERVICE_API="http://$(sed -n 's/^listening on //p' "$TMP/service.out")/api/v1/mcp"
}
stop_service() { kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null || true; SERVICE_PID=""; }

sleep 0.5
ROWS=""
measure() {
  label=$1
  shift
  service_rates=""
  normal_rates=""
  nginx_rates=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    start_service full
    service_rates="$service_rates $(import_rate "$SERVICE_API" "$@")"
    stop_service
    start_service normal
    normal_rates="$normal_rates $(import_rate "$SERVICE_API" "$@")"
    stop_service
    nginx_rates="$nginx_rates $(import_rate "http://127.0.0.1:$NGINX_PORT/api/v1/mcp" "$@")"
    i=$((i + 1))
  done
  s=$(median $service_rates)
  m=$(median $normal_rates)
  n=$(median $nginx_rates)
  echo "$label: service runs$service_rates; --sync normal runs$normal_rates; nginx runs$nginx_rates" >&2
  ROWS="$ROWS| $label, $(cat "$TMP/ok") sections | $s sections/s | $m sections/s | $n sections/s | $(python3 -c "print('%.2f / %.2f' % ($s / $n, $m / $n))") |
"
}

TREE_HOME="$ROOT/examples/home"
measure "examples/home" -plans -claude-md
TREE_HOME="$TMP/nohome"
measure "generated tree" -memory-path "$DATA/sections/.claude/projects/*/memory"

echo
echo "| import | service, --sync full | service, --sync normal | nginx, fixed answer | ratios to nginx |"
echo "|---|---|---|---|---|"
printf '%s' "$ROWS"
echo
python3 bench/http_load.py "$SERVICE" --seconds 12
