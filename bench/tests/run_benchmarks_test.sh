#!/usr/bin/env bash
# scripts/run-benchmarks.sh over a made-up bench folder: it runs the programs and nothing else, and
# its exit status tells whether every one passed.
set -uo pipefail
runner=${1:?runner}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$dir/bench/CMakeFiles"             # a folder is executable too
printf '#!/bin/sh\necho ran-a "$@"\n' > "$dir/bench/a_bench"
printf '#!/bin/sh\necho ran-b\n' > "$dir/bench/b_bench"
printf 'not a program\n' > "$dir/bench/notes.txt"
chmod +x "$dir/bench/a_bench" "$dir/bench/b_bench"

out=$("$runner" "$dir/bench" --x 2>&1) || fail "all pass, but exit $?: $out"
grep -q '^ran-a --x$' <<<"$out" || fail "a_bench not run with its arguments: $out"
grep -q '^ran-b$' <<<"$out" || fail "b_bench not run: $out"
grep -q 'CMakeFiles\|notes' <<<"$out" && fail "ran something that is no benchmark: $out"

printf '#!/bin/sh\nexit 3\n' > "$dir/bench/0_failing_bench"
chmod +x "$dir/bench/0_failing_bench"
out=$("$runner" "$dir/bench" 2>&1) && fail "a failing benchmark, but exit 0: $out"
grep -q '^ran-b$' <<<"$out" || fail "the others were not run after a failure: $out"
grep -q 'failed: 0_failing_bench (exit 3)' <<<"$out" || fail "the failure is not named: $out"

mkdir "$dir/empty"
"$runner" "$dir/empty" >/dev/null 2>&1 && fail "no benchmark at all, but exit 0"
echo "PASS"
