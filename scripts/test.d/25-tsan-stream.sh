#!/usr/bin/env bash
# ThreadSanitizer over the tool's stream mode: encode --lines and decode
# --lines on several threads (the tool's own tests of streams, and of a
# stream that a NUL byte ends), built with
# clang -fsanitize=thread. Only the tool and its test are built.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${KORVEL_BUILD_ROOT:-$PWD/build}/test-tsan-stream
jobs=${KORVEL_JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEL_SANITIZER=thread \
  -DKORVEL_BUILD_TOOLS=ON -DKORVEL_BUILD_JNI=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target korvel test_cli
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$dir/tests/test_cli" --gtest_brief=1 --gtest_filter='Cli.Stream*:Cli.ANulByte*'
