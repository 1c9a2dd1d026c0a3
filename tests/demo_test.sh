#!/usr/bin/env bash
# scripts/demo.sh run with the built tavo-sim (no set-up, no build), bounded in time: each
# move reports the slot it was sent to, and the wheel's status agrees that it is there.
#   demo_test.sh DEMO TAVO-SIM
# A waiting move must print "at N (NAME)" and the next status show position N, not
# travelling; a --no-wait move must be accepted, and the watch after it must end on
# the wheel standing at N, as must the status and the JSON status after that.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# (The demo sets its own wheel and state folder.)
set +e
out=$(env -u TAVO_SIM -u TAVO_SIM_STATE timeout 60 bash "$1" "$2" 2>&1)
code=$?
set -e
echo "$out"
((code == 0)) || fail "demo.sh exited with $code"

# The output as commands and what each printed.
commands=() outputs=()
while IFS= read -r line; do
  if [[ $line == '$ tavo-sim '* ]]; then
    commands+=("${line#'$ tavo-sim '}")
    outputs+=("")
  elif [[ -n $line && ${#commands[@]} -gt 0 ]]; then
    outputs[-1]+="${outputs[-1]:+$'\n'}$line"
  fi
done <<<"$out"

sent=""    # the slot the last move sent the wheel to
arrived=0  # whether it has been seen there since (a waiting move counts)
waited=0 watched=0 agreed=0
for i in "${!commands[@]}"; do
  command=${commands[i]} printed=${outputs[i]}
  case $command in
    move\ *)
      read -r _ sent _ <<<"$command"
      if [[ $command == *--no-wait* ]]; then
        [[ $printed == "moving to slot $sent: accepted" ]] || fail "$command printed '$printed'"
        arrived=0
      else
        [[ $printed =~ ^at\ $sent\ \(.+\)$ ]] || fail "$command printed '$printed'"
        arrived=1 waited=$((waited + 1))
      fi
      ;;
    watch\ *)
      [[ -n $sent ]] || continue
      last=${printed##*$'\n'}
      [[ $last =~ ^[0-9]+\ ms\ +position\ $sent\ +flags\ 0\  ]] ||
        fail "the watch after moving to slot $sent ends on '$last'"
      arrived=1 watched=$((watched + 1))
      ;;
    status)
      [[ -n $sent ]] || continue
      ((arrived)) || continue  # (still travelling, maybe)
      [[ $printed =~ ^position\ $sent\ +flags\ 0\  ]] || fail "after moving to slot $sent, status says '$printed'"
      agreed=$((agreed + 1))
      ;;
    "--json status")
      [[ -n $sent ]] || continue
      at="\"position\":${sent}[,}]"
      [[ $printed =~ $at && $printed == *'"flag_1":false'* ]] ||
        fail "after moving to slot $sent, the JSON status says '$printed'"
      agreed=$((agreed + 1))
      ;;
  esac
done
# (So that a demo whose output no longer reads this way cannot pass.)
((waited >= 1 && watched >= 1 && agreed >= 3)) ||
  fail "the demo showed $waited waiting moves, $watched watched arrivals, $agreed statuses after a move"
echo "demo: $waited waiting moves, $watched watched arrival, $agreed statuses agree"
