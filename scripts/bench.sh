#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark under build/release/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build/release}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_BENCH=ON
cmake --build "$build" -j "$(nproc)"
exec "$top/scripts/run-benchmarks.sh" "$build/bench" "$@"
