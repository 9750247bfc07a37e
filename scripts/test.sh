#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake ninja-build pkg-config
  libevent-dev libmbedtls-dev zlib1g-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsrt-openssl-dev
  clang libclang-rt-dev llvm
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
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE soak

# ThreadSanitizer: the framework, network and app-interface tests in a second
# build; a report fails the test that made it (its process exits non-zero).
(
  cd "$OLDPWD"
  TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON -DBUILD_BENCH=OFF
  cmake --build "$TSAN_BUILD" -j "$(nproc)"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4}
  cd "$TSAN_BUILD"
  ctest --output-on-failure -j "$(nproc)" --timeout 600 -L '^(framework|net|app_interface)$'
)

# Every fuzz target (each takes network or app bytes) runs from its seed
# corpus for FUZZ_SECONDS (longer by hand: FUZZ_SECONDS=600); a crash, leak,
# time-out, missing fuzzer or missing corpus fails the run. Inputs are favoured
# by speed: a costly one (a wovp sequence gap) must not eat a short budget.
cd "$OLDPWD"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzz targets cannot be built" >&2
  exit 1
fi
FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DFUZZ=ON -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
artifacts=$(realpath "$FUZZ_BUILD")/artifacts
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  bin="$FUZZ_BUILD/fuzz/fuzz_$target"
  if [ ! -x "$bin" ]; then
    echo "fuzzer $bin missing" >&2
    exit 1
  fi
  if ! ls fuzz/corpus/"$target"/* >/dev/null 2>&1; then
    echo "fuzz target $target has no seeds in fuzz/corpus/$target" >&2
    exit 1
  fi
  bin=$(realpath "$bin")
  work=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$work"/
  log="$artifacts/$target.log"
  echo "fuzzing $target for $FUZZ_SECONDS s"
  if ! (cd "$work" && "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
          -entropic_scale_per_exec_time=1 -detect_leaks=1 -print_final_stats=1 \
          -artifact_prefix="$artifacts/$target-" "$work" >"$log" 2>&1); then
    tail -n 150 "$log" >&2
    echo "fuzzing $target failed: log and input under $artifacts" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$log"
  rm -rf "$work"
done
