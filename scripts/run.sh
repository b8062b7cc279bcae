#!/usr/bin/env bash
# The README's run command: Tolvi over the whole chain to the simulated copier.
#
#   scripts/run.sh [--demo] [--link serial|usb|rndis] [--scenario NAME]
#
# Installs what is missing, builds a Release tree in build/release, starts copier-sim on the link
# (serial by default) and bin/Tolvi in a private run folder (its own 508conf.xml, settings, data
# folder and runtime folder); Tolvi starts the bridge, which starts the router, which starts
# machine services, each through the class table beside the programs.
# With a display and a sound server the user drives Tolvi by keyboard and hears it; the run ends
# when Tolvi is closed. Without them, or with --demo, Tolvi runs on an X server of its own (Xvfb)
# with the recording voice, the keys of one copy job are typed (two copies, tray 2, F10), each key
# once the utterance it waits for was said, and each utterance is printed with its time until the
# scenario's last sentence is spoken ("The copy job is complete." unless the scenario ends the job
# otherwise; see the table of scenarios below). Then Tolvi is closed.
# Exit codes: 0 the scenario's last sentence was spoken (demo) or Tolvi was closed (by hand), and no
# program of the chain was left running; 1 a failure or time-out; 2 bad usage (an unknown scenario
# among it), or RNDIS where it cannot run.
# Environment: RUN_TIMEOUT (seconds the demo waits for each thing it waits for, 180), RUN_TICK_MS
# (the copier's step, 200), RUN_JOBS (build jobs, all cores), BUILD_DIR (build/release), RUN_BUILT=1
# (the programs in BUILD_DIR are built: no packages installed, nothing configured or built).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/release}
bin=$build/bin
tools=$build/bin  # wm-close, a test tool that is not installed
source "$top/scripts/chain.sh"

say() { echo "run: $*"; }
die() { echo "run: FAILED: $*" >&2; exit 1; }
usage() {
  echo "run: $*" >&2
  echo "usage: scripts/run.sh [--demo] [--link serial|usb|rndis] [--scenario NAME]" >&2
  exit 2
}

demo=0
link=serial
scenario=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) demo=1 ;;
    --link) [ $# -ge 2 ] || usage "--link needs serial, usb or rndis"; link=$2; shift ;;
    --scenario) [ $# -ge 2 ] || usage "--scenario needs a name"; scenario=$2; shift ;;
    -h | --help) usage "the main job" ;;
    *) usage "unknown argument: $1" ;;
  esac
  shift
done
case "$link" in serial | usb | rndis) ;; *) usage "unknown link: $link (serial, usb or rndis)" ;; esac
# copier-sim's scenarios (sim/README.md), and how the demo ends in each: the text id ([Strings] of
# Tolvi.ini) of the last sentence it waits for, and from when: "job" after F10; "start" from
# Tolvi's start, no key typed (the link goes while the copier is being configured). pin-required:
# the copier asks for an account number before it copies, and the demo gives one (copier-sim's
# 1111) before the job's keys.
case "${scenario:-normal}" in
  normal | held-for-paper | falls-asleep | bad-notifications | slow-to-wake | pin-required) end_id=3 end_from=job ;;
  completed-with-errors) end_id=17 end_from=job ;;
  refused-create) end_id=127 end_from=job ;;
  validation-error) end_id=69 end_from=job ;;
  link-loss) end_id=2200 end_from=start ;;
  *)
    usage "unknown scenario: $scenario (normal, held-for-paper, refused-create, completed-with-errors, falls-asleep," \
      "link-loss, validation-error, pin-required, bad-notifications, slow-to-wake)"
    ;;
esac

