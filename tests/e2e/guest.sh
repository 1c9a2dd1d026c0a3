#!/bin/sh
# Runs inside the VM: starts tavo-vwheel and drives its wheels with the tavo tool, the
# host program and the INDI driver under indiserver, then prints the closing line
# "E2E RESULT: checks=N failed=M".
. /common.sh
checks=0
failed=0
check() {  # name expected-exit expected-output-substring command...
  name=$1 want=$2 text=$3
  shift 3
  out=$("$@" 2>&1)
  got=$?
  checks=$((checks + 1))
  if [ "$got" != "$want" ] || ! echo "$out" | grep -qF -- "$text"; then
    failed=$((failed + 1))
    echo "e2e: FAILED $name (exit $got, expected $want): $out"
  fi
}

start_vwheel /tmp/vwheel.log \
  --wheel 'serial=W1,version=1.0.1,filters=5,travel=0,wheel-name.B=Narrow,filter-names.A=Red/Green/Blue/Lum/Ha' \
  --wheel 'serial=W2,version=1.0.0,filters=7,travel=0' \
  --wheel 'serial=W3,bad-ack,travel=0' \
  --wheel 'serial=W4,silent-after=3,travel=0'
cat /tmp/vwheel.log

check "list" 0 "W1  10c4:82cd" tavo list
check "list shows W4" 0 "W4  10c4:82cd" tavo list
check "info W1" 0 "version   1.0.1 (version number 101)" tavo --serial W1 info
check "status W1" 0 "position 1  flags 0 0 1" tavo --serial W1 status
check "home W1" 0 "at 1 (Red)" tavo --serial W1 home
check "move W1 4" 0 "at 4 (Lum)" tavo --serial W1 move 4
check "status after move" 0 '"position":4' tavo --json --serial W1 status
check "move beyond the filter count" 1 "slot 6 is outside 1..5" tavo --serial W1 move 6
check "clear W1" 0 "clear: done" tavo --serial W1 clear
check "names above 100" 0 "K  Wheel K" tavo --serial W1 names
check "names at 100" 0 "H  Wheel H" tavo --serial W2 names
check "filters A" 0 "5  Ha" tavo --serial W1 filters A
check "letter I refused at 100" 1 "need a version number above 100" tavo --serial W2 filters I
check "letter Z refused" 1 "letter Z is not a wheel letter" tavo --serial W1 filters Z
check "bad acknowledge" 1 "did not acknowledge the home" tavo --serial W3 home
check "unknown serial" 3 "no wheel found with serial number W9" tavo --serial W9 info

/bin/tavo_e2e_host >/tmp/host.log 2>&1
host_exit=$?
cat /tmp/host.log
host_checks=$(sed -n 's/^host: checks=\([0-9]*\) failed=\([0-9]*\)$/\1/p' /tmp/host.log)
host_failed=$(sed -n 's/^host: checks=\([0-9]*\) failed=\([0-9]*\)$/\2/p' /tmp/host.log)
if [ -z "$host_checks" ] || [ "$host_exit" != 0 ]; then
  host_checks=${host_checks:-0}
  host_failed=$((${host_failed:-0} + 1))
fi
checks=$((checks + host_checks))
failed=$((failed + host_failed))

kill -TERM $vwheel
wait $vwheel
vwheel_exit=$?
checks=$((checks + 1))
if [ "$vwheel_exit" != 0 ] || ! grep -q "4 wheel(s) destroyed" /tmp/vwheel.log; then
  failed=$((failed + 1))
  echo "e2e: FAILED clean shutdown of tavo-vwheel (exit $vwheel_exit)"
fi
tail -1 /tmp/vwheel.log

