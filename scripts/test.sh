#!/usr/bin/env bash
# Runs every test of Korvel on a fresh Debian machine, installing what is
# missing: the unit tests (plain and ASan+UBSan), the ABI checks and the Java
# tests, then the further stages below. Exits non-zero on the first failure.
# Build trees go to build/test-*; KORVEL_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KORVEL_JOBS:-$(nproc)}

scripts/deps.sh build test

# A decimal-comma locale for the locale-independence tests.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen 2>/dev/null || true
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi

stage() { printf '\n==== %s ====\n' "$*"; }

# Said once here, rather than left to each test's skipped line.
corpus=$(realpath -m "$root/../shared/corpus")
if [ ! -d "$corpus" ]; then
  echo "note: the public JSON corpus $corpus is absent: the tests that read it report themselves skipped"
fi

run_suite() { # name, cmake args...
  local name=$1; shift
  local dir=$root/build/test-$name
  stage "$name: configure and build"
  cmake -S "$root" -B "$dir" -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  stage "$name: test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite release -DCMAKE_BUILD_TYPE=Release
run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZER=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Further stages (each a script of its own) run when present.
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  stage "$(basename "$extra" .sh)"
  KORVEL_JOBS=$jobs bash "$extra"
done

stage "all tests passed"
