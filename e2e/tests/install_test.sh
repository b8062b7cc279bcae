#!/usr/bin/env bash
# The installed system: `cmake --install` into a prefix of the test's own, then a copy job from
# there, from an unrelated working folder: the installed bridge starts the installed router, which
# starts the installed machine services, each found through the class table beside the programs,
# down to the installed copier-sim on the serial link. No installed file may point back into the
# build tree.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source "$2/scripts/chain.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
prefix=$tmp/prefix
bin=$prefix/bin
work=$tmp/work
runtime=$tmp/run
mkdir -p "$work" "$runtime"
chmod 700 "$runtime"
SIM_PID=""
bridge_pid=""
fail() {
  echo "FAILED: $*" >&2
  for f in "$tmp"/*.out "$tmp"/*.log "$tmp"/sim.*; do
    [ -f "$f" ] && { echo "==== $f ====" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
finish() {
  local p
  for p in $bridge_pid $SIM_PID $(chain_left | cut -d' ' -f1); do kill -TERM "$p" 2>/dev/null || true; done
  chain_wait 10 no_chain || for p in $(chain_left | cut -d' ' -f1); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
# The installed programs still running, copier-sim aside.
chain_left() { chain_processes "$runtime" | grep -F " $bin/" | grep -vF " $bin/copier-sim" || true; }
no_chain() { [ -z "$(chain_left)" ]; }
trap finish EXIT

# 1. The install holds the layout of the build's bin/ (less its test tools and run-time Data/).
cmake --install "$build" --prefix "$prefix" > "$tmp/install.out" 2>&1 || fail "cmake --install"
for f in Tolvi HalbrinClient TarnelClientLib TarnelMachSvcs Zindle copier-sim libGavrel.so libplatform_thread.so \
  Support/libYarroApiXdr.so Support/CallData.csv Support/RetData.csv Support/Statuses.xml Support/MasterStrings.xml \
  Schemas/ConnectionInfo.xsd Schemas/CopyCreateJobV1.xsd classes.tab config.xml Zindle.ini 508conf.xml \
  MorvKivoSetup32.ini Tolvi.ini Tolvi.lang TolviConfig.ini; do
  [ -e "$bin/$f" ] || fail "not installed: $f"
done
[ -d "$bin/Data" ] || fail "not installed: the Data folder"
[ -z "$(ls -A "$bin/Data")" ] || fail "the installed Data folder is not empty: $(ls "$bin/Data")"

# 2. Nothing installed points back into the build tree: no run path, no path in a text file, no
# path among a program's loaded strings (names of source files, which only name where code came
# from, aside).
points_back() {
  local f=$1
  if [ "$(head -c 4 "$f" | tail -c 3)" = ELF ]; then
    readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$build" && return 0
    strip --strip-all -o "$tmp/stripped" "$f"
    strings -a "$tmp/stripped" | grep -F "$build" | grep -qvE '\.(c|cc|cpp|h)$'
  else
    grep -qF "$build" "$f"
  fi
}
while IFS= read -r -d '' f; do
  if points_back "$f"; then fail "$f points into the build tree $build"; fi
done < <(find "$prefix" -type f -print0)
grep -qF "<APIPath>$bin</APIPath>" "$bin/config.xml" || fail "config.xml does not name the installed folder: $(cat "$bin/config.xml")"

# 3. A copy job from the installed programs, from an unrelated working folder, with nothing but a
# runtime folder of its own set: the class table, settings and data are found beside the programs.
for v in OBJLINK_CLASS_TABLE COPIER_SETTINGS_DIR COPIER_USB_DIR; do unset "$v"; done
export XDG_RUNTIME_DIR=$runtime HALBRIN_SECOND_PORT=0 QT_QPA_PLATFORM=offscreen
chain_start_sim "$bin" "$tmp" serial --tick-ms 20 || fail "copier-sim did not start"
printf '[Ports]\nCOM3=%s\n' "$tmp/line" > "$bin/ports.ini"
printf '<?xml version="1.0"?>\n<Config Brand="L" MachinePort="Serial" COMPort="COM3" TCPIP="%s"/>\n' "$(chain_free_port)" \
  > "$work/508conf.xml"
# The bridge listens on a port it takes itself and names it in the file.
(cd "$work" && HALBRIN_UI_PORT_FILE=$tmp/ui-port exec "$bin/HalbrinClient") > "$tmp/bridge.out" 2>&1 &
bridge_pid=$!
port_named() { [ -s "$tmp/ui-port" ] || ! kill -0 "$bridge_pid" 2>/dev/null; }
chain_wait 60 port_named
port=$(cat "$tmp/ui-port" 2>/dev/null) || fail "the bridge named no UI port"
# The bridge starts the router and machine services at its own start and keeps them until its UI
# leaves: each program of the chain is looked for now, while it surely runs.
installed_running() {
  local program
  chain_processes "$runtime" >> "$tmp/processes.out"
  for program in HalbrinClient TarnelClientLib TarnelMachSvcs copier-sim; do
    grep -qx "[0-9]* $bin/$program" "$tmp/processes.out" || return 1
  done
}
chain_wait 60 installed_running

job="<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n"
job+="        <basic-copy quantity='2' stock-tray='auto' platen='0'>\n"
job+="            <output collated='true' />\n            <plex from='1' to='1' rotate-side-two='false' />\n"
job+="        </basic-copy>\n    </copy-job>\n</client-request>\n"
(cd / && exec "$bin/bridge-client" --port "$port" --timeout 120000 "type machine-status" "send raw $job" \
  "expect status='completed'" close) > "$tmp/client.out" 2>&1 &
client_pid=$!

# While the job runs, no program of the chain comes from elsewhere.
while kill -0 "$client_pid" 2>/dev/null; do
  chain_processes "$runtime" >> "$tmp/processes.out"
  sleep 0.2
done
wait "$client_pid" || fail "the copy job did not complete from the installed programs"
for program in HalbrinClient TarnelClientLib TarnelMachSvcs copier-sim; do
  grep -qx "[0-9]* $bin/$program" "$tmp/processes.out" || fail "$program did not run from $bin: $(cat "$tmp/processes.out")"
done
if grep -E "/(HalbrinClient|TarnelClientLib|TarnelMachSvcs|Zindle|copier-sim)$" "$tmp/processes.out" | grep -vF " $bin/"; then
  fail "a program of the chain ran from outside the installed folder"
fi

# The UI's side closed: the bridge ends, and the router and machine services with it.
chain_wait 60 no_chain || fail "left running after the session ended: $(chain_left)"
echo "install test passed: the copy job completed from $bin"