# RNDIS: copier-sim is the copy controller on the loopback addresses 127.0.0.10-12 through raw
# sockets, in a network namespace of the run's own.
if [ "$link" = rndis ] && [ -z "${RUN_PRIVATE_NET:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "run: the RNDIS link needs root (raw sockets and a network namespace of its own): run it as root" >&2
    exit 2
  fi
  command -v unshare > /dev/null || { echo "run: the RNDIS link needs unshare (util-linux)" >&2; exit 2; }
fi

if [ -z "${RUN_BUILT:-}" ]; then
  say "installing missing packages (scripts/setup.sh)"
  "$top/scripts/setup.sh" || die "installing the packages of scripts/packages.txt"
  # A configured tree is built as it is: the build configures itself again when a list file
  # changed.
  if [ -f "$build/build.ninja" ] && grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2> /dev/null &&
    grep -qx 'COPIER_SANITIZE:BOOL=OFF' "$build/CMakeCache.txt"; then
    say "$build is configured"
  else
    say "configuring $build"
    mkdir -p "$build"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOPIER_SANITIZE=OFF -DCOPIER_BENCH=OFF \
      > "$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log" >&2; die "configuring (log: $build/configure.log)"; }
  fi
  say "building Tolvi, the bridge, the router, machine services, the port helper and copier-sim"
  cmake --build "$build" -j "${RUN_JOBS:-$(nproc)}" --target Tolvi HalbrinClient TarnelClientLib TarnelMachSvcs \
    machsvcs_schemas Zindle Gavrel YarroApiXdr copier-sim bridge-client logview wm-close || die "building (see the compiler output above)"
fi
for f in Tolvi HalbrinClient TarnelClientLib TarnelMachSvcs Zindle copier-sim wm-close classes.tab config.xml \
  Support/libYarroApiXdr.so Support/CallData.csv; do
  [ -e "$bin/$f" ] || die "missing after the build: $bin/$f"
done

if [ "$link" = rndis ] && [ -z "${RUN_PRIVATE_NET:-}" ]; then
  say "entering a network namespace of the run's own for the RNDIS link"
  RUN_PRIVATE_NET=1 RUN_BUILT=1 exec unshare --net -- bash "$0" "${args[@]}"
fi
if [ "$link" = rndis ]; then
  ip link set lo up 2> /dev/null || { echo "run: the private network's loopback does not come up (ip link set lo up)" >&2; exit 2; }
fi

# The shipped link settings keep the RNDIS link off: the run installs the programs into its own
# folder and switches it on there.
if [ "$link" = rndis ]; then
  rndis_prefix=$(mktemp -d "${TMPDIR:-/tmp}/copier-rndis.XXXXXX")
  trap 'rm -rf "$rndis_prefix"' EXIT
  cmake --install "$build" --prefix "$rndis_prefix" > "$rndis_prefix/install.log" 2>&1 ||
    { tail -n 20 "$rndis_prefix/install.log" >&2; die "installing into $rndis_prefix"; }
  bin=$rndis_prefix/bin
  sed -i 's/^USBLink=.*/USBLink=0/; s/^RNDISLink=.*/RNDISLink=1/' "$bin/MorvKivoSetup32.ini"
  say "the programs run from $bin, with the RNDIS link switched on"
fi

