#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config
  libevent-dev libmbedtls-dev zlib1g-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhttp-parser-dev coturn curl openssl python3 iproute2 iptables ca-certificates ffmpeg)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 600

# Bounded fuzzing of the HTTP parsers (longer by hand: FUZZ_SECONDS=600).
cd ..
if command -v clang++ >/dev/null 2>&1; then
  FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DFUZZ=ON -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target fuzz_http_request fuzz_http_response
  for target in http_request http_response; do
    bin=$(realpath "$FUZZ_BUILD/fuzz/fuzz_$target")
    work=$(mktemp -d)
    cp fuzz/corpus/$target/* "$work"/
    (cd "$work" && "$bin" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -print_final_stats=1 "$work")
    rm -rf "$work"
  done
fi
