#!/usr/bin/env bash
# A minute's tour on simulated wheels, from the build tree: installs what the build needs
# (only that), builds the library, the tool, the simulated library, the INDI driver and
# tavo-alpaca, and shows each in a few commands: the tool (a move, a jam, clear), the
# README's Python example, indiserver with the driver moved by indi_setprop, and
# tavo-alpaca moved by curl. It stops everything it started.
#   demo.sh [BUILD]    with BUILD already built: no set-up and no build (the test
#                      tools.demo runs it so)
set -euo pipefail
source=$(realpath "$(dirname "$0")/..")
if (($#)); then
  build=$(realpath "$1")
else
  cd "$source"
  bash scripts/setup.sh --demo
  # (build/ is the README's build tree; scripts/test.sh builds in folders of its own.)
  cmake -S . -B build -G Ninja -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF >/dev/null
  echo "demo: building the library, the tool, the simulated library and the hosts"
  cmake --build build -j "$(nproc)" --target tavo tavo_cli_sim tavo_sim_shared \
    indi_tavo_wheel tavo_alpaca >/dev/null
  build=$source/build
fi
cd "$source"

work=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT

# One wheel of five named filters, 100 ms per slot; for the tool, its second move jams.
# The tool keeps it between commands (here in a folder of the demo's own); each host
# starts with the wheel afresh.
wheel="serial=SIM-0001,filters=5,travel=100,filter-names.A=Red/Green/Blue/Lum/H-alpha"
export TAVO_SIM=$wheel TAVO_SIM_STATE=''
simlib=$build/sim/tavo-sim

fail() { echo "demo: $*" >&2; exit 1; }
section() { printf '\n== %s\n' "$*"; }
# The words as one would type them: quoted where the shell needs it.
typed() {
  local out=() word
  for word; do
    [[ $word =~ ^[][A-Za-z0-9_./:=@%+-]+$ ]] && out+=("$word") || out+=("'$word'")
  done
  echo "${out[*]}"
}
show() { # show COMMAND...: the command as typed, then what it prints (a failure included)
  echo "\$ $(typed "$@")"
  "$@" 2>&1 || echo "(exit $?)"
}
# The command's line with the build folder written as the README writes it.
short() { local line="$*"; echo "${line//"$build"/build}"; }
tool() {
  echo "\$ tavo-sim $*"
  TAVO_SIM=$wheel,jam=2 TAVO_SIM_STATE=$work/state "$build/tools/tavo-sim" "$@" 2>&1 || echo "(exit $?)"
}

section "the tool (build/tools/tavo-sim: tavo on simulated wheels)"
tool list
tool move 3
tool move 5 --timeout 2     # the second move jams: the wheel stops one slot on
tool move 5                 # refused until the error is cleared
tool clear
tool move 5
tool status

section "Python (the README's example, with the simulated library)"
awk '/<!-- example: python -->/ { found = 1; next }
     found && /^```python/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' README.md >"$work/example.py"
echo "\$ PYTHONPATH=python/src TAVO_LIBRARY=$(short "$simlib")/libtavo.so.1 python3 example.py"
PYTHONPATH=python/src TAVO_LIBRARY=$simlib/libtavo.so.1 python3 "$work/example.py" 2>&1

# A free port below the ephemeral range, tried until a server binds it.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
pick_port() { echo $((low - 20000 + RANDOM % 20000)); }
# wait_for TEST SECONDS PID: until TEST succeeds, the server PID has gone, or time is up.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    kill -0 "$3" 2>/dev/null || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

section "INDI (indiserver with indi_tavo_wheel on the simulated library)"
prop() { indi_getprop -p "$port" -t 2 "$@"; }
for _ in 1 2 3 4 5; do
  port=$(pick_port)
  echo "\$ LD_LIBRARY_PATH=$(short "$simlib") indiserver -p $port $(short "$build")/hosts/indi/indi_tavo_wheel &"
  LD_LIBRARY_PATH=$simlib indiserver -r 0 -p "$port" -u "$work/indi.sock" \
    "$build/hosts/indi/indi_tavo_wheel" >"$work/indiserver.log" 2>&1 &
  indi=$!
  pids+=("$indi")
  wait_for "prop 'TAVO Wheel.CONNECTION.CONNECT'" 20 "$indi" && break
  kill "$indi" 2>/dev/null || true
  indi=""
done
[[ -n $indi ]] || fail "indiserver did not start: $(tail -3 "$work/indiserver.log")"
show indi_setprop -p "$port" 'TAVO Wheel.CONNECTION.CONNECT=On'
wait_for "prop 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE'" 10 "$indi" ||
  fail "the driver did not connect the wheel: $(tail -3 "$work/indiserver.log")"
show indi_setprop -p "$port" 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE=4'
# The slot property is Busy until the wheel is there, then Ok.
wait_for "prop -1 'TAVO Wheel.FILTER_SLOT._STATE' | grep -qx Ok &&
  prop -1 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE' | grep -qx 4" 10 "$indi" ||
  fail "the wheel did not reach slot 4 through INDI: $(tail -3 "$work/indiserver.log")"
show indi_getprop -p "$port" 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE' 'TAVO Wheel.FILTER_NAME.*'
kill "$indi"

section "Alpaca (tavo-alpaca on loopback, on the simulated library)"
echo "\$ LD_LIBRARY_PATH=$(short "$simlib") $(short "$build")/hosts/alpaca/tavo-alpaca --listen 127.0.0.1:0 &"
LD_LIBRARY_PATH=$simlib "$build/hosts/alpaca/tavo-alpaca" \
  --listen 127.0.0.1:0 --state "$work/alpaca" 2>"$work/alpaca.log" &
alpaca=$!
pids+=("$alpaca")
wait_for "grep -q ' on http://' '$work/alpaca.log'" 20 "$alpaca" ||
  fail "tavo-alpaca did not start: $(tail -3 "$work/alpaca.log")"
url=$(grep -o 'http://[0-9.:]*' "$work/alpaca.log" | head -1)
cat "$work/alpaca.log"
api=$url/api/v1/filterwheel/0
show curl -sS -X PUT -d Connected=true "$api/connected"
echo
show curl -sS -X PUT -d Position=2 "$api/position"
echo
wait_for "curl -sf '$api/position' | grep -Eq '\"Value\":2[,}]'" 10 "$alpaca" ||
  fail "the wheel did not reach slot 2 through Alpaca: $(tail -3 "$work/alpaca.log")"
show curl -sS "$api/position"
echo
echo "The page: $url/ (while the server runs; this demo stops it now). To keep one running:"
echo "  LD_LIBRARY_PATH=build/sim/tavo-sim build/hosts/alpaca/tavo-alpaca   # then open http://127.0.0.1:11111/"
kill "$alpaca"
echo
echo "demo: done"
