#!/usr/bin/env bash
# The README's run command as a new user meets it on a machine without a display or sound server:
# `scripts/run.sh --demo` over the programs of the build under test (no build of its own), in a
# folder of the test's own. It must exit 0 once "The copy job is complete." was spoken, and leave
# no process running; made to fail (the copier cannot be ready within the demo's time limit of one
# second), it must exit 1 and leave none running either. A scenario whose job ends otherwise ends
# the demo with its own last sentence (exit 0); an unknown scenario is bad usage (exit 2).
#   run_command_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
top=$2
source "$top/scripts/chain.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/run-command-test.XXXXXX")
run_pid=""
out=""
# Every live process a run started: each has the run's folder as its TMPDIR, or a runtime folder
# below it. "pid program" per line.
left() { chain_processes_matching "(TMPDIR=$1|XDG_RUNTIME_DIR=$1/.*)"; }
finish() {
  local p
  [ -z "$run_pid" ] || kill -TERM "$run_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  for p in $(left "$tmp" | cut -d' ' -f1); do kill -KILL "$p" 2> /dev/null || true; done
  rm -rf "$tmp"
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  [ -n "$out" ] && [ -f "$out" ] && { echo "==== the run's output ====" >&2; cat "$out" >&2; }
  exit 1
}

# run_demo NAME SECONDS ARGS...: the demo in a folder of its own with RUN_TIMEOUT=SECONDS, without
# the caller's display, sound server or session bus; its output in $out, its exit status in $rc.
# A run that outlives every limit of its own is ended as a user's Ctrl+C ends it.
run_demo() {
  local name=$1 seconds=$2
  shift 2
  folder=$tmp/$name
  out=$tmp/$name.out
  mkdir -p "$folder"
  env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS \
    TMPDIR="$folder" BUILD_DIR="$build" RUN_BUILT=1 RUN_TIMEOUT="$seconds" \
    timeout -s INT -k 60 $((4 * seconds + 300)) "$top/scripts/run.sh" --demo "$@" > "$out" 2>&1 < /dev/null &
  run_pid=$!
  rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
}
# Nothing the run started is left running (they may still be ending as it exits).
check_nothing_left() {
  none_left() { [ -z "$(left "$folder")" ]; }
  chain_wait 30 none_left || fail "$1: left running after the run command ended: $(left "$folder" | tr '\n' ' ')"
}

# 1. The demo: a whole job to its completion, the time limit generous for a busy machine (each wait
# ends as soon as what it waits for is said).
run_demo demo 300
[ "$rc" = 0 ] || fail "the demo exited $rc"
grep -qxE 'run: +[0-9]+\.[0-9]+s  The copy job is complete\.' "$out" || fail "\"The copy job is complete.\" was not spoken"
check_nothing_left "the demo"
[ -z "$(ls -A "$folder")" ] || fail "the demo left its run folder: $(ls "$folder")"

# 2. A run that fails once the chain is starting: the copier is never ready within one second (Tolvi
# first reaches its bridge ten seconds after its start).
run_demo failing 1
[ "$rc" = 1 ] || fail "the failing run exited $rc, not 1"
grep -qF "run: FAILED: the copier was not ready within 1s" "$out" || fail "the failing run did not say why it failed"
check_nothing_left "the failing run"
# 3. A scenario that ends the job otherwise: the copier refuses its creation, and the demo ends once
# that is said.
run_demo refused 300 --scenario refused-create
[ "$rc" = 0 ] || fail "the refused-create demo exited $rc"
grep -qxE 'run: +[0-9]+\.[0-9]+s  The copier did not start the copy job\. No copies were made\.' "$out" ||
  fail "the refused-create demo did not end with the copier's refusal"
check_nothing_left "the refused-create demo"

# 4. An unknown scenario: bad usage, nothing started.
run_demo unknown 300 --scenario no-such-scenario
[ "$rc" = 2 ] || fail "the unknown scenario exited $rc, not 2"
grep -qF "run: unknown scenario: no-such-scenario" "$out" || fail "the unknown scenario was not named"

echo "run command test passed: $(grep -c '^run: .*[0-9]s  ' "$tmp/demo.out") utterances up to the job's completion"
