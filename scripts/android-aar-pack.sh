#!/usr/bin/env bash
# Packs libraries that are already built, one per Android ABI, into an AAR:
#
#   classes.jar                                   the Java binding (korvel.jar)
#   AndroidManifest.xml                           the package and its minSdkVersion
#   proguard.txt                                  keep rules that R8 applies in the app
#   jni/<abi>/libKorvel.so                        what Gradle packs into the APK
#   prefab/prefab.json                            Prefab: the package,
#   prefab/modules/korvel/module.json             its one module,
#   prefab/modules/korvel/include/korvel/*.h      the C headers,
#   prefab/modules/korvel/libs/android.<abi>/     and per ABI abi.json and libKorvel.so,
#                                                 so that an app's own C++ can link it too
#
# Usage: android-aar-pack.sh -o OUT.aar -v VERSION -j CLASSES.jar -r RULES.pro -H INCLUDE_DIR
#                            [-a API] [-n NDK_MAJOR] ABI=LIBRARY...
# The libraries are packed as given: strip them first. Needs the JDK's jar.
set -euo pipefail

usage() {
  sed -n "14,15s/^# //p" "$0" >&2
  exit 2
}

out="" version="" jar_file="" rules="" headers="" api=21 ndk=27
while getopts "o:v:j:r:H:a:n:h" opt; do
  case "$opt" in
    o) out=$OPTARG ;;
    v) version=$OPTARG ;;
    j) jar_file=$OPTARG ;;
    r) rules=$OPTARG ;;
    H) headers=$OPTARG ;;
    a) api=$OPTARG ;;
    n) ndk=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$out" ] && [ -n "$version" ] && [ -n "$jar_file" ] && [ -n "$rules" ] && [ -n "$headers" ] && [ $# -gt 0 ] || usage
fail() { echo "android-aar-pack.sh: $*" >&2; exit 1; }
for f in "$jar_file" "$rules"; do [ -f "$f" ] || fail "$f: no such file"; done
[ -d "$headers" ] || fail "$headers: no such directory"
case "$api$ndk" in *[!0-9]*) fail "the API level and the NDK's major version are numbers" ;; esac
JAR=${JAVA_HOME:+$JAVA_HOME/bin/}jar
command -v "$JAR" >/dev/null || fail "no jar (a JDK) on PATH or in JAVA_HOME"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/aar
module=$root/prefab/modules/korvel
mkdir -p "$module/include"

cp "$jar_file" "$root/classes.jar"
cp "$rules" "$root/proguard.txt"
cp -R "$headers" "$module/include/"
cat >"$root/AndroidManifest.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="com.vexa.communication.messages">
    <uses-sdk android:minSdkVersion="$api" />
</manifest>
EOF
cat >"$root/prefab/prefab.json" <<EOF
{
  "schema_version": 2,
  "name": "korvel",
  "version": "$version",
  "dependencies": []
}
EOF
# The file is libKorvel.so, not the default lib<module>.so.
cat >"$module/module.json" <<EOF
{
  "export_libraries": [],
  "library_name": "libKorvel"
}
EOF

abis=""
for pair in "$@"; do
  abi=${pair%%=*}
  lib=${pair#*=}
  [ "$abi" != "$pair" ] && [ -n "$abi" ] || fail "$pair: give ABI=LIBRARY"
  case "$abi" in
    arm64-v8a | armeabi-v7a | x86_64 | x86) ;;
    *) fail "$abi: not an Android ABI (arm64-v8a, armeabi-v7a, x86_64, x86)" ;;
  esac
  case " $abis " in *" $abi "*) fail "$abi given twice" ;; esac
  abis="$abis $abi"
  [ -f "$lib" ] || fail "$lib: no such file"
  mkdir -p "$root/jni/$abi" "$module/libs/android.$abi"
  cp "$lib" "$root/jni/$abi/libKorvel.so"
  cp "$lib" "$module/libs/android.$abi/libKorvel.so"
  # The library's interface is C alone and its C++ runtime is linked in and hidden, so the app
  # may use any STL.
  cat >"$module/libs/android.$abi/abi.json" <<EOF
{
  "abi": "$abi",
  "api": $api,
  "ndk": $ndk,
  "stl": "none",
  "static": false
}
EOF
done

mkdir -p "$(dirname "$out")"
rm -f "$out"
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$root" && "$JAR" --create --no-manifest --file "$out_abs" .)
echo "android-aar-pack.sh: $out for$abis"
