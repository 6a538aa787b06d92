#!/bin/sh
# The whole job on this machine: start a local memory service on a free loopback port with a
# fresh database and a generated key, import examples/home into it with tolv-seed, stop the
# service, print what it stored, and recall one memory through MCP as an assistant would.
# Temporary files are removed however the script ends.
#
#   sh tools/demo.sh              (or: make demo)
#   TOLV_DEMO_BIN=build-x/bin sh tools/demo.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${TOLV_DEMO_BIN:-$root/build/bin}
home="$root/examples/home"
for program in tolv-seed tolv-memory-service; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; run 'make build' first" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-demo.XXXXXX")
service_pid=""
# Asks the service to stop and waits for it; one that is still there after 10 s is killed.
stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  waited=0
  while kill -0 "$service_pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

cleanup() {
  status=$?
  if [ -n "$service_pid" ]; then
    stop_service
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/service.log" ]; then
    echo "demo: the service's log:" >&2
    cat "$work/service.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh key for this run only. It reaches the service through its environment; tolv-seed
# takes it as -api-key, its only way. It is never printed.
key=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')

: >"$work/service.out"
TOLV_MEMORY_SERVICE_KEY=$key "$bin/tolv-memory-service" --listen 127.0.0.1:0 --db "$work/memories.db" \
  >"$work/service.out" 2>"$work/service.log" &
service_pid=$!

# The service's first line on standard output is "listening on HOST:PORT".
address=""
tries=0
while [ -z "$address" ]; do
  address=$(sed -n 's/^listening on //p' "$work/service.out" || true)
  [ -n "$address" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "demo: the memory service did not start" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    echo "demo: the memory service did not report its address" >&2
    exit 1
  fi
  sleep 0.1
done
echo "Memory service listening on $address (database in a temporary folder)"
echo "Importing examples/home (HOME for this run)"
echo

HOME="$home" "$bin/tolv-seed" -plans -claude-md -api "http://$address/api/v1/mcp" -api-key "$key" \
  | tee "$work/import.out"

stop_service

echo
echo "Stored memories:"
"$bin/tolv-memory-service" --list --db "$work/memories.db"

if ! grep -q '| Errors: 0$' "$work/import.out"; then
  echo "demo: some sections were not stored" >&2
  exit 1
fi

# An assistant's session over MCP's standard input and output transport: initialize, the
# initialized notification, then one tolv_recall call. Only the call's answer (id 2) is kept.
query='{"query":"webhook retries","project":"shop","limit":1}'
echo
echo "Recall through MCP (tolv-memory-service --stdio, tools/call tolv_recall $query):"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"tolv-demo","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"tolv_recall\",\"arguments\":$query}}" \
  | "$bin/tolv-memory-service" --stdio --db "$work/memories.db" 2>>"$work/service.log" \
  | grep '^{"jsonrpc":"2.0","id":2,' >"$work/recall.json" || true
# The answer's text rendering, JSON escapes undone: the first "text" member of its content.
sed -e 's/^.*"content":\[{"type":"text","text":"//' -e 's/"}\],"structuredContent".*$//' \
  -e 's/\\n/\
/g' -e 's/\\"/"/g' -e 's/\\\\/\\/g' "$work/recall.json" | sed '/./s/^/  /' | tee "$work/recall.out"
if ! grep -q 'Webhook retries charged twice' "$work/recall.out"; then
  echo "demo: the recall through MCP did not find the imported memory" >&2
  exit 1
fi
