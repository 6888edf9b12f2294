#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

BUILD=${ORVALO_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVALO_WERROR=ON -DORVALO_SANITIZE=ON -DORVALO_BUILD_TESTS=ON
cmake --build "$BUILD" --parallel "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The keychain tests talk to a keyring on a private session bus; everything runs inside one.
exec dbus-run-session -- ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" --timeout 300
