#!/usr/bin/env bash
# Every fuzz target for a short time (KORVEL_FUZZ_SECONDS, default 20 s each,
# two at a time), after replaying its checked-in corpus. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/../.."
KORVEL_FUZZ_BUILD=${KORVEL_FUZZ_BUILD:-${KORVEL_BUILD_ROOT:-$PWD/build}/test-fuzz} \
KORVEL_FUZZ_JOBS=${KORVEL_FUZZ_JOBS:-2} \
  bash scripts/fuzz.sh "${KORVEL_FUZZ_SECONDS:-20}"
