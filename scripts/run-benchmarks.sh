#!/usr/bin/env bash
# Runs every benchmark program in a folder (the build's bench/), each with the given arguments.
# Folders and other files are passed over. Exits non-zero when a benchmark fails or none is found.
set -uo pipefail
dir=${1:?usage: run-benchmarks.sh <bench folder> [benchmark arguments...]}
shift
failed=()
ran=0
for b in "$dir"/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  ran=$((ran + 1))
  "$b" "$@"
  rc=$?
  ((rc == 0)) || failed+=("$(basename "$b") (exit $rc)")
done
if ((ran == 0)); then
  echo "run-benchmarks: no benchmark in $dir" >&2
  exit 1
fi
if ((${#failed[@]})); then
  echo "run-benchmarks: failed: ${failed[*]}" >&2
  exit 1
fi
