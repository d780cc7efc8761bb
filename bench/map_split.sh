#!/usr/bin/env bash
# The trainer measured on unseen messages: trains on the odd lines of
# messages.ndjson, measures the packed size (against compact JSON) on the even
# lines, and counts the messages the map would corrupt. Ratios are of the
# compact JSON (266,439 bytes); entries count Modified UTF-8 twins too. Runs the default and
# the options given as arguments, one row each.
# Usage: bench/map_split.sh [TOOL] ["OPTIONS"]...   (TOOL default build/rel/tools/korvel)
# Environment: KORVEL_CORPUS_DIR (default ../shared/corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/rel/tools/korvel}
[ $# -gt 0 ] && shift
corpus=${KORVEL_CORPUS_DIR:-../shared/corpus}/messages.ndjson
[ -r "$corpus" ] || { echo "skipped: $corpus is absent" >&2; exit 0; }
work=$(mktemp -d /tmp/korvel-split-XXXXXX)
trap 'rm -rf "$work"' EXIT
awk 'NR % 2 == 1' "$corpus" >"$work/train.ndjson"
awk 'NR % 2 == 0' "$corpus" >"$work/test.ndjson"
[ $# -gt 0 ] || set -- "" "--min-count 2 --charge-entries" "--min-count 2" "--control-codes" \
  "--control-codes --min-count 2 --charge-entries"
printf '%-48s %8s %9s %12s %7s %9s\n' options entries map_bytes packed_bytes ratio corrupted
for options in "$@"; do
  # shellcheck disable=SC2086
  said=$("$tool" map train $options -f -o "$work/map.json" "$work/train.ndjson" 2>&1)
  entries=$(sed -n 's/.*; \([0-9]*\) entries in a map.*/\1/p' <<<"$said")
  row=$("$tool" stats -m "$work/map.json" "$work/test.ndjson" | tail -1)
  check=$("$tool" map check -m "$work/map.json" "$work/test.ndjson" 2>&1 || true)
  corrupted=$(sed -n 's/.*would corrupt \([0-9]*\) of.*/\1/p' <<<"$check")
  printf '%-48s %8s %9s %12s %7s %9s\n' "${options:-(default)}" "$entries" "$(wc -c <"$work/map.json")" \
    "$(awk '{print $7}' <<<"$row")" "$(awk '{print $8}' <<<"$row")" "${corrupted:-0}"
done
