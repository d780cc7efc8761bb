#!/usr/bin/env bash
# Cross-builds the library, the whole C++ test suite and the fuzz targets'
# replay driver for 32-bit ARM (KORVEL_CROSS_ARCH=aarch64 for 64-bit ARM) and
# runs them under qemu-user. Checks that libKorvel.so's LOAD segments are
# aligned to 16 KB, as Android requires.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${KORVEL_CROSS_ARCH:-armhf}
dir=${KORVEL_BUILD_ROOT:-$PWD/build}/test-$arch
jobs=${KORVEL_JOBS:-$(nproc)}
bash scripts/deps.sh cross
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_FUZZ=ON -DKORVEL_WERROR=ON \
  -DKORVEL_BUILD_JNI=OFF -DKORVEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

lib=$(find "$dir" -maxdepth 1 -name 'libKorvel.so*' -type f | head -1)
file "$lib" 2>/dev/null || true
readelf -lW "$lib" | awk '
  $1 == "LOAD" { n++; if ($NF != "0x4000" && $NF != "0x10000") bad = bad " " $NF }
  END { if (n == 0) { print "no LOAD segments"; exit 1 }
        if (bad != "") { print "LOAD segments not 16 KB-aligned:" bad; exit 1 }
        print n " LOAD segments, all 16 KB-aligned" }'

(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200)
