# Shell pieces for running the chain from a folder of programs (sourced by scripts/run.sh and the
# install test): the processes of a runtime folder, waiting for a condition, a free port, and
# copier-sim started on a link.

# Every live process (zombies left out) whose environment names the runtime folder: "pid program"
# per line, the program being the full path of its executable.
chain_processes() {
  local runtime=$1 env p exe stat
  for env in $(grep -lzxF "XDG_RUNTIME_DIR=$runtime" /proc/[0-9]*/environ 2>/dev/null); do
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
