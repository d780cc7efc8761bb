#!/usr/bin/env bash
# The cross stage of 30-armhf.sh for 64-bit ARM: the whole suite, the fuzz
# targets' replay driver and the segment alignment check under qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")/../.."
KORVEL_CROSS_ARCH=aarch64 exec bash scripts/test.d/30-armhf.sh
