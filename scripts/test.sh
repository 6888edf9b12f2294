#!/usr/bin/env bash
# Installs what the project needs, then builds and tests Orvalo three ways, each in its own build folder:
#   1. build/test   GCC, AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, the project's
#                   libraries shared: every test.
#   2. build/clang  clang with -Wthread-safety, the same sanitizers, warnings as errors: every library, the
#                   application and the fuzz harnesses build (the tests are not built twice), and every
#                   fuzz harness runs a short while on its seed corpus (scripts/fuzz.sh).
#   3. build/tsan   GCC with ThreadSanitizer: the platform, vault and sync tests (store, manager, syncers; the
#                   three-device sync scenarios run in stage 1 only).
# ORVALO_TEST_ONLY=gcc|clang|tsan runs one of them; ORVALO_FUZZ_SECONDS sets each harness's time (15).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(nproc)
ONLY=${ORVALO_TEST_ONLY:-}
# The keychain tests talk to a keyring on a private session bus; the tests run inside one.
ctest_in_session() {
  dbus-run-session -- ctest --output-on-failure --parallel "$JOBS" --timeout 300 "$@"
}
stage() { echo "==== $* ($(date -u +%H:%M:%S), $(df -h --output=avail . | tail -1 | tr -d " ") free)"; }

if [ -z "$ONLY" ] || [ "$ONLY" = gcc ]; then
  stage "GCC with AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  BUILD=${ORVALO_TEST_BUILD_DIR:-build/test}
  # The thirty-odd test programs share the project's libraries as shared objects, with line tables only and
  # compressed debug sections: linked statically with full debug information they took 11 GB of disk, which a
  # CI machine does not always have; this way the build folder holds about 2.5 GB.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -gz" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -gz" \
    -DCMAKE_EXE_LINKER_FLAGS="-gz" -DCMAKE_SHARED_LINKER_FLAGS="-gz" -DORVALO_LIBRARY_TYPE=SHARED \
    -DORVALO_WERROR=ON -DORVALO_SANITIZE=ON -DORVALO_BUILD_TESTS=ON
  cmake --build "$BUILD" --parallel "$JOBS"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest_in_session --test-dir "$BUILD"
fi

if [ -z "$ONLY" ] || [ "$ONLY" = clang ]; then
  stage "clang 14 with -Wthread-safety: the libraries, the application and the fuzz harnesses"
  BUILD=build/clang
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DORVALO_WERROR=ON -DORVALO_SANITIZE=ON -DORVALO_BUILD_FUZZ=ON -DORVALO_BUILD_TESTS=OFF
  cmake --build "$BUILD" --parallel "$JOBS"
  stage "fuzz harnesses, ${ORVALO_FUZZ_SECONDS:-15} s each"
  ORVALO_FUZZ_BUILD_DIR="$BUILD" ORVALO_FUZZ_NO_BUILD=1 bash scripts/fuzz.sh "${ORVALO_FUZZ_SECONDS:-15}"
fi

if [ -z "$ONLY" ] || [ "$ONLY" = tsan ]; then
  stage "GCC with ThreadSanitizer: platform, vault and sync tests"
  BUILD=build/tsan
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DORVALO_WERROR=ON -DORVALO_TSAN=ON -DORVALO_BUILD_TESTS=ON
  cmake --build "$BUILD" --parallel "$JOBS" --target test_platform test_vault test_sync
  # GLib's own threads (the keychain's D-Bus connection) are not instrumented: see the suppressions file.
  # The three-device sync scenarios run in the GCC stage only: their devices are processes of their own, and
  # the two-device scenarios already put the syncers' threads under ThreadSanitizer.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt} \
    ctest_in_session --test-dir "$BUILD" -L '^test_(platform|vault|sync)$' -E 'ThreeDeviceSyncScenarioTest'

fi
stage "all done"
