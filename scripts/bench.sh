#!/usr/bin/env bash
# Builds the benchmarks in Release and prints the side-by-side table: Korvel's
# encode and decode against nlohmann::json, RapidJSON and simdjson (Debian
# packages, installed when missing; benchmark-only, never linked into the
# library) on the corpus and on generated stress inputs, and the speed
# targets judged from interleaved rounds against the peers; then the threads
# table (bench/bench_threads.cpp): messages/s on 1 to all cores, with and
# without the string map; then the map's table (bench/bench_map.cpp): encode
# and decode with and without the map, beside zstd -1 with a dictionary, on
# messages.ndjson with the map the trainer makes of it and on the held-out
# split (train on the odd lines, convert the even lines). Takes about ten
# minutes.
# Usage: scripts/bench.sh [--quick] [--inputs=SUBSTRING] [benchmark flags]
#   (--quick applies to both; the other flags to the side-by-side table)
# Environment: KORVEL_CORPUS_DIR (default ../shared/corpus), KORVEL_JOBS,
# KORVEL_BENCH_BUILD (build tree, default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KORVEL_JOBS:-$(nproc)}
dir=${KORVEL_BENCH_BUILD:-$root/build/bench}

scripts/deps.sh build bench

args=(-DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON -DKORVEL_BUILD_TOOLS=ON -DKORVEL_BUILD_JNI=OFF)
[ -n "${KORVEL_CORPUS_DIR:-}" ] && args+=(-DKORVEL_CORPUS_DIR="$KORVEL_CORPUS_DIR")
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --target bench_compare bench_threads bench_map korvel -j "$jobs" >/dev/null

# nlohmann's writer and reader recurse once per nesting level: the
# 100,000-level stress input needs a deep stack (the row says so otherwise).
ulimit -s 1048576 2>/dev/null || true
"$dir/bench/bench_compare" "$@"
threads_args=()
for a in "$@"; do [ "$a" = --quick ] && threads_args+=(--quick); done
"$dir/bench/bench_threads" "${threads_args[@]}"

# The map's table, with maps the trainer makes (as bench/map_split.sh does).
messages=${KORVEL_CORPUS_DIR:-$root/../shared/corpus}/messages.ndjson
if [ -r "$messages" ]; then
  work=$(mktemp -d /tmp/korvel-bench-map-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  awk 'NR % 2 == 1' "$messages" >"$work/train.ndjson"
  "$dir/tools/korvel" map train -o "$work/map.json" "$messages" 2>/dev/null
  "$dir/tools/korvel" map train -o "$work/split.json" "$work/train.ndjson" 2>/dev/null
  echo
  KORVEL_CORPUS=$(dirname "$messages") "$dir/bench/bench_map" "${threads_args[@]}" "$work/map.json" "$work/split.json"
else
  echo "map table skipped: $messages is absent" >&2
fi