# With a display and a sound server the user drives Tolvi; otherwise the demo.
if [ "$demo" = 0 ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    say "no display (\$DISPLAY, \$WAYLAND_DISPLAY): running the demo"
    demo=1
  elif ! command -v pactl > /dev/null || ! pactl info > /dev/null 2>&1; then
    say "no sound server (pactl info): running the demo"
    demo=1
  fi
fi

start=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/copier-run.XXXXXX")
runtime=$work/run
mkdir -p "$runtime"
chmod 700 "$runtime"
SIM_PID=""
BUS_PID=""
xvfb_pid=""
tolvi_pid=""
display=""
keep_work=0

# Every process the run started still running, copier-sim aside: what it starts carries its mark
# (this script's own commands do not), or the mark of its bus. A program the user started in the
# runtime folder beside the run (the log viewer) is the user's, never waited for nor ended.
run_mark=$$-$RANDOM-$SECONDS
run_left() {
  chain_processes_matching "COPIER_RUN=$run_mark|COPIER_SESSION_BUS=${BUS_MARK:-$run_mark-no-bus}" | grep -v "^$SIM_PID " || true
}
no_run_left() { [ -z "$(run_left)" ]; }
# ... and of those, the chain's: the run's own bus aside while it runs.
chain_left() { run_left | grep -vxFf <(chain_bus_processes) || true; }
no_chain_left() { [ -z "$(chain_left)" ]; }
stop_all() {
  local p
  for p in $tolvi_pid $(chain_left | cut -d' ' -f1); do kill -TERM "$p" 2> /dev/null || true; done
  chain_wait 10 no_chain_left || for p in $(chain_left | cut -d' ' -f1); do kill -KILL "$p" 2> /dev/null || true; done
  chain_end_bus
  chain_wait 10 no_run_left || for p in $(run_left | cut -d' ' -f1); do kill -KILL "$p" 2> /dev/null || true; done
  for p in $SIM_PID $xvfb_pid; do kill -TERM "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  if [ "$keep_work" = 1 ]; then echo "run: the run's folder, with every log, is kept: $work" >&2; else rm -rf "$work"; fi
  [ -z "${rndis_prefix:-}" ] || rm -rf "$rndis_prefix"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
fail() {
  keep_work=1
  local f
  for f in "$work"/tolvi.out "$work"/sim.log "$work"/sim.out "$work"/xvfb.out; do
    [ -s "$f" ] && { echo "run: ---- the end of $(basename "$f") ----" >&2; tail -n 15 "$f" >&2; }
  done
  die "$*"
}

if [ "$demo" = 1 ]; then
  command -v Xvfb > /dev/null || die "the demo needs Xvfb (scripts/setup.sh installs it)"
  command -v xdotool > /dev/null || die "the demo needs xdotool (scripts/setup.sh installs it)"
  # The X server writes the display it took to descriptor 3 once it takes clients. -noreset: by
  # default it resets when its last client leaves and drops a connection not yet set up (Tolvi
  # starting while xdotool looks for its window).
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$work/display" > "$work/xvfb.out" 2>&1 &
  xvfb_pid=$!
  has_display() { grep -q . "$work/display" 2> /dev/null || ! kill -0 "$xvfb_pid" 2> /dev/null; }
  chain_wait 30 has_display
  display=:$(head -n 1 "$work/display" 2> /dev/null || true)
  [ "$display" != : ] || fail "Xvfb offered no display"
  export DISPLAY=$display
  unset WAYLAND_DISPLAY
  export TOLVI_VOICE=record:$work/voice.txt
else
  # The user's display and sound server stay reachable from the private runtime folder.
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    [ -z "${PULSE_SERVER:-}" ] && [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
    case "${WAYLAND_DISPLAY:-/}" in /*) ;; *) export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY ;; esac
  fi
fi

# The run's own runtime folder and settings; the class table is the one beside the programs. The
# programs the run starts run in the runtime folder, this script's own commands do not.
unset OBJLINK_CLASS_TABLE COPIER_USB_DIR QT_QPA_PLATFORM
export COPIER_SETTINGS_DIR=$work HALBRIN_SECOND_PORT=0
cp "$bin/Zindle.ini" "$work/Zindle.ini"
# Machine services writes the machine's configuration into the data folder of config.xml: the run's
# own (the registry value of its settings folder names the run's config.xml), never the build's.
mkdir -p "$work/Data"
sed "s|<DataDir>.*</DataDir>|<DataDir>$work/Data/</DataDir>|" "$bin/config.xml" > "$work/config.xml" || fail "no $bin/config.xml"
printf '[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=%s\n' "$work/config.xml" > "$work/registry.ini"

# A session bus of the run's own, as a desktop has (and through it the accessibility bus), unless
# the user's display comes with the user's own (their screen reader is on it).
if [ "$demo" = 1 ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  chain_start_bus "$runtime" || fail "the run's session bus did not start"
  if [ -n "$BUS_PID" ]; then say "a session bus of the run's own (pid $BUS_PID)"; fi
fi

say "starting the simulated copier on the $link link${scenario:+, scenario $scenario}"
sim_args=(--tick-ms "${RUN_TICK_MS:-200}")
[ -n "$scenario" ] && sim_args+=(--scenario "$scenario")
XDG_RUNTIME_DIR=$runtime COPIER_RUN=$run_mark chain_start_sim "$bin" "$work" "$link" "${sim_args[@]}" || fail "the simulated copier did not start"
say "simulated copier (pid $SIM_PID): $(head -n 1 "$work/sim.out")"
port=$(chain_free_port)
# Brand "L" on the serial line, "S" on USB and RNDIS (the copier families copier-sim answers as).
brand=$([ "$link" = serial ] && echo L || echo S)
[ "$link" = serial ] && printf '[Ports]\nCOM3=%s\n' "$work/line" > "$work/ports.ini"
printf '<?xml version="1.0"?>\n<Config Brand="%s" MachinePort="%s" COMPort="COM3" TCPIP="%s"/>\n' \
  "$brand" "$([ "$link" = serial ] && echo Serial || echo USB)" "$port" > "$work/508conf.xml"

say "starting Tolvi in $work (it starts the bridge, the router and machine services)"
(cd "$work" && XDG_RUNTIME_DIR=$runtime COPIER_RUN=$run_mark exec "$bin/Tolvi") > "$work/tolvi.out" 2>&1 < /dev/null &
tolvi_pid=$!
tolvi_start=$SECONDS

# Prints Tolvi's lines about its voice past the first N given (on standard error); the count printed
# so far on standard output.
print_voice_notes() {
  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    [ "$n" -le "$1" ] || echo "run: $line" >&2
  done < <(grep '^Tolvi: the voice ' "$work/tolvi.out" 2> /dev/null || true)
  echo "$n"
}

# Once Tolvi has ended: the chain ends, then, the run's bus ended, everything the run started.
check_end() {
  chain_wait 5 no_chain_left || fail "left running 5 s after Tolvi ended: $(chain_left | tr '\n' ' ')"
  chain_end_bus
  chain_wait 5 no_run_left || fail "left running 5 s after the run's session bus ended: $(run_left | tr '\n' ' ')"
}

if [ "$demo" = 0 ]; then
  cat << 'TEXT'
run: Tolvi is on your display and speaks through your sound server. A first copy job:
run:   Alt+Q, type the number of copies; Alt+P, the arrow keys to the paper tray; F10 starts the job.
run:   F1 says how to use the window, F4 the help of the control in focus, F11 the copier's status.
run:   Close Tolvi to end the run (once the copier is ready: Alt+F4, or Alt+Space then Close).
TEXT
  if [ "$scenario" = link-loss ]; then
    say "the copier's link goes at its third request; \"link up\" on its control channel brings it back:"
    say "  python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b\"link up\\n\"); print(s.makefile().readline(), end=\"\")' $work/sim.control"
  fi
  # Tolvi's word on its voice (one that cannot be opened, and what speaks instead) is printed as it
  # comes: its output goes to the run's folder, which a good run deletes.
  told=0
  while kill -0 "$tolvi_pid" 2> /dev/null; do
    told=$(print_voice_notes "$told")
    sleep 0.2
  done
  wait "$tolvi_pid" || true
  print_voice_notes "$told" > /dev/null
  tolvi_pid=""
  say "Tolvi has ended; waiting for the chain to end"
  check_end
  say "done: no program of the chain is left running"
  exit 0
fi

# ---- The demo: keys typed into Tolvi's window, the utterances printed as they come. ----
timeout=${RUN_TIMEOUT:-180}
printed=0
# Prints the utterances not printed yet: seconds since the run started (the voice's own clock,
# from Tolvi's start), and the text.
print_new() {
  [ -f "$work/voice.txt" ] || return 0
  local lines handed text plain
  mapfile -t lines < <(awk -F '\t' 'NF >= 3' "$work/voice.txt")
  while [ "$printed" -lt "${#lines[@]}" ]; do
    IFS=$'\t' read -r handed _ _ text plain <<< "${lines[$printed]}"
    printf 'run: %7.2fs  %s\n' "$(awk -v a="$((tolvi_start - start))" -v b="$handed" 'BEGIN { print a + b / 1000 }')" \
      "${plain:-$text}"
    printed=$((printed + 1))
  done
}
# The texts the demo waits for, by their ids: [Strings] of Tolvi.ini, language strings of Tolvi.lang.
ini_text() { sed -n "s/^$(printf '%05d' "$1")=//p" "$bin/Tolvi.ini" | head -n 1 | tr -d '\r'; }
lang_text() { sed -n "s/^$1=//p" "$bin/Tolvi.lang" | head -n 1 | tr -d '\r'; }
# re_of TEXT: TEXT as an extended regular expression that matches it alone.
re_of() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
# format_re FORMAT [FIRST]: an extended regular expression of a whole utterance of the format, each
# %s any words (the first one the expression FIRST when given), each %d a number.
format_re() {
  local re
  re=$(re_of "$1")
  [ -z "${2:-}" ] || re=${re/\%s/$2}
  re=${re//\%d/[0-9]+}
  printf '^%s$' "${re//\%s/.+}"
}
# The plain text of each utterance from the FROM-th on, a line each.
utterances_from() { awk -F '\t' -v from="$1" 'NF >= 3 && ++n > from { print ($5 != "" ? $5 : $4) }' "$work/voice.txt" 2> /dev/null; }
# says PLAIN TEXT: true when the utterance is the text, or the text is one or more of its whole
# sentences; never a part of a sentence.
says() {
  awk -v p="$1" -v t="$2" 'BEGIN {
    if (p == t) exit 0
    if (t == "" || t !~ /[.?!]$/) exit 1
    for (q = 0; (i = index(substr(p, q + 1), t)) > 0; q += i) {
      b = q + i; e = b + length(t)
      if ((b == 1 || (substr(p, b - 1, 1) == " " && substr(p, b - 2, 1) ~ /[.?!]/)) && (e > length(p) || substr(p, e, 1) == " "))
        exit 0
    }
    exit 1
  }'
}
# spoken TEXT [FROM]: true once an utterance from the FROM-th on says TEXT (printing as they come).
spoken() {
  local plain
  print_new
  while IFS= read -r plain; do says "$plain" "$1" && return 0; done < <(utterances_from "${2:-0}")
  return 1
}
wait_spoken() {
  local text=$1 from=${2:-0} limit=$3
  _spoken_or_gone() { spoken "$text" "$from" || ! kill -0 "$tolvi_pid" 2> /dev/null; }
  chain_wait "$limit" _spoken_or_gone
  spoken "$text" "$from" || return 1
}
# The scenario's last sentence: a text, or the whole utterance of a format (a number or words in
# place of each %d and %s).
end_said() {
  local plain
  print_new
  while IFS= read -r plain; do
    if [ -n "$end_re" ]; then [[ "$plain" =~ $end_re ]]; else says "$plain" "$end_text"; fi && { end_heard=$plain; return 0; }
  done < <(utterances_from "$1")
  return 1
}
# wait_end FROM WHEN: waits for it from the FROM-th utterance on; fails, saying since WHEN, when it
# did not come within the limit or Tolvi ended first.
wait_end() {
  local from=$1
  _end_or_gone() { end_said "$from" || ! kill -0 "$tolvi_pid" 2> /dev/null; }
  chain_wait "$timeout" _end_or_gone
  end_said "$from" && return 0
  kill -0 "$tolvi_pid" 2> /dev/null || fail "Tolvi ended before \"$end_text\" was spoken"
  fail "\"$end_text\" was not spoken within ${timeout}s of $2"
}
count() { awk -F '\t' 'NF >= 3' "$work/voice.txt" 2> /dev/null | wc -l; }
key() { xdotool key --delay 150 "$@"; }

ready_text=$(ini_text 2205)
end_text=$(ini_text "$end_id")
[ -n "$ready_text" ] && [ -n "$end_text" ] || fail "$bin/Tolvi.ini has no text 2205 or $end_id"
end_re=""
[[ "$end_text" != *%* ]] || end_re=$(format_re "$end_text")

window=""
shown() {
  window=$(xdotool search --onlyvisible --pid "$tolvi_pid" 2> /dev/null | head -n 1 || true)
  [ -n "$window" ] || ! kill -0 "$tolvi_pid" 2> /dev/null
}
chain_wait 60 shown || true
[ -n "$window" ] || { kill -0 "$tolvi_pid" 2> /dev/null || fail "Tolvi ended at start"; fail "Tolvi showed no window"; }
# Without a window manager the focus is given by hand, and checked.
focused_on() { xdotool windowfocus "$1" 2> /dev/null && [ "$(xdotool getwindowfocus 2> /dev/null)" = "$1" ]; }
focus() { chain_wait 5 focused_on "$window"; }

# Scenarios whose end comes before a key is typed.
ended() {
  sleep 0.5
  print_new
  say "closing Tolvi (the window's close message)"
  "$tools/wm-close" --display "$display" --pid "$tolvi_pid" || fail "Tolvi's window did not take the close message"
  gone() { ! kill -0 "$tolvi_pid" 2> /dev/null; }
  chain_wait 10 gone || fail "Tolvi did not end within 10 s of its close"
  wait "$tolvi_pid" || true
  tolvi_pid=""
  check_end
  say "done: \"$end_heard\" was spoken and no program of the chain is left running ($((SECONDS - start)) s)"
  exit 0
}
if [ "$end_from" = start ]; then
  wait_end 0 "Tolvi's start"
  ended
fi
wait_spoken "$ready_text" 0 "$timeout" || fail "the copier was not ready within ${timeout}s"
if [ "$scenario" = pin-required ]; then
  # The account number's window opens once the copier asked for it; the number and Enter close it.
  wait_spoken "$(ini_text 105)" 0 "$timeout" || fail "the account number was not asked for within ${timeout}s"
  other_window() { xdotool search --onlyvisible --pid "$tolvi_pid" 2> /dev/null | grep -vx "$window" | head -n 1 || true; }
  has_other() { [ -n "$(other_window)" ] || ! kill -0 "$tolvi_pid" 2> /dev/null; }
  chain_wait "$timeout" has_other
  account=$(other_window)
  [ -n "$account" ] || fail "the account number's window did not open"
  chain_wait 5 focused_on "$account" || true
  say "typing: 1111 Enter (the account number)"
  xdotool type --delay 150 1111
  key Return
  no_other() { [ -z "$(other_window)" ] || ! kill -0 "$tolvi_pid" 2> /dev/null; }
  chain_wait "$timeout" no_other
  [ -z "$(other_window)" ] || fail "the account number's window did not close"
fi
focus || fail "Tolvi's window did not take the focus"
say "typing: Alt+Q 2 (two copies)"
key alt+q 2

# value_after FROM IS_VALUE: waits for the first utterance from the FROM-th on that is one of a
# list's values (IS_VALUE, a function of its text, says which); sets value and value_at (the
# utterances up to it). False when none came within the time limit, or Tolvi ended.
value_after() {
  local from=$1 is_value=$2
  value=""
  _value_came() {
    local plain i=$from
    print_new
    while IFS= read -r plain; do
      i=$((i + 1))
      if "$is_value" "$plain"; then
        value=$plain value_at=$i
        return 0
      fi
    done < <(utterances_from "$from")
    ! kill -0 "$tolvi_pid" 2> /dev/null
  }
  chain_wait "$timeout" _value_came
  [ -n "$value" ]
}
# choose WHAT IS_VALUE IS_WANTED KEY...: the keys that give a list the focus (it says its value),
# then Down, each press once its value was said, until the value is the one wanted.
choose() {
  local what=$1 is_value=$2 is_wanted=$3 from _
  shift 3
  from=$(count)
  say "typing: $*, then Down until $what is said"
  key "$@"
  for _ in $(seq 10); do
    if ! value_after "$from" "$is_value"; then
      kill -0 "$tolvi_pid" 2> /dev/null || fail "Tolvi ended while $what was chosen"
      fail "the list of $* said no value within ${timeout}s"
    fi
    "$is_wanted" "$value" && return 0
    from=$value_at
    key Down
  done
  fail "$what was not said in the list of $*"
}
# The paper tray list: the automatic tray, or a tray with its paper ("Tray 2: A3 landscape"; the
# bypass tray by its own name).
automatic_tray=$(ini_text 2100)
tray_re=$(format_re "$(ini_text 2107)" "($(re_of "$(ini_text 2109)") [0-9]|$(re_of "$(ini_text 2165)"))")
tray2_re=$(format_re "$(ini_text 2107)" "$(re_of "$(ini_text 2109) 2")")
is_tray_value() { [ "$1" = "$automatic_tray" ] || [[ "$1" =~ $tray_re ]]; }
is_tray_2() { [[ "$1" =~ $tray2_re ]]; }
choose "tray 2" is_tray_value is_tray_2 alt+p
if [ "$brand" = L ]; then
  # This copier has no document feeder of its own: the originals lie on the glass. The Original
  # page gives the list the focus.
  glass=$(lang_text 10182)
  is_input_value() { [ "$1" = "$(lang_text 10181)" ] || [ "$1" = "$glass" ] || [ "$1" = "$(lang_text 10183)" ]; }
  is_glass() { [ "$1" = "$glass" ]; }
  choose "\"$glass\"" is_input_value is_glass alt+2
fi
from=$(count)
say "typing: F10 (start the job)"
key F10
wait_end "$from" F10
ended
