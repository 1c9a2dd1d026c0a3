#!/usr/bin/env bash
# scripts/demo.sh run on a built tree (no set-up, no build), bounded in time: every step it
# shows did what it says (the tool's move, jam, refusal, clear and status; the README's
# Python example; the INDI driver and tavo-alpaca each moving the wheel), and it leaves no
# process of its own behind.
#   demo_test.sh DEMO BUILD
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# In a session of its own, so that whatever it started can be found afterwards.
set +e
env -u TAVO_SIM -u TAVO_SIM_STATE -u TAVO_LIBRARY -u LD_LIBRARY_PATH \
  setsid bash -c 'echo $$ >"$1" && exec timeout 90 bash "$2" "$3"' _ "$work/session" "$1" "$2" \
  >"$work/out" 2>&1 </dev/null
code=$?
set -e
cat "$work/out"
((code == 0)) || fail "demo.sh exited with $code"
session=$(cat "$work/session")
[[ $session =~ ^[0-9]+$ ]] || fail "no session id"
# (A zombie has ended: whether it is reaped at once depends on this machine's init.)
left=$(ps -o pid=,stat=,args= -s "$session" | awk '$2 !~ /^Z/' || true)
[[ -z $left ]] || fail "the demo left processes running: $left"

# What each command the demo shows printed (up to the next command or section).
printed() {
  awk -v want="\$ $1" '$0 == want { found = 1; next }
    found && (/^\$ / || /^== / || /^$/) { exit }
    found { print }' "$work/out"
}
# command | what it must print (an extended regular expression, NL a line break, matched
# on the whole output)
while IFS='|' read -r command expected; do
  command=${command% } expected=${expected# }
  expected=${expected//NL/$'\n'}
  out=$(printed "$command")
  [[ $out =~ ^($expected)$ ]] || fail "'$command' printed '$out', not /$expected/"
done <<'TABLE'
tavo-sim list | SIM-0001  10c4:82cd
tavo-sim move 3 | at 3 \(Blue\)
tavo-sim move 5 --timeout 2 | tavo-sim: wheel SIM-0001: moving to slot 5: stopped at slot 4 [^(]*\(jammed\?\)NL\(exit 4\)
tavo-sim move 5 | tavo-sim: wheel SIM-0001: moving to slot 5: the wheel refused with code 3 [^:]*: run "tavo-sim clear"NL\(exit 1\)
tavo-sim clear | clear: done
tavo-sim status | position 5  flags 0 0 1  byte 5 5
TABLE
# The second "move 5" (after clear) arrived; the Python example, INDI and Alpaca each moved.
grep -qx 'at 5 (H-alpha)' "$work/out" || fail "the move after clear did not arrive"
grep -qx 'at 3 Blue' "$work/out" || fail "the README's Python example did not print 'at 3 Blue'"
grep -qx 'TAVO Wheel.FILTER_SLOT.FILTER_SLOT_VALUE=4' "$work/out" || fail "INDI did not show slot 4"
grep -q '"ErrorNumber":0,.*"Value":2}' "$work/out" || fail "Alpaca did not show position 2"
grep -Eq '^The page: http://127\.0\.0\.1:[0-9]+/ ' "$work/out" || fail "no address for the page"
tail -1 "$work/out" | grep -qx 'demo: done' || fail "the demo did not end with 'demo: done'"
echo "demo: every step did what it showed"
