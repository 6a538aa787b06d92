#!/bin/sh
# The cost of embedding on one core (bench/embed_bench.cpp), built -O2 against the service's
# embedding layer: per memory (the generated texts of the write benchmarks), per question, and
# the model's memory. The models are those in the model cache (fetched there by a first start of
# the service with --embedding-model, or by the embedding tests), or the folders given.
#   bench/embed_bench.sh [FOLDER ...]   (BENCH_BUILD: the Release build folder, default build-bench)
set -eu
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLV_SEED_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tolv_service_embed >/dev/null
${CXX:-c++} -std=c++20 -O2 -I. -o "$BUILD/embed_bench" bench/embed_bench.cpp "$BUILD/service/embed/libtolv_service_embed.a" \
  "$BUILD/service/core/libtolv_service_core.a" $(pkg-config --libs openblas libcurl) -lpthread
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tolv-memory-service/models
if [ "$#" -eq 0 ]; then
  set -- "$CACHE"/*
fi
echo "| model | weights in memory | read | per memory, one core | per question p50 | p99 | resident after |"
echo "|---|---|---|---|---|---|---|"
for folder in "$@"; do
  [ -f "$folder/model.safetensors" ] && [ -f "$folder/1_Pooling/config.json" -o -f "$folder/sentence_bert_config.json" ] || continue
  OPENBLAS_NUM_THREADS=1 "$BUILD/embed_bench" "$folder"
done
