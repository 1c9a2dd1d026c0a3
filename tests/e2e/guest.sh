#!/bin/sh
# Runs inside the VM: starts tavo-vwheel and drives its wheels with the tavo tool and
# the host program, then prints the closing line "E2E RESULT: checks=N failed=M".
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

/bin/tavo-vwheel \
  --wheel 'serial=W1,version=1.0.1,filters=5,travel=0,wheel-name.B=Narrow,filter-names.A=Red/Green/Blue/Lum/Ha' \
  --wheel 'serial=W2,version=1.0.0,filters=7,travel=0' \
  --wheel 'serial=W3,bad-ack,travel=0' \
  --wheel 'serial=W4,silent-after=3,travel=0' >/tmp/vwheel.log 2>&1 &
vwheel=$!
i=0
while ! grep -q "wheel(s) ready" /tmp/vwheel.log 2>/dev/null && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
cat /tmp/vwheel.log

check "list" 0 "W1  10c4:82cd" tavo list
check "list shows W4" 0 "W4  10c4:82cd" tavo list
check "info W1" 0 "version   1.0.1 (version number 101)" tavo --serial W1 info
check "status W1" 0 "position 1  flags 0 0 1" tavo --serial W1 status
check "home W1" 0 "home: done" tavo --serial W1 home
check "move W1 4" 0 "move to 4: done" tavo --serial W1 move 4
check "status after move" 0 '"position":4' tavo --json --serial W1 status
check "move beyond the filter count" 1 "position 6 is beyond its 5 filters" tavo --serial W1 move 6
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
echo "E2E RESULT: checks=$checks failed=$failed"
