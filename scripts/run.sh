#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds a Release tree in build/release,
# starts the simulated copier on a pseudo-terminal, runs machine services (TarnelMachSvcs) against
# it through the router's stand-in (machsvcs-harness): the connection description, then requests
# with their answers as XML; and stops the simulator. Exits non-zero, with the failing step named,
# when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/release}
bin=$build/bin
catalogue=$top/data/CallData.csv

say() { echo "run: $*"; }
die() { echo "run: FAILED: $*" >&2; exit 1; }

cat <<'TEXT'
run: This is the machine-services road: a machine-services process, started as the router starts
run: it, connects to the simulated copier over the serial link and answers requests as XML. The
run: copy-job road (UI, bridge, router, machine services) takes its place here once it exists.
TEXT

say "installing missing packages (scripts/setup.sh)"
"$top/scripts/setup.sh" || die "installing the packages of scripts/packages.txt"

say "configuring $build"
mkdir -p "$build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_SANITIZE=OFF -DCOPIER_BENCH=OFF \
  > "$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log" >&2; die "configuring (log: $build/configure.log)"; }

say "building the simulated copier, the codec library, machine services and its harness"
cmake --build "$build" -j "$(nproc)" --target copier-sim YarroApiXdr TarnelMachSvcs machsvcs-harness machsvcs_schemas \
  || die "building (see the compiler output above)"
for f in "$bin/copier-sim" "$bin/TarnelMachSvcs" "$bin/machsvcs-harness" "$bin/Support/libYarroApiXdr.so"; do
  [ -e "$f" ] || die "missing after the build: $f"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/copier-run.XXXXXX")
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    say "stopping the simulated copier (pid $sim_pid)"
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$sim_pid" 2>/dev/null && kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
  rm -rf "$work"
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

say "starting the simulated copier on a pseudo-terminal"
"$bin/copier-sim" --serial --catalogue "$catalogue" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
pty=""
for _ in $(seq 200); do
  pty=$(grep -o '/dev/pts/[0-9]*' "$work/sim.out" 2>/dev/null | head -n 1 || true)
  [ -n "$pty" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; die "the simulated copier ended at start"; }
  sleep 0.1
done
[ -n "$pty" ] || { cat "$work/sim.err" >&2; die "the simulated copier printed no pseudo-terminal path"; }
say "simulated copier (pid $sim_pid) on $pty"

say "running machine services: connection_complete, then each request with its answer"
status=0
"$bin/machsvcs-harness" --serial "$pty" --request GetConnectionState --request SMGetSWVersionV1 \
  --request "GetMachineConfig=<All/>" "$@" > >(tee "$work/answers") || status=$?
if [ "$status" -ne 0 ]; then
  echo "run: simulated copier's messages:" >&2
  tail -n 20 "$work/sim.err" >&2 || true
  die "machine services (exit $status)"
fi
# The machine configuration read at connect, with its numbered trays.
for _ in $(seq 50); do grep -q '</trayInfo>' "$work/answers" 2>/dev/null && break; sleep 0.1; done
grep -q '<trayNum>' "$work/answers" || die "GetMachineConfig <All/> came back without trayInfo"
say "GetMachineConfig <All/> answered the machine configuration with its numbered trayInfo"
say "done: every request was answered through machine services"
