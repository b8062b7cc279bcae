# Shell pieces for running the chain from a folder of programs (sourced by scripts/run.sh and the
# install test): the processes of a runtime folder, waiting for a condition, a free port,
# copier-sim started on a link, and a session bus of the run's own.

# Every live process (zombies left out) whose environment names the runtime folder: "pid program"
# per line, the program being the full path of its executable.
chain_processes() { chain_processes_with "XDG_RUNTIME_DIR=$1"; }

# The same of every live process whose environment holds the entry ("NAME=value").
chain_processes_with() { _chain_processes_grep -F "$1"; }
# ... whose environment holds an entry the extended regular expression matches whole.
chain_processes_matching() { _chain_processes_grep -E "$1"; }
_chain_processes_grep() {
  local how=$1 pattern=$2 env p exe stat
  for env in $(grep -lzx "$how" -e "$pattern" /proc/[0-9]*/environ 2>/dev/null); do
    p=${env%/environ}
    stat=$(cat "$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ] || continue
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    echo "${p#/proc/} $exe"
  done
  return 0
}

# chain_wait SECONDS COMMAND...: true once the command succeeds, false after the limit.
chain_wait() {
  local limit=$1 end
  shift
  end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

chain_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# chain_start_sim BIN FOLDER serial|usb|rndis ARGS...: copier-sim of BIN with its record, log and
# control channel in FOLDER (on serial, FOLDER/line leads to its pseudo-terminal); sets SIM_PID.
# False with copier-sim's output on stderr when it does not come up.
chain_start_sim() {
  local bin=$1 folder=$2 link=$3
  shift 3
  local args=(--"$link" --record "$folder/sim-record.xml" --log "$folder/sim.log" --control "$folder/sim.control")
  [ "$link" = serial ] && args+=(--link "$folder/line")
  "$bin/copier-sim" "${args[@]}" "$@" > "$folder/sim.out" 2>&1 < /dev/null &
  SIM_PID=$!
  _sim_up() { [ -e "$folder/sim.control" ] && [ -s "$folder/sim.out" ] || ! kill -0 "$SIM_PID" 2>/dev/null; }
  chain_wait 30 _sim_up
  if ! kill -0 "$SIM_PID" 2>/dev/null || [ ! -e "$folder/sim.control" ]; then
    cat "$folder/sim.out" >&2
    return 1
  fi
}

# chain_start_bus RUNTIME: a session bus of the run's own, as a desktop has one (dbus-daemon
# --session, its socket in the runtime folder; through it the accessibility bus where at-spi2-core
# is installed), so that a program on a display neither starts one that outlives the run (X11
# autolaunch) nor reaches another's. The bus and what it starts run with XDG_RUNTIME_DIR=RUNTIME
# (counted among the run's processes) and carry a mark of their own (chain_bus_processes).
# Exports DBUS_SESSION_BUS_ADDRESS and sets BUS_PID; without dbus-daemon there is no bus, and none
# is named. False with the daemon's output on stderr when it does not come up.
chain_start_bus() {
  local runtime=$1 daemon
  BUS_PID=""
  BUS_MARK=""
  unset DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE AT_SPI_BUS_ADDRESS
  daemon=$(command -v dbus-daemon) && [ -x "$daemon" ] || return 0
  BUS_MARK=$$-$RANDOM-$SECONDS
  rm -f "$runtime/.bus"
  XDG_RUNTIME_DIR=$runtime COPIER_SESSION_BUS=$BUS_MARK "$daemon" --session --nofork --nopidfile \
    --address="unix:dir=$runtime" --print-address=3 3> "$runtime/.bus" > "$runtime/.bus.out" 2>&1 < /dev/null &
  BUS_PID=$!
  _bus_up() { [ -s "$runtime/.bus" ] || ! kill -0 "$BUS_PID" 2> /dev/null; }
  chain_wait 30 _bus_up
  if [ ! -s "$runtime/.bus" ]; then
    cat "$runtime/.bus.out" >&2
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$runtime/.bus")
  export DBUS_SESSION_BUS_ADDRESS
  rm -f "$runtime/.bus" "$runtime/.bus.out"
}

# The live processes of the run's bus (the daemon and what it started): "pid program" per line.
chain_bus_processes() {
  [ -z "${BUS_MARK:-}" ] || chain_processes_with "COPIER_SESSION_BUS=$BUS_MARK"
}

# chain_end_bus: ends the run's bus; what it started ends once it is gone.
chain_end_bus() {
  [ -n "${BUS_PID:-}" ] || return 0
  kill -TERM "$BUS_PID" 2> /dev/null || true
  wait "$BUS_PID" 2> /dev/null || true
  BUS_PID=""
}