# Arrival on the real stack, a benchmark: figures printed ("E2E ARRIVAL:"), times not
# judged, every move checked to end at its target. `tavo move N` on wheels of eight slots,
# 1, 3 and 7 slots in turn (one move to warm up, then six), timed by the host program's
# clock. The arrival is the move command's time as tavo-vwheel saw it plus the travel
# (one monotonic clock for both); beside it, as bench/arrival_peers.py does, the run
# minus the travel and the same run with --no-wait to the slot it stands at (start,
# connection and command: the rest of a move's run is its wait). Transfers are
# tavo-vwheel's own count.
arrival_sock=/tmp/arrival.sock
counts_of() {  # serial: "transfers last-command-us last-transfer-us"
  /bin/tavo-vwheel --control $arrival_sock --send list | sed -n \
    "s/.*[ ,]$1 plugged[^,]* \([0-9]*\) transfers last command at \([0-9]*\) us last transfer at \([0-9]*\) us.*/\1 \2 \3/p"
}
timed() {  # what-to-find command...: prints "run-us ended-us", or fails
  text=$1
  shift
  out=$(/bin/tavo_e2e_host --time "$@" 2>&1)
  if [ $? != 0 ] || ! echo "$out" | grep -qF -- "$text"; then
    echo "e2e: FAILED $* (expected \"$text\"): $out" >&2
    return 1
  fi
  echo "$out" | sed -n 's/^time_us \([0-9]*\) ended_us \([0-9]*\)$/\1 \2/p'
}
median_max() {  # numbers on stdin: "median / max"
  sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f / %.1f", m, v[NR] }'
}
ms() { awk -v t="$t" "{ print ($1) / 1000 }" "$raw" | median_max; }  # of arrival()'s runs
arrival() {  # travel in ms per slot
  t=$1 at=1 k=0 raw=/tmp/arrival.$1
  : >$raw
  q0=$(counts_of A$t)
  for d in 1 1 3 7 1 3 7; do
    at=$(((at - 1 + d) % 8 + 1))
    k=$((k + 1))
    checks=$((checks + 2))
    run=$(timed "at $at (" tavo --serial A$t move $at) || failed=$((failed + 1))
    q1=$(counts_of A$t)
    back=$(timed "accepted" tavo --serial A$t move $at --no-wait) || failed=$((failed + 1))
    q2=$(counts_of A$t)
    # slots; move run us, its end; --no-wait run us, its end; transfers, command time
    # and last transfer's time before, after the move run and after the --no-wait run
    [ $k -gt 1 ] && [ -n "$run" ] && [ -n "$back" ] && echo "$d $run $back $q0 $q1 $q2" >>$raw
    q0=$q2
  done
  checks=$((checks + 1))
  if [ -z "$q0" ] || [ "$(wc -l <$raw)" != 6 ]; then
    failed=$((failed + 1))
    echo "e2e: FAILED arrival at $t ms a slot: no counts from tavo-vwheel, or runs missing"
    return
  fi
  echo "E2E ARRIVAL: $t ms a slot, 6 moves of 1, 3 and 7 slots, ms after the wheel arrived" \
    "(median / max): its last read (the confirming one) $(ms '$11 - ($10 + $1 * t * 1000)')," \
    "\`tavo move\` exits $(ms '$3 - ($10 + $1 * t * 1000)'); its run minus the travel" \
    "$(ms '$2 - $1 * t * 1000'), a --no-wait run $(ms '$4'); HID transfers per run" \
    "$(awk '{ n += $9 - $6; w += $12 - $9 } END { printf "%.1f (--no-wait %.1f)", n / NR, w / NR }' $raw)"
}
read -r arrival_began _ </proc/uptime
start_vwheel /tmp/vwheel-arrival.log --control $arrival_sock \
  --wheel 'serial=A0,filters=8,travel=0' --wheel 'serial=A40,filters=8,travel=40'
arrival 0
arrival 40
kill -TERM $vwheel
wait $vwheel
read -r arrival_ended _ </proc/uptime
echo "E2E ARRIVAL: the step took $(awk "BEGIN { print $arrival_ended - $arrival_began }") s"

