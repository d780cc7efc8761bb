#!/usr/bin/env bash
# Packs an AAR with the host's libKorvel.so standing in for every Android ABI, unpacks it, and
# runs the tests in the JVM with the archive's classes.jar and its jni/ library: KorvelAarTest
# checks the archive itself, the others that its classes work.
# Usage: check.sh PACK_SCRIPT VERSION HOST_LIBRARY CLASSES_JAR RULES HEADERS JAVA TEST_CLASSPATH TEST_CLASS...
set -euo pipefail
pack=$1 version=$2 lib=$3 classes=$4 rules=$5 headers=$6 java=$7 test_path=$8
shift 8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
aar=$work/korvel-$version.aar
abis=(arm64-v8a armeabi-v7a x86_64 x86)
bash "$pack" -o "$aar" -v "$version" -j "$classes" -r "$rules" -H "$headers" -a 21 -n 27 \
  "${abis[@]/%/=$lib}"
mkdir "$work/unpacked"
(cd "$work/unpacked" && "$(dirname "$java")/jar" xf "$aar")
"$java" -Xcheck:jni -Djava.library.path="$work/unpacked/jni/x86_64" \
  -Dkorvel.aar="$aar" -Dkorvel.aar.unpacked="$work/unpacked" -Dkorvel.version="$version" \
  -Dkorvel.aar.api=21 -Dkorvel.aar.ndk=27 -Dkorvel.rules="$rules" -Dkorvel.headers="$headers" \
  -cp "$work/unpacked/classes.jar:$test_path" com.vexa.communication.messages.KorvelTestMain "$@"
