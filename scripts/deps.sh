#!/usr/bin/env bash
# Installs the Debian packages that building and testing Korvel need, only
# those that are missing. Usage: scripts/deps.sh [group...]
#   groups: build (default), test, cross, bench, java-bench
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

pkgs=()
for g in "${groups[@]}"; do
  case "$g" in
    build) pkgs+=(cmake make g++ pkg-config) ;;
    test)  pkgs+=(cmake make g++ clang libgtest-dev libgmock-dev googletest
                  openjdk-17-jdk-headless junit4 locales
                  libclang-rt-14-dev libc++-14-dev libc++abi-14-dev valgrind) ;;
    cross) pkgs+=(g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user googletest) ;;
    bench) pkgs+=(libbenchmark-dev nlohmann-json3-dev rapidjson-dev libsimdjson-dev libzstd-dev) ;;
    java-bench) pkgs+=(openjdk-17-jdk-headless libjackson2-core-java libjackson2-databind-java
                       libjackson2-dataformat-cbor) ;;
    *) echo "deps.sh: unknown group $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
