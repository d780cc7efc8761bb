#!/usr/bin/env bash
# Benchmarks the Java binding beside Jackson (JSON text to CBOR and back; streaming as the
# reference, the tree model beside it) over messages.ndjson (per message), twitter.json and
# citm_catalog.json, String and bytes APIs, in one JVM with every row interleaved over rounds.
# Installs what is missing (Debian packages only), builds libKorvel.so in build/java-bench,
# compiles the class and the benchmark, and prints the table of ratios.
# Usage: scripts/java-bench.sh [rounds [milliseconds per row and round]]
#   (corpus: KORVEL_CORPUS, else ../shared/corpus; more JVM options, one a line:
#   KORVEL_JAVA_OPTS, e.g. $'-Dkorvel.bench.only=.*bytes decode.*' to run only those rows
#   beside their references)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpus=${KORVEL_CORPUS:-$root/../shared/corpus}
dir=${KORVEL_JAVA_BENCH_DIR:-$root/build/java-bench}
jobs=${KORVEL_JOBS:-$(nproc)}

scripts/deps.sh build java-bench

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" --target Korvel -j "$jobs" >/dev/null

jars=/usr/share/java/jackson-core.jar:/usr/share/java/jackson-databind.jar:/usr/share/java/jackson-annotations.jar:/usr/share/java/jackson-dataformat-cbor.jar
rm -rf "$dir/java-bench-classes"
mkdir -p "$dir/java-bench-classes"
javac -encoding UTF-8 -d "$dir/java-bench-classes" -cp "$jars" \
  java/annotations/org/jetbrains/annotations/Nullable.java \
  java/src/com/vexa/communication/messages/KorvelAPI.java \
  java/bench/com/vexa/communication/messages/KorvelBench.java
# An application's own class of the seven natives, loaded apart and bound to a copy of the
# library, for the exported msgpackToJson native's row.
rm -rf "$dir/java-bench-app"
mkdir -p "$dir/java-bench-app/classes"
javac -encoding UTF-8 -d "$dir/java-bench-app/classes" java/test-app/com/vexa/communication/messages/KorvelAPI.java
cp "$dir/libKorvel.so" "$dir/java-bench-app/libKorvel-app.so"

# A fixed, pre-touched heap: no page faults or heap growth inside the timed passes.
extra=()
if [ -n "${KORVEL_JAVA_OPTS:-}" ]; then mapfile -t extra <<<"$KORVEL_JAVA_OPTS"; fi
java -Xms2g -Xmx2g -XX:+AlwaysPreTouch "${extra[@]}" -Djava.library.path="$dir" \
  -Dkorvel.bench.appClasses="$dir/java-bench-app/classes" \
  -Dkorvel.bench.appLibrary="$dir/java-bench-app/libKorvel-app.so" -cp "$dir/java-bench-classes:$jars" \
  com.vexa.communication.messages.KorvelBench "$corpus" "${1:-9}" "${2:-150}"
