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
# run more of them at once than there are cores, but not so many that a chain's threads wait their
# turn past its time-outs when the machine is busy with other work as well (on 2 cores beside a
# hog of 2, 4 at once left them ready to run but not run for up to 9 s, past the router's 5 s
# limit on a call; 6 at once, up to 23 s on quiet cores).
jobs=$(nproc)
(( jobs >= 3 )) || jobs=3
ctest --output-on-failure -j "${TEST_JOBS:-$jobs}" "$@"
