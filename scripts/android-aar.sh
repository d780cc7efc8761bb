#!/usr/bin/env bash
# Builds korvel-VERSION.aar for Android apps: libKorvel.so for arm64-v8a, armeabi-v7a, x86_64
# and x86 with the NDK's own CMake toolchain file, stripped, and the Java binding's jar from a
# host build, packed by scripts/android-aar-pack.sh (see there for what the archive holds).
#
# Usage: ANDROID_NDK_HOME=/path/to/ndk scripts/android-aar.sh [OUT_DIR]   (default: build/aar)
#
# API level 21 (Android 5.0), the lowest that current NDKs build for; ANDROID_API overrides it.
# Every LOAD segment is 16 KB-aligned (the library's link options), which devices with 16 KB
# pages need of the 64-bit ABIs, and which the 32-bit ones take as well. KORVEL_JOBS sets the
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out_dir=${1:-$root/build/aar}
api=${ANDROID_API:-21}
jobs=${KORVEL_JOBS:-$(nproc)}
fail() { echo "android-aar.sh: $*" >&2; exit 1; }

ndk=${ANDROID_NDK_HOME:-${ANDROID_NDK_ROOT:-}}
[ -n "$ndk" ] || fail "set ANDROID_NDK_HOME to the NDK (r23 or later)"
toolchain=$ndk/build/cmake/android.toolchain.cmake
[ -f "$toolchain" ] || fail "$toolchain not found: is ANDROID_NDK_HOME an NDK?"
ndk_major=$(sed -n 's/^Pkg.Revision *= *\([0-9]*\).*/\1/p' "$ndk/source.properties" 2>/dev/null)
[ -n "$ndk_major" ] || fail "no Pkg.Revision in $ndk/source.properties"
strip=$(ls "$ndk"/toolchains/llvm/prebuilt/*/bin/llvm-strip 2>/dev/null | head -1)
[ -x "$strip" ] || fail "the NDK's llvm-strip was not found"
version=$(sed -n 's/^project(Korvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The jar from a host build: the Java classes are the same for every ABI.
host=$root/build/aar-host
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TOOLS=OFF -DKORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$host" -j "$jobs" --target korvel_jar

libs=()
for abi in arm64-v8a armeabi-v7a x86_64 x86; do
  dir=$root/build/android-$abi
  # ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES asks NDKs from r27 for 16 KB pages too; older ones
  # ignore it, and the library's own -z max-page-size=16384 applies either way.
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DANDROID_ABI=$abi \
    -DANDROID_PLATFORM=android-$api -DANDROID_STL=c++_static -DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON \
    -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TOOLS=OFF -DKORVEL_BUILD_JAR=OFF -DKORVEL_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$dir" -j "$jobs" --target Korvel
  mkdir -p "$dir/stripped"
  "$strip" --strip-unneeded -o "$dir/stripped/libKorvel.so" "$dir/libKorvel.so"
  case "$abi" in
    arm64-v8a | x86_64)
      readelf -lW "$dir/stripped/libKorvel.so" | awk -v abi=$abi '
        $1 == "LOAD" { n++; if ($NF != "0x4000" && $NF != "0x10000") bad = bad " " $NF }
        END { if (n == 0 || bad != "") { print abi ": LOAD segments not 16 KB-aligned:" bad; exit 1 } }' ;;
  esac
  libs+=("$abi=$dir/stripped/libKorvel.so")
done

bash scripts/android-aar-pack.sh -o "$out_dir/korvel-$version.aar" -v "$version" -j "$host/korvel.jar" \
  -r java/META-INF/proguard/korvel.pro -H include/korvel -a "$api" -n "$ndk_major" "${libs[@]}"
