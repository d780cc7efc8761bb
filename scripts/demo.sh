#!/usr/bin/env bash
# The library's main job on a sample: trains a string map from
# examples/messages.ndjson, then takes examples/message.json to a packed
# message and back, with the sizes. Installs what building needs, builds the
# korvel tool into a tree of its own, build/demo/ (KORVEL_DEMO_DIR overrides),
# and keeps its output in build/demo/out/. That tree has no Java binding, so
# the demo needs no JDK; the README's build in build/ is left untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORVEL_DEMO_DIR:-build/demo}

scripts/deps.sh build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_JNI=OFF >/dev/null
cmake --build "$build" --target korvel -j "${KORVEL_JOBS:-$(nproc)}" >/dev/null
korvel=$build/tools/korvel
out=$build/out
rm -rf "$out" && mkdir -p "$out"   # a fresh output folder on every run

step() { printf '\n== %s\n' "$*"; }
size() { wc -c <"$1" | tr -d ' '; }

step "train a string map on examples/messages.ndjson"
"$korvel" map train -f -o "$out/map.json" examples/messages.ndjson

step "the message, examples/message.json ($(size examples/message.json) bytes)"
cat examples/message.json

step "JSON -> packed, without and with the map"
"$korvel" encode -f -i examples/message.json -o "$out/plain.packed"
"$korvel" encode -f -m "$out/map.json" -i examples/message.json -o "$out/message.packed"
"$korvel" check "$out/message.packed"
"$korvel" dump -m "$out/map.json" "$out/message.packed"

step "packed -> JSON (the library's text: booleans print as strings, floats with six decimals)"
"$korvel" decode -m "$out/map.json" "$out/message.packed" | tee "$out/message.decoded.json"

step "sizes"
"$korvel" stats -m "$out/map.json" examples/message.json
printf '%-34s %6s bytes\n' "JSON as written" "$(size examples/message.json)" \
  "packed, no map" "$(size "$out/plain.packed")" \
  "packed with the map" "$(size "$out/message.packed")" \
  "JSON decoded back" "$(size "$out/message.decoded.json")"
"$korvel" map check -m "$out/map.json" examples/message.json examples/messages.ndjson
