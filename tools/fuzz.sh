#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a chosen time (seconds, default 60)
# on a copy of its seed corpus, so the checked-in corpus is never changed. The targets are those
# of fuzz/targets.txt unless named.
#   tools/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
TARGETS=${*:-$(cat fuzz/targets.txt)}
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLV_SEED_FUZZ=ON -DTOLV_SEED_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
status=0
for t in $TARGETS; do
  mkdir -p "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/" 2>/dev/null || true
  dict=""
  [ -f "fuzz/$t.dict" ] && dict="-dict=fuzz/$t.dict"
  printf '%-17s %4ss ... ' "$t" "$SECONDS_EACH"
  # shellcheck disable=SC2086
  if "$BUILD/bin/$t" $dict -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1; then
    runs=$(grep -o 'Done [0-9]* runs' "$work/$t.log" | tail -1)
    echo "ok ($runs, corpus $(ls "$work/$t" | wc -l) inputs)"
  else
    echo "FAILED"
    tail -40 "$work/$t.log"
    mkdir -p fuzz/crashes && cp "$work/$t-"* fuzz/crashes/ 2>/dev/null || true
    status=1
  fi
done
exit $status
