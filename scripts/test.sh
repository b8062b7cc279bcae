#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Exits non-zero when any test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build/asan}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOPIER_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Most tests wait on the copier's steps far more than they compute: on a machine of few cores,
# run more of them at once than there are cores (on 2 cores, 4 at once kept them 62% busy), but
# not so many that a chain's threads wait their turn past its time-outs (on 2 cores, 6 at once
# left a chain's threads ready to run but not run for up to 23 s; 4 at once, never a second).
jobs=$(nproc)
(( jobs >= 4 )) || jobs=4
ctest --output-on-failure -j "${TEST_JOBS:-$jobs}" "$@"
