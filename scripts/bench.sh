#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them; each prints its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALO_BUILD_TESTS=OFF -DORVALO_BUILD_BENCH=ON
cmake --build "$BUILD" --parallel "$(nproc)"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
