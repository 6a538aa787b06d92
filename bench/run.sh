#!/bin/sh
# Runs every benchmark side by side with the tool a user would compare it with, and prints a
# table of the ratios against their targets.
#   bench/run.sh            (data is generated once under $BENCH_DATA, default build-bench/data)
# Needs: python3, nginx, wrk, GNU find, grep and /usr/bin/time (Debian: nginx wrk time).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD:-build-bench}
DATA=${BENCH_DATA:-$ROOT/$BUILD/data}
RUNS=${BENCH_RUNS:-5}
JOBS=$(nproc 2>/dev/null || echo 2)

for tool in python3 nginx wrk find grep /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (Debian: apt-get install nginx wrk time)" >&2; exit 1; }
done

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tolv-seed >/dev/null
SEED="$ROOT/$BUILD/bin/tolv-seed"

mkdir -p "$DATA"
[ -d "$DATA/sections" ] || python3 bench/gen_tree.py memory "$DATA/sections" --files 500 --mb 12
[ -d "$DATA/memory" ] || python3 bench/gen_tree.py memory "$DATA/memory" --files 10000 --mb 110
[ -d "$DATA/code" ] || python3 bench/gen_tree.py code "$DATA/code" --entries 300000
[ -f "$DATA/big/memory/big.md" ] || python3 bench/gen_tree.py bigfile "$DATA/big/memory/big.md" --mb 500

TMP=$(mktemp -d)
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
# median TIME of $RUNS runs of a command, in seconds (the first, warming run not counted)
median() {
  "$@" >/dev/null 2>&1 || true
  times=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    times="$times $(python3 -c "print($t1 - $t0)")"
    i=$((i + 1))
  done
  python3 -c "import statistics, sys; print('%.3f' % statistics.median(float(t) for t in sys.argv[1:]))" $times
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
verdict() { python3 -c "print('met' if $1 $2 $3 else 'MISSED')"; }
ROWS=""
row() { ROWS="$ROWS$(printf '| %s | %s | %s | %s | %s | %s |' "$1" "$2" "$3" "$4" "$5" "$6")
"; }

# 1. The remember pass against nginx, versus wrk -t1 -c1 with the same request.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 64; }
http {
  log_format conn '\$connection';
  access_log $TMP/nginx/access.log conn;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_buffer_size 1m;
  client_body_temp_path $TMP/nginx/body;
  server {
    listen 127.0.0.1:$PORT;
    location / { default_type application/json; return 200 '{"success":true}'; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/error.log" &
NGINX_PID=$!
sleep 1
API="http://127.0.0.1:$PORT/api/v1/mcp"
env -i HOME="$TMP/nohome" "$SEED" -dry-run -memory-path "$DATA/sections/.claude/projects/*/memory" > "$TMP/dry.txt"
SECTIONS=$(grep -c '^  \[DRY\]' "$TMP/dry.txt")
: > "$TMP/nginx/access.log"
RATES=""
for run in 1 2 3; do
  t0=$(now)
  env -i HOME="$TMP/nohome" "$SEED" -api "$API" -api-key bench-key -memory-path "$DATA/sections/.claude/projects/*/memory" > "$TMP/real.txt"
  t1=$(now)
  OK=$(grep -c '^  ok   ' "$TMP/real.txt" || true)
  RATES="$RATES $(python3 -c "print($OK / ($t1 - $t0))")"
  echo "remember run $run: $OK sections in $(python3 -c "print(round($t1 - $t0, 3))") s" >&2
  [ $run = 1 ] && CONNS=$(sort -u "$TMP/nginx/access.log" | wc -l)
done
SEED_RATE=$(python3 -c "import statistics, sys; print('%.0f' % statistics.median(float(r) for r in sys.argv[1:]))" $RATES)
# wrk sends the body of a typical section with the same headers.
python3 - "$TMP/post.lua" <<'PY'
import json, sys
body = json.dumps({"arguments": {"confidence": 0.8, "content": "Deploy steps\n\n" + ("run the release script and watch the metrics " * 50), "project": "proj0001", "tags": ["source:memory", "project:proj0001", "note 00001"], "type": "observation"}, "server": "dunmere-agent", "tool": "tolv_remember"}, separators=(",", ":"), sort_keys=True)
open(sys.argv[1], "w").write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["Authorization"] = "Bearer bench-key"\nwrk.headers["Accept-Encoding"] = "gzip"\n' % json.dumps(body))
PY
WRK_RATES=""
for run in 1 2 3; do
  WRK_RATES="$WRK_RATES $(wrk -t1 -c1 -d4s -s "$TMP/post.lua" "$API/tools/call" | awk '/Requests\/sec/ {print $2}')"
done
echo "wrk runs: $WRK_RATES" >&2
WRK_RATE=$(python3 -c "import statistics, sys; print('%.0f' % statistics.median(float(r) for r in sys.argv[1:]))" $WRK_RATES)
R=$(ratio "$SEED_RATE" "$WRK_RATE")
row "remember pass, $OK/$SECTIONS sections, $CONNS TCP connection(s) in the first run" "$SEED_RATE req/s" "wrk -t1 -c1: $WRK_RATE req/s" "$R" ">= 0.90" "$(verdict "$R" '>=' 0.9)"
kill "$NGINX_PID" 2>/dev/null || true
NGINX_PID=""

# 2. CLAUDE.md discovery versus GNU find with the same prunes and depth.
ENTRIES=$(find "$DATA/code" | wc -l)
T_SEED=$(median env -i HOME="$TMP/nohome" "$SEED" -dry-run -claude-md -code-path "$DATA/code" -memory-path "$TMP/none")
T_FIND=$(median find "$DATA/code" -maxdepth 5 \( -type d \( -name node_modules -o -name vendor -o -name .claude \) -prune \) -o \( -name CLAUDE.md ! -type d -print \))
R=$(ratio "$T_SEED" "$T_FIND")
row "CLAUDE.md discovery, $ENTRIES entries" "${T_SEED}s" "find: ${T_FIND}s" "$R" "<= 1.00" "$(verdict "$R" '<=' 1.0)"

# 3. A dry-run over 10,000 memory files versus grep -c '^#' over the same files.
MB=$(du -sm "$DATA/memory" | cut -f1)
T_SEED=$(median env -i HOME="$DATA/memory" "$SEED" -dry-run)
T_GREP=$(median grep -rc --include='*.md' '^#' "$DATA/memory/.claude/projects")
R=$(ratio "$T_SEED" "$T_GREP")
row "dry-run, 10000 files, $MB MB" "${T_SEED}s" "grep -c: ${T_GREP}s" "$R" "<= 3.00" "$(verdict "$R" '<=' 3.0)"

# 4. Peak memory of a dry-run over one 500 MB file.
SIZE_KB=$(( $(stat -c %s "$DATA/big/memory/big.md") / 1024 ))
/usr/bin/time -f %M -o "$TMP/rss" env -i HOME="$TMP/nohome" "$SEED" -dry-run -memory-path "$DATA/big/memory" >/dev/null
RSS_KB=$(cat "$TMP/rss")
R=$(ratio "$RSS_KB" "$SIZE_KB")
row "peak memory, one $((SIZE_KB / 1024)) MB file" "$((RSS_KB / 1024)) MB" "file: $((SIZE_KB / 1024)) MB" "$R" "<= 1.50" "$(verdict "$R" '<=' 1.5)"

echo
echo "| benchmark | tolv-seed | reference | ratio | target | result |"
echo "|---|---|---|---|---|---|"
printf '%s' "$ROWS"
