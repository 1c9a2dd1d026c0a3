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
  timeout 90 setsid bash "$1" "$2" >"$work/out" 2>&1 &
demo=$!
wait "$demo"
code=$?
set -e
cat "$work/out"
((code == 0)) || fail "demo.sh exited with $code"
left=$(ps -o pid=,args= -s "$demo" || true)
[[ -z $left ]] || fail "the demo left processes running: $left"

# What each command the demo shows printed (up to the next command or section).
printed() {
  awk -v want="\$ $1" '$0 == want { found = 1; next }
    found && (/^\$ / || /^== / || /^$/) { exit }
    found { print }' "$work/out"
}
# command | what it must print (an extended regular expression, matched on the whole output)
while IFS='|' read -r command expected; do
  command=${command% } expected=${expected# }
  out=$(printed "$command")
  grep -Eqz "^($expected)"$'\n'"?$" <<<"$out" || fail "'$command' printed '$out', not /$expected/"
done <<'TABLE'
tavo-sim list | SIM-0001  10c4:82cd
tavo-sim move 3 | at 3 \(Blue\)
tavo-sim move 5 --timeout 2 | tavo-sim: wheel SIM-0001: moving to slot 5: [^\n]*jammed[^\n]*\n\(exit 4\)
tavo-sim move 5 | (tavo-sim: [^\n]*clear[^\n]*\n\(exit 1\)|at 5 \(H-alpha\))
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
