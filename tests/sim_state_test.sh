#!/usr/bin/env bash
# tavo-sim keeps its wheels between runs: by default in the runtime folder, else in a
# private folder under the temporary one (and not in one that others may enter);
# TAVO_SIM_STATE chooses another folder, empty none. The state goes with the wheel's serial
# number, not its place in TAVO_SIM, and a changed description starts the wheel afresh.
#   sim_state_test.sh TAVO-SIM
set -euo pipefail
tool=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset TAVO_SIM TAVO_SIM_STATE XDG_RUNTIME_DIR
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

# sim [NAME=VALUE...] ARGS...: tavo-sim in that environment; position: its status's slot.
sim() {
  local vars=()
  while (($#)) && [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  env "${vars[@]}" "$tool" "$@" 2>&1
}
position() { sim "$@" status | sed -n 's/^position \([0-9]*\) .*/\1/p'; }
expect() { # expect WHAT WANTED GOT
  [[ $3 == "$2" ]] || fail "$1: '$3', not '$2'"
}

mkdir -m 700 "$work/run"
sim XDG_RUNTIME_DIR="$work/run" move 3 >/dev/null
expect "status after a move, in the runtime folder" 3 "$(position XDG_RUNTIME_DIR="$work/run")"
[[ -f $work/run/tavo-sim/SIM-0001.state ]] || fail "no $work/run/tavo-sim/SIM-0001.state"

sim move 4 >/dev/null
expect "status after a move, in the temporary folder" 4 "$(position)"
private=$TMPDIR/tavo-sim-$(id -u)
expect "the private folder's mode" 700 "$(stat -c %a "$private")"
# A folder that others may enter is not trusted: no state, and a line saying so.
chmod 755 "$private"
out=$(sim move 2)
[[ $out == *"not keeping the simulated wheels in $private"* ]] || fail "an open folder was used: $out"
expect "status with the folder open to others" 1 "$(position)"
chmod 700 "$private"

sim TAVO_SIM_STATE= move 5 >/dev/null
expect "status after a move with TAVO_SIM_STATE empty" 1 "$(position TAVO_SIM_STATE=)"

# Two wheels in a chosen folder: listed the other way round, each keeps its own state; a
# wheel whose description changed starts afresh; serial numbers with / and spaces name
# files inside the folder.
state=$work/state
sim TAVO_SIM_STATE="$state" TAVO_SIM='serial=W1;serial=W2' --serial W2 move 4 >/dev/null
while read -r wheels serial wanted why; do
  got=$(position TAVO_SIM_STATE="$state" TAVO_SIM="$wheels" --serial "$serial")
  expect "$why" "$wanted" "$got"
done <<'TABLE'
serial=W2;serial=W1 W2 4 W2_listed_first_keeps_its_slot
serial=W2;serial=W1 W1 1 W1_listed_second_keeps_its_own
serial=W2,filters=7;serial=W1 W2 1 W2_described_anew_starts_afresh
TABLE
sim TAVO_SIM_STATE="$state" TAVO_SIM='serial=../a b' move 2 >/dev/null
expect "a serial number with / and a space" 2 "$(position TAVO_SIM_STATE="$state" TAVO_SIM='serial=../a b')"
[[ -f $state/..%00002Fa%000020b.state ]] || fail "state files: $(ls "$state")"
expect "what the runs wrote beside the folders" "run state tmp" "$(ls "$work" | tr '\n' ' ' | sed 's/ $//')"
echo "tavo-sim: the wheels' state kept as it should be"
