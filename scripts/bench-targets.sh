#!/usr/bin/env bash
# Builds the named benchmark programs in the optimised tree and runs each, with the load average
# before each run (figures from a busy machine are not a quiet one's).
#   bench-targets.sh <program>... [-- <benchmark arguments>...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
targets=()
while (($#)) && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
(($#)) && shift
((${#targets[@]})) || { echo "usage: bench-targets.sh <program>... [-- <benchmark arguments>...]" >&2; exit 2; }
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build/release}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target "${targets[@]}"
for t in "${targets[@]}"; do
  echo "== $t ($(uptime | sed 's/.*load average/load average/'))"
  "$build/bench/$t" "$@"
done
