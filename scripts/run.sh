#!/usr/bin/env bash
# Installs what the project needs, builds Orvalo optimised and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALO_BUILD_TESTS=OFF
cmake --build "$BUILD" --parallel "$(nproc)"
if [ -x "$BUILD/app/orvalo" ]; then
  exec "$BUILD/app/orvalo" "$@"
fi
echo "The application window is not built yet; the libraries and their tests are." >&2
