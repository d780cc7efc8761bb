#!/usr/bin/env bash
# Stream conversion on all cores against one thread: encode --lines and
# decode --lines of a 100 MB NDJSON file built from messages.ndjson (in /tmp,
# never in the tree), rows interleaved over rounds after a warm-up. Prints
# each round's throughput, the speed-up of -T 0 over -T 1 with its spread,
# the target (0.7 x cores), the ceiling that reading the file alone on all
# cores sets (bench/read_floor.cpp, into blocks of small pages and of one
# huge page), the fixed cost of a run (a one-line file: the process's start
# and exit, no threads) with the best ratio it leaves at perfect scaling,
# and the load average before and after.
# Usage: bench/stream_threads.sh [TOOL] [ROUNDS]   (TOOL default build/rel/tools/korvel, 5 rounds)
# Environment: KORVEL_CORPUS_DIR (default ../shared/corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/rel/tools/korvel}
rounds=${2:-5}
corpus=${KORVEL_CORPUS_DIR:-../shared/corpus}/messages.ndjson
[ -r "$corpus" ] || { echo "skipped: $corpus is absent" >&2; exit 0; }
big=/tmp/korvel-stream-100MB.ndjson
if [ ! -s "$big" ]; then
  size=$(wc -c <"$corpus")
  for _ in $(seq $(((100 * 1000 * 1000 + size - 1) / size))); do cat "$corpus"; done >"$big"
fi
packed=/tmp/korvel-stream-100MB.packed
"$tool" encode --lines -T 0 -f -i "$big" -o "$packed"
bytes=$(wc -c <"$big")
cores=$(nproc)
echo "input $bytes bytes of NDJSON, $(wc -c <"$packed") packed; $cores cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

seconds() { # command...
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
# The floor: all threads only reading the file in the tool's pieces.
floor=/tmp/korvel-read-floor
c++ -O2 -std=c++20 -pthread bench/read_floor.cpp -o "$floor"
for threads in 1 0; do  # warm-up
  seconds "$tool" encode --lines -T "$threads" -i "$big" >/dev/null
done
one_line=/tmp/korvel-stream-one-line.ndjson
head -n 1 "$corpus" >"$one_line"
declare -A ratios floors huge_floors
for op in encode decode; do ratios[$op]="" floors[$op]="" huge_floors[$op]=""; done
fixed="" best=""
for round in $(seq "$rounds"); do
  for op in encode decode; do
    in=$big
    [ "$op" = decode ] && in=$packed
    t1=$(seconds "$tool" "$op" --lines -T 1 -i "$in" -o /dev/null)
    t0=$(seconds "$tool" "$op" --lines -T 0 -i "$in" -o /dev/null)
    r=$(echo "$t1 / $t0" | bc -l)
    ratios[$op]+="$r "
    read_only=$("$floor" "$in" 0)
    floors[$op]+="$(echo "$t1 / $read_only" | bc -l) "
    huge_read=$("$floor" "$in" 0 huge)
    huge_floors[$op]+="$(echo "$t1 / $huge_read" | bc -l) "
    printf 'round %d %s: -T 1 %7.1f MB/s, -T 0 %7.1f MB/s, x%.2f; reading alone on all cores %7.1f MB/s (huge pages %7.1f)\n' \
      "$round" "$op" "$(echo "$bytes / $t1 / 1000000" | bc -l)" "$(echo "$bytes / $t0 / 1000000" | bc -l)" "$r" \
      "$(echo "$(wc -c <"$in") / $read_only / 1000000" | bc -l)" "$(echo "$(wc -c <"$in") / $huge_read / 1000000" | bc -l)"
    if [ "$op" = encode ]; then
      f=$(seconds "$tool" encode --lines -T 0 -i "$one_line" -o /dev/null)
      fixed+="$(echo "$f * 1000" | bc -l) "
      best+="$(echo "$t1 / ($f + $t1 / $cores)" | bc -l) "
    fi
  done
done
for op in encode decode; do
  # shellcheck disable=SC2086
  read -r min max < <(printf '%s\n' ${ratios[$op]} | sort -g | sed -n '1p;$p' | paste -sd' ')
  printf '%s: -T 0 is x%.2f .. x%.2f of -T 1 (target x%.1f = 0.7 x %d cores)\n' "$op" "$min" "$max" \
    "$(echo "0.7 * $cores" | bc -l)" "$cores"
  # shellcheck disable=SC2086
  read -r min max < <(printf '%s\n' ${floors[$op]} | sort -g | sed -n '1p;$p' | paste -sd' ')
  printf '%s: reading the input alone on all cores is x%.2f .. x%.2f of converting it on one\n' "$op" "$min" "$max"
  # shellcheck disable=SC2086
  read -r min max < <(printf '%s\n' ${huge_floors[$op]} | sort -g | sed -n '1p;$p' | paste -sd' ')
  printf '%s: the same into huge pages is x%.2f .. x%.2f\n' "$op" "$min" "$max"
done
# shellcheck disable=SC2086
read -r min max < <(printf '%s\n' $fixed | sort -g | sed -n '1p;$p' | paste -sd' ')
printf 'a one-line file: %.1f .. %.1f ms' "$min" "$max"
# shellcheck disable=SC2086
read -r min max < <(printf '%s\n' $best | sort -g | sed -n '1p;$p' | paste -sd' ')
printf ', which leaves encode at best x%.2f .. x%.2f\n' "$min" "$max"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