# The INDI driver under indiserver, on a wheel of its own, driven by INDI's clients over
# loopback: connect by serial number, move, lose the wheel (CONNECTION Alert), get it
# back (Ok by itself), move again.
indi_wheel() { start_vwheel /tmp/vwheel-indi.log --wheel 'serial=I1,filters=7,travel=50'; }
if [ -x /bin/indi_tavo_wheel ]; then
  ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
  indi_wheel
  HOME=/tmp indiserver -r 0 -p 7624 indi_tavo_wheel >/tmp/indiserver.log 2>&1 &
  indiserver=$!
  dev="TAVO Wheel"
  retry 60 0.5 indi_getprop -h 127.0.0.1 -p 7624 -t 2 -1 "$dev.CONNECTION.CONNECT"
  check "indi: driver defines its properties" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.CONNECTION._STATE\">=0"
  check "indi: serial number set" 0 "" indi_setprop -h 127.0.0.1 -p 7624 -t 10 "$dev.TAVO_SERIAL.SERIAL=I1"
  check "indi: connect" 0 "" indi_setprop -h 127.0.0.1 -p 7624 -t 10 "$dev.CONNECTION.CONNECT=On"
  check "indi: connected" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.CONNECTION._STATE\"==1"
  check "indi: wheel's serial number" 0 "I1" indi_getprop -h 127.0.0.1 -p 7624 -t 10 -1 "$dev.TAVO_INFO.SERIAL"
  check "indi: filter count" 0 "7" indi_getprop -h 127.0.0.1 -p 7624 -t 10 -1 "$dev.TAVO_INFO.FILTER_COUNT"
  check "indi: move to 5" 0 "" indi_setprop -h 127.0.0.1 -p 7624 -t 10 "$dev.FILTER_SLOT.FILTER_SLOT_VALUE=5"
  check "indi: at 5, Ok" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.FILTER_SLOT.FILTER_SLOT_VALUE\"==5 && \"$dev.FILTER_SLOT._STATE\"==1"
  check "indi: position read back" 0 "5" indi_getprop -h 127.0.0.1 -p 7624 -t 10 -1 "$dev.TAVO_STATUS.POSITION"
  kill -TERM $vwheel
  wait $vwheel
  check "indi: lost wheel, CONNECTION Alert" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.CONNECTION._STATE\"==3"
  indi_wheel
  check "indi: wheel back, CONNECTION Ok" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.CONNECTION._STATE\"==1"
  check "indi: move to 3 after reconnection" 0 "" indi_setprop -h 127.0.0.1 -p 7624 -t 10 "$dev.FILTER_SLOT.FILTER_SLOT_VALUE=3"
  check "indi: at 3, Ok" 0 "" indi_eval -h 127.0.0.1 -p 7624 -t 30 -w "\"$dev.FILTER_SLOT.FILTER_SLOT_VALUE\"==3 && \"$dev.FILTER_SLOT._STATE\"==1"
  kill -TERM $indiserver
  wait $indiserver
  kill -TERM $vwheel
  wait $vwheel
  tail -3 /tmp/indiserver.log
fi
# Unplugged and plugged in again, under both hosts (its own closing line, counted here too).
if [ -e /faults.sh ]; then
  sh /faults.sh 2>&1 | tee /tmp/faults.log
  line=$(grep '^FAULTS RESULT:' /tmp/faults.log)
  fault_checks=$(echo "$line" | sed -n 's/^FAULTS RESULT: checks=\([0-9]*\) failed=\([0-9]*\).*/\1/p')
  fault_failed=$(echo "$line" | sed -n 's/^FAULTS RESULT: checks=\([0-9]*\) failed=\([0-9]*\).*/\2/p')
  checks=$((checks + ${fault_checks:-0}))
  failed=$((failed + ${fault_failed:-1}))
fi
echo "E2E RESULT: checks=$checks failed=$failed"
