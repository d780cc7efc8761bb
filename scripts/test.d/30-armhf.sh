#!/usr/bin/env bash
# Cross-builds the library, the whole C++ test suite and the fuzz targets'
# replay driver for 32-bit ARM (KORVEL_CROSS_ARCH=aarch64 for 64-bit ARM) and
# runs them under qemu-user. Checks that libKorvel.so's LOAD segments are
# aligned to 16 KB, as Android requires. The cross g++ 12 inlines libstdc++
# differently and reports false array-bounds/restrict warnings in test code,
# so warnings are errors only for the library's own sources here.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${KORVEL_CROSS_ARCH:-armhf}
dir=${KORVEL_BUILD_ROOT:-$PWD/build}/test-$arch
jobs=${KORVEL_JOBS:-$(nproc)}
bash scripts/deps.sh cross
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_FUZZ=ON -DKORVEL_WERROR=OFF \
  -DKORVEL_BUILD_JNI=OFF -DKORVEL_BUILD_TOOLS=ON >/dev/null
find "$dir/CMakeFiles/korvel_objects.dir" -name '*.o' -delete 2>/dev/null || true
cmake --build "$dir" -j "$jobs" --target korvel_objects 2>&1 | tee "$dir/library-build.log"
if grep -q 'warning:' "$dir/library-build.log"; then
  echo "warnings in the library's sources" >&2
  exit 1
fi
cmake --build "$dir" -j "$jobs"

lib=$(find "$dir" -maxdepth 1 -name 'libKorvel.so*' -type f | head -1)
file "$lib" 2>/dev/null || true
readelf -lW "$lib" | awk '
  $1 == "LOAD" { n++; if ($NF != "0x4000" && $NF != "0x10000") bad = bad " " $NF }
  END { if (n == 0) { print "no LOAD segments"; exit 1 }
        if (bad != "") { print "LOAD segments not 16 KB-aligned:" bad; exit 1 }
        print n " LOAD segments, all 16 KB-aligned" }'

(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200)
