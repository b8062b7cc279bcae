#!/usr/bin/env bash
# Builds the whole system in a Release tree (build/release, or $BUILD_DIR) and runs the end-to-end
# benchmark: Tolvi under Xvfb with the stamping voice, over serial at 19200 baud and over USB.
# Prints each figure beside its goal, its floor and the load average.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build/release}
jobs=${JOBS:-3}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_BENCH=ON -DCOPIER_SANITIZE=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target e2e_bench
echo "e2e_bench on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/e2e_bench" "$@"
