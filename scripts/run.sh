#!/usr/bin/env bash
# The README's run command: a copy job through the whole road. Installs what is missing, builds a
# Release tree in build/release, starts the simulated copier on a pseudo-terminal and the bridge
# (HalbrinClient) in a private folder; the bridge starts the router and machine services through
# the object link. bridge-client then sends a copy job as the UI does and prints each machine
# message until the job is "completed". Exits 0 only then; every process it started, and every
# router or machine-services process of its private folder, is ended at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/release}
bin=$build/bin
ui_port=${RUN_UI_PORT:-50800}
quantity=${RUN_COPIES:-2}

say() { echo "run: $*"; }
die() { echo "run: FAILED: $*" >&2; exit 1; }

cat <<'TEXT'
run: A copy job from the UI's side of the bridge (bridge-client) through the bridge (HalbrinClient),
run: the router (TarnelClientLib) and machine services (TarnelMachSvcs), over the serial link, to the
run: simulated copier; each message the bridge sends back is printed until "completed".
TEXT

say "installing missing packages (scripts/setup.sh)"
"$top/scripts/setup.sh" || die "installing the packages of scripts/packages.txt"

say "configuring $build"
mkdir -p "$build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_SANITIZE=OFF -DCOPIER_BENCH=OFF \
  > "$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log" >&2; die "configuring (log: $build/configure.log)"; }

say "building the simulated copier, machine services, the router, the bridge and bridge-client"
cmake --build "$build" -j "$(nproc)" --target copier-sim YarroApiXdr TarnelMachSvcs machsvcs_schemas TarnelClientLib \
  HalbrinClient bridge-client || die "building (see the compiler output above)"
for f in copier-sim TarnelMachSvcs TarnelClientLib HalbrinClient bridge-client Support/libYarroApiXdr.so \
  Support/CallData.csv Support/Statuses.xml; do
  [ -e "$bin/$f" ] || die "missing after the build: $bin/$f"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/copier-run.XXXXXX")
pids=()
# The router and machine services are started by the object link, not by this script: they are
# found by the private runtime folder in their environment.
chain_pids() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null || true)" in
      "$bin/TarnelClientLib" | "$bin/TarnelMachSvcs") ;;
      *) continue ;;
    esac
    tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$work/run" && echo "${p#/proc/}"
  done
  return 0
}
stop_all() {
  local p
  for p in "${pids[@]}" $(chain_pids); do
    kill -TERM "$p" 2>/dev/null || true
  done
  for _ in $(seq 100); do
    local left=0
    for p in "${pids[@]}" $(chain_pids); do kill -0 "$p" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}" $(chain_pids); do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/run" "$work/bridge"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
export OBJLINK_CLASS_TABLE=$work/classes.tab
export COPIER_SETTINGS_DIR=$work
export QT_QPA_PLATFORM=offscreen
export HALBRIN_SECOND_PORT=0

# The programs the object link starts, from this build.
{
  echo "TarnelClientLibP.Application {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902} $bin/TarnelClientLib multiple"
  echo "TarnelMachSvcsP.Document {F5A59C0A-1FD9-4AD9-936B-566A009B9B9C} $bin/TarnelMachSvcs single"
  echo "HalbrinClientP.HalbrinFns {3DB2BFAB-9A0B-4B9C-B959-7430FE32C905} $bin/HalbrinClient multiple"
  echo "HalbrinClient.Application {44D3EB2D-8E09-43B9-8ECA-45B67458BE98} $bin/HalbrinClient multiple"
} > "$OBJLINK_CLASS_TABLE"

say "starting the simulated copier on a pseudo-terminal"
"$bin/copier-sim" --serial --link "$work/line" --tick-ms "${RUN_TICK_MS:-300}" --record "$work/record.xml" > "$work/sim.out" 2> "$work/sim.err" &
pids+=($!)
pty=""
for _ in $(seq 200); do
  pty=$(grep -o '/dev/pts/[0-9]*' "$work/sim.out" 2>/dev/null | head -n 1 || true)
  [ -n "$pty" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/sim.err" >&2; die "the simulated copier ended at start"; }
  sleep 0.1
done
[ -n "$pty" ] || { cat "$work/sim.err" >&2; die "the simulated copier printed no pseudo-terminal path"; }
say "simulated copier (pid ${pids[0]}) on $pty"
printf '[Ports]\nCOM3=%s\n' "$work/line" > "$work/ports.ini"
printf '[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=%s/config.xml\n' "$bin" > "$work/registry.ini"
printf '<?xml version="1.0"?>\n<Config Brand="%s" MachinePort="Serial" COMPort="COM3" TCPIP="%s"/>\n' \
  "${RUN_BRAND:-L}" "$ui_port" > "$work/bridge/508conf.xml"

say "starting the bridge (it starts the router and machine services)"
(cd "$work/bridge" && exec "$bin/HalbrinClient") > "$work/bridge.out" 2> "$work/bridge.err" &
pids+=($!)

job="<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n"
job+="        <basic-copy quantity='$quantity' stock-tray='auto' platen='0'>\n"
job+="            <output collated='true' />\n            <plex from='1' to='1' rotate-side-two='false' />\n"
job+="        </basic-copy>\n    </copy-job>\n</client-request>\n"

say "sending a copy job of $quantity copies; each machine message follows"
status=0
"$bin/bridge-client" --port "$ui_port" --timeout "${RUN_TIMEOUT_MS:-120000}" \
  "type machine-status" "send raw $job" "expect status='completed'" close || status=$?
if [ "$status" -ne 0 ]; then
  echo "run: the bridge's last output:" >&2
  tail -n 20 "$work/bridge.err" >&2 || true
  echo "run: the simulated copier's messages:" >&2
  tail -n 20 "$work/sim.err" >&2 || true
  die "the copy job did not complete (bridge-client exit $status)"
fi
say "done: the copy job completed on the simulated copier"
