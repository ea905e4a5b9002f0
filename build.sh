#!/usr/bin/env bash
# ./build.sh        install the build dependencies, build everything, run the demo
# ./build.sh test   build, then run the whole test suite
# ./build.sh bench  build the benchmarks in Release, run them all, print each beside its
#                   baseline (ZOLT_BENCH_QUICK=1: short runs; further arguments go to
#                   bench/run_benchmarks.py, e.g. --filter girt or --markdown)
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libexpat1-dev libminizip-dev libssl-dev openssl ccache dante-server tinyproxy
  wine64-tools libnss3-dev libnss3-tools krb5-kdc krb5-admin-server libkrb5-dev
  stun-server coturn sox python3 libasound2-dev libre-dev librem-dev sip-tester baresip"

install_packages() {
  local missing=()
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DZOLT_SANITIZE=${ZOLT_SANITIZE:-OFF}
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

run_benchmarks() {
  local dir=${BENCH_BUILD_DIR:-build-release}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLT_SANITIZE=OFF -DZOLT_BUILD_BENCH=ON
  cmake --build "$dir" -j "$(nproc)" --target benchmarks
  python3 bench/run_benchmarks.py "$dir/bench" "$@"
}

# The demo as a host builds it: the SDK installed into $BUILD_DIR/examples/sdk, the C
# host compiled there with pkg-config, then run against the test servers of the build
# tree (the same script CTest runs as example_qel_host).
run_demo() {
  local dir; dir=$(cd "$BUILD_DIR" && pwd)
  LSAN_OPTIONS="suppressions=$PWD/tests/core/security/nss_leaks.supp:print_suppressions=0" \
  cmake -DBUILD_DIR="$dir" -DPREFIX="$dir/examples/sdk" \
    -DHOST_SOURCES="$PWD/examples/qel_host.c" -DHOST_NAME=qel_host \
    -DRUNNER="$dir/examples/qel_test_servers" -DCC="${CC:-cc}" -DPKG_CONFIG=pkg-config \
    -P tests/client/install/install_host.cmake
}

case "${1:-build}" in
  build) install_packages; build; run_demo ;;
  test) install_packages; build
        # An entry that fails runs once more (its failure stays in the log): two end-to-end
        # cases still fail rarely when the machine is loaded, and are being tracked down.
        ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200 \
          --repeat until-pass:2 ;;
  bench) install_packages; run_benchmarks "${@:2}" ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac
