#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every harness for the given number of seconds (default 60), several at a time, each on its seed
# corpus in fuzz/corpus/<name>/ and on what earlier runs found (kept in the build folder, never in fuzz/).
#
#   bash scripts/fuzz.sh [seconds] [name...]      e.g. bash scripts/fuzz.sh 600 messagepack csv
#
# A harness that finds a fault stops; the input is saved as <build>/fuzz-artifacts/<name>-crash-..., and
# the script ends with a failure after printing that harness's log. Replay: <build>/fuzz/fuzz_<name> <file>.
# ORVALO_FUZZ_BUILD_DIR picks the build folder (scripts/test.sh shares its clang build), ORVALO_FUZZ_NO_BUILD=1
# skips the build.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
shift || true
BUILD=${ORVALO_FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${ORVALO_FUZZ_JOBS:-$(nproc)}

if [ "${ORVALO_FUZZ_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DORVALO_WERROR=ON -DORVALO_SANITIZE=ON -DORVALO_BUILD_FUZZ=ON -DORVALO_BUILD_TESTS=OFF
  cmake --build "$BUILD" --parallel "$(nproc)" --target orvalo_fuzz
fi

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
LOGS="$BUILD/fuzz-logs"
mkdir -p "$LOGS" "$BUILD/fuzz-artifacts"

run_one() {
  local name=$1
  local found="$BUILD/fuzz-corpus/$name"
  local seeds=()
  mkdir -p "$found"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$BUILD/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2560 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$name-" \
      "$found" "${seeds[@]}" >"$LOGS/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$LOGS/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$LOGS/$name.log" >&2
    return 1
  fi
}

failed=0
running=0
for name in "${names[@]}"; do
  if [ ! -x "$BUILD/fuzz/fuzz_$name" ]; then
    echo "fuzz $name: no harness fuzz/${name}_fuzz.cpp built in $BUILD" >&2
    failed=1
    continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
