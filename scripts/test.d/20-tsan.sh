#!/usr/bin/env bash
# ThreadSanitizer: the thread stress test (conversions while maps are
# installed and freed, streaming zones freed on other threads) and the
# streaming unpacker's own tests, built with clang -fsanitize=thread.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${KORVEL_BUILD_ROOT:-$PWD/build}/test-tsan
jobs=${KORVEL_JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEL_SANITIZER=thread \
  -DKORVEL_BUILD_TOOLS=OFF -DKORVEL_BUILD_JNI=OFF >/dev/null
targets=(test_threads)
[ -e tests/msgpack/test_unpacker.cpp ] && targets+=(test_unpacker)
[ -e tests/map/test_string_map.cpp ] && targets+=(test_string_map)
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for t in "${targets[@]}"; do
  echo "-- $t"
  "$dir/tests/$t" --gtest_brief=1
done
