#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs every
# target for a given time, all at once or a few at a time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Environment: KORVEL_FUZZ_BUILD (build tree, default build/fuzz),
# KORVEL_FUZZ_JOBS (targets run at once, default all), KORVEL_JOBS (build
# parallelism), KORVEL_CORPUS (public JSON corpus for the seeds, default
# ../shared/corpus). New inputs go to <build>/work/<target>, findings to
# <build>/findings/<target>/; the repository is never written. Exits non-zero
# when a target found a crash, leak, timeout or violated property: fix it and
# copy the input to fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
all_targets=(fuzz_json fuzz_jtok fuzz_msgpack_to_json fuzz_unpack_pack fuzz_unpacker_stream fuzz_zone_unpacker
  fuzz_string_map fuzz_java_text)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
build=${KORVEL_FUZZ_BUILD:-$root/build/fuzz}
corpus=${KORVEL_CORPUS:-$root/../shared/corpus}
jobs=${KORVEL_JOBS:-$(nproc)}
parallel=${KORVEL_FUZZ_JOBS:-${#targets[@]}}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_SANITIZER=address,undefined -DKORVEL_FUZZ_ENGINE=libfuzzer \
  -DKORVEL_BUILD_TOOLS=OFF -DKORVEL_BUILD_JNI=OFF -DKORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_make_seeds "${targets[@]}"

seeds=$build/seeds
"$build/fuzz/fuzz_make_seeds" "$corpus" "$seeds" >/dev/null || echo "fuzz.sh: no seeds from $corpus" >&2

dict_of() {
  case "$1" in
    fuzz_json|fuzz_jtok) echo fuzz/json.dict ;;
    fuzz_string_map) echo fuzz/string_map.dict ;;
    *) echo fuzz/msgpack.dict ;;
  esac
}

run_one() { # target
  local t=$1 work=$build/work/$1 findings=$build/findings/$1
  mkdir -p "$work" "$findings" "$seeds/$t"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
      -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 -close_fd_mask=1 \
      -dict="$(dict_of "$t")" -artifact_prefix="$findings/" \
      "$work" "$seeds/$t" "fuzz/corpus/$t" >"$build/$t.log" 2>&1
}

mkdir -p "$build/work" "$build/findings"
status=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

for t in "${targets[@]}"; do
  log=$build/$t.log
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 || true)
  found=$(find "$build/findings/$t" -type f | wc -l)
  printf '%-22s %12s runs  %-10s findings: %s\n' "$t" "$runs" "$cov" "$found"
  if [ "$found" -ne 0 ] || grep -q -E '^==[0-9]+==ERROR|property violated|runtime error|ABORTING' "$log"; then
    status=1
    find "$build/findings/$t" -type f -printf '  %p\n'
    echo "  log: $log"
  fi
done
exit $status
