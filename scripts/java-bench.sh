#!/usr/bin/env bash
# Benchmarks the Java binding beside Jackson (JSON text to CBOR and back) over the corpus files
# messages.ndjson and twitter.json. Installs what is missing (Debian packages only), builds
# libKorvel.so in build/java-bench, compiles the class and the benchmark, and prints the table.
# Usage: scripts/java-bench.sh [seconds per measurement]   (corpus: KORVEL_CORPUS, ../shared/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
corpus=${KORVEL_CORPUS:-$root/../shared/corpus}
dir=${KORVEL_JAVA_BENCH_DIR:-$root/build/java-bench}
jobs=${KORVEL_JOBS:-$(nproc)}

scripts/deps.sh build java-bench

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" --target Korvel -j "$jobs" >/dev/null

jars=/usr/share/java/jackson-core.jar:/usr/share/java/jackson-databind.jar:/usr/share/java/jackson-dataformat-cbor.jar
rm -rf "$dir/java-bench-classes"
mkdir -p "$dir/java-bench-classes"
javac -encoding UTF-8 -d "$dir/java-bench-classes" -cp "$jars" \
  java/src/com/vexa/communication/messages/KorvelAPI.java \
  java/bench/com/vexa/communication/messages/KorvelBench.java
java -Djava.library.path="$dir" -cp "$dir/java-bench-classes:$jars" \
  com.vexa.communication.messages.KorvelBench "$corpus" "${1:-3}"
