#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs one of them for a given time.
# usage: scripts/fuzz.sh <target> [seconds]     (targets: the programs under build/fuzz/fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
build=${BUILD_DIR:-$top/build/fuzz}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOPIER_SANITIZE=ON -DCOPIER_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" -j "$(nproc)" --target "$target"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
seed=$(find "$top" -path "$top/build" -prune -o -type d -path "*/fuzz/corpus/$target" -print | head -n 1)
"$build/fuzz/$target" -max_total_time="$seconds" "$corpus" ${seed:+"$seed"}
