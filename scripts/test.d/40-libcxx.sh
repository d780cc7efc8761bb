#!/usr/bin/env bash
# The C++ test suite built with clang and libc++ (the C++ library of the
# Android NDK), GoogleTest compiled from source against it.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${KORVEL_BUILD_ROOT:-$PWD/build}/test-libcxx
jobs=${KORVEL_JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/clang-libcxx.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON \
  -DKORVEL_BUILD_JNI=OFF -DKORVEL_BUILD_TOOLS=ON >/dev/null
cmake --build "$dir" -j "$jobs"
# Nothing of libstdc++ may be linked in.
if ldd "$dir"/libKorvel.so* "$dir"/tests/test_* 2>/dev/null | grep -q 'libstdc++'; then
  echo "libstdc++ is linked into the libc++ build" >&2
  exit 1
fi
(cd "$dir" && ctest --output-on-failure -j "$jobs")
