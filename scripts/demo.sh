#!/usr/bin/env bash
# Set-up, a build, and a short session of the command-line tool against a simulated
# wheel: list, info, status, a move that waits for the wheel's arrival, a move watched
# while the wheel travels, names, filters.
#   demo.sh [TAVO-SIM]    with a tavo-sim already built, no set-up and no build (the
#                         test tools.demo runs it so)
set -euo pipefail
if (($#)); then
  tavo=$(realpath "$1")
else
  cd "$(dirname "$0")/.."
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target tavo_cli_sim >/dev/null
  tavo=build/tools/tavo-sim
fi
# One wheel, 200 ms per slot of travel; its state lasts from one command to the next.
export TAVO_SIM="serial=SIM-0001,filters=5,travel=200,filter-names.A=Red/Green/Blue/Lum/H-alpha"
TAVO_SIM_STATE=$(mktemp -d)
export TAVO_SIM_STATE
trap 'rm -rf "$TAVO_SIM_STATE"' EXIT

run() {
  echo "\$ tavo-sim $*"
  "$tavo" "$@"
  echo
}
run list
run info
run status
run move 4                              # returns once the wheel is there
run status
run move 2 --no-wait                    # returns once the wheel has accepted the move
run watch --interval 50 --count 20      # 20 polls: the wheel travels 4, 5, 1, 2
run status
run names
run filters A
run --json status
