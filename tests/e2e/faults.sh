#!/bin/sh
# Runs inside the VM after the other checks: wheels unplugged and plugged in again under
# the INDI driver and the Alpaca server at once, on the real stack, through
# tavo-vwheel's control socket. Closes with its own line
#   FAULTS RESULT: checks=N failed=M ...
# Wheel F1 is the INDI driver's, F2 (device 0) and F3 (device 1) the Alpaca server's.
. /common.sh
checks=0
failed=0
pass() { checks=$((checks + 1)); }
fail() {
  checks=$((checks + 1))
  failed=$((failed + 1))
  echo "faults: FAILED $*"
}
expect() {  # name command...: passes when the command succeeds
  name=$1
  shift
  if "$@" >/tmp/faults-step.log 2>&1; then pass; else fail "$name: $(tail -c 300 /tmp/faults-step.log)"; fi
}
cs() {  # centiseconds since boot
  read -r up _ </proc/uptime
  echo "$up" | tr -d .
}

control=/tmp/faults-vwheel.sock
vw() { /bin/tavo-vwheel --control $control --send "$*"; }
port=7625
dev="TAVO Wheel"
indi() {  # tool args...
  tool=$1
  shift
  "$tool" -h 127.0.0.1 -p $port "$@"
}
api=http://127.0.0.1:11111/api/v1/filterwheel
get() { curl -s -m 5 "$api/$1/$2"; }
put() { curl -s -m 5 -X PUT -d "$3" "$api/$1/$2"; }
# Waits up to $1 seconds for device $2's member $3 to answer with text $4.
await() {
  limit=$(($(cs) + $1 * 100))
  while [ "$(cs)" -lt $limit ]; do
    case "$(get "$2" "$3")" in *"$4"*) return 0 ;; esac
    sleep 0.1
  done
  echo "device $2 $3 never showed $4: $(get "$2" "$3")"
  return 1
}
# Descriptors of a host, the fewest of ten looks a tenth of a second apart: the clients
# polling it come and go, what stays is what the host holds itself.
fds() {
  least=
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    n=$(ls "/proc/$1/fd" | wc -l)
    [ -z "$least" ] || [ "$n" -lt "$least" ] && least=$n
    sleep 0.1
  done
  echo "$least"
}

start_vwheel /tmp/faults-vwheel.log --control $control --wheel 'serial=F1,filters=5,travel=400' \
  --wheel 'serial=F2,filters=5,travel=400' --wheel 'serial=F3,filters=7,travel=20'

mkdir -p /tmp/indi-log /tmp/alpaca-state
HOME=/tmp indiserver -r 0 -l /tmp/indi-log -p $port -u /tmp/faults-indi.sock indi_tavo_wheel \
  >/tmp/faults-indiserver.log 2>&1 &
indiserver=$!
retry 60 0.5 indi indi_getprop -t 2 -1 "$dev.CONNECTION.CONNECT"
indi indi_setprop "$dev.TAVO_SERIAL.SERIAL=F1"
indi indi_setprop "$dev.CONNECTION.CONNECT=On"
expect "indi connects to F1" indi indi_eval -t 30 -w "\"$dev.CONNECTION._STATE\"==1"
driver=$(pidof indi_tavo_wheel)

/bin/tavo-alpaca --listen 127.0.0.1:11111 --state /tmp/alpaca-state --wheel F2 --wheel F3 \
  >/tmp/faults-alpaca.log 2>&1 &
alpaca=$!
retry 100 0.1 grep -q "serving" /tmp/faults-alpaca.log
for n in 0 1; do put $n connected Connected=true >/dev/null; done
expect "alpaca connects F2" await 10 0 connected '"Value":true'
expect "alpaca connects F3" await 10 1 connected '"Value":true'
devices() { curl -s -m 5 http://127.0.0.1:11111/management/v1/configureddevices | sed 's/"[A-Za-z]*TransactionID":[0-9]*//g'; }
devices_before=$(devices)
case "$devices_before" in *'F2","DeviceNumber":0'*) pass ;; *) fail "F2 is not device 0: $devices_before" ;; esac
settings_before=$(md5sum /tmp/alpaca-state/alpaca.json 2>/dev/null)

# Unplugged during a move: both hosts tell, neither hangs.
# (Four hundred milliseconds a slot: both are still travelling when the cable goes.)
indi indi_setprop "$dev.FILTER_SLOT.FILTER_SLOT_VALUE=4"
put 0 position Position=3 >/dev/null
expect "unplug F1" vw unplug F1
expect "unplug F2" vw unplug F2
expect "indi: connection Alert" indi indi_eval -t 10 -w "\"$dev.CONNECTION._STATE\"==3"
# The device shows disconnected, its properties deleted; one message names the lost
# wheel and says that the move goes on once it is back.
expect "indi: shown disconnected" retry 20 0.5 sh -c "indi_getprop -h 127.0.0.1 -p $port -t 2 -1 '$dev.CONNECTION.CONNECT' | grep -qx Off"
expect "indi: the move is kept" grep -q "moves it on to slot 4" /tmp/indi-log/*.islog
expect "indi: message names the lost wheel" grep -q "Wheel F1: stopped answering" /tmp/indi-log/*.islog
expect "alpaca: NotConnected" await 10 0 position '"ErrorNumber":1031'
expect "alpaca: F3 unaffected" await 2 1 position '"ErrorNumber":0'

# Plugged in again: both reconnect by themselves, same numbers and settings, and move.
plug_and_time() {  # prints the time from the replug until both hosts are back, in ms, or fails
  rm -f /tmp/back-indi /tmp/back-alpaca
  vw plug F1 >/dev/null && vw plug F2 >/dev/null || return 1
  start=$(cs)  # both wheels are being made again from here
  (indi indi_eval -t 10 -w "\"$dev.CONNECTION._STATE\"==1" >/dev/null && cs >/tmp/back-indi) &
  waiting_indi=$!
  (await 10 0 connected '"Value":true' >/dev/null && cs >/tmp/back-alpaca) &
  waiting_alpaca=$!
  wait $waiting_indi $waiting_alpaca
  [ -s /tmp/back-indi ] && [ -s /tmp/back-alpaca ] || return 1
  read -r back_indi </tmp/back-indi
  read -r back_alpaca </tmp/back-alpaca
  last=$back_indi
  [ "$back_alpaca" -gt "$last" ] && last=$back_alpaca
  echo $(((last - start) * 10))
}
first=$(plug_and_time)
if [ -n "$first" ] && [ "$first" -le 3000 ]; then pass; else fail "replug: not back within 3 s ($first ms)"; fi
expect "same device numbers" test "$(devices)" = "$devices_before"
expect "same settings" test "$(md5sum /tmp/alpaca-state/alpaca.json 2>/dev/null)" = "$settings_before"
indi indi_setprop "$dev.FILTER_SLOT.FILTER_SLOT_VALUE=2"
expect "indi: move after replug" indi indi_eval -t 30 -w "\"$dev.FILTER_SLOT.FILTER_SLOT_VALUE\"==2 && \"$dev.FILTER_SLOT._STATE\"==1"
put 0 position Position=1 >/dev/null
expect "alpaca: move after replug" await 10 0 position '"Value":1}'

# Twenty cycles with clients polling all the while; F3 is never touched and must answer
# every request, and move, throughout.
touch /tmp/polling
(while [ -e /tmp/polling ]; do get 0 position >/dev/null; indi indi_getprop -t 2 -1 "$dev.FILTER_SLOT.FILTER_SLOT_VALUE" >/dev/null 2>&1; done) &
poller=$!
(ok=0; bad=0; while [ -e /tmp/polling ]; do
  case "$(get 1 position)" in *'"ErrorNumber":0'*) ok=$((ok + 1)) ;; *) bad=$((bad + 1)) ;; esac
  echo "$ok $bad" >/tmp/f3-requests
done) &
f3poller=$!
times=""
fd_driver_first="" fd_alpaca_first=""
cycle=1
while [ $cycle -le 20 ]; do
  vw unplug F1 >/dev/null && vw unplug F2 >/dev/null
  indi indi_eval -t 10 -w "\"$dev.CONNECTION._STATE\"==3" >/dev/null || fail "cycle $cycle: INDI never saw F1 go"
  await 10 0 connected '"Value":false' >/dev/null || fail "cycle $cycle: Alpaca never saw F2 go"
  ms=$(plug_and_time)
  if [ -n "$ms" ]; then times="$times $ms"; else fail "cycle $cycle: not recovered"; fi
  put 1 position Position=$((cycle % 7)) >/dev/null
  if [ $cycle -eq 1 ]; then fd_driver_first=$(fds "$driver") fd_alpaca_first=$(fds "$alpaca"); fi
  cycle=$((cycle + 1))
done
expect "F3 moved during the cycles" await 10 1 position "\"Value\":$((20 % 7))}"
rm /tmp/polling
wait $poller $f3poller 2>/dev/null
fd_driver_last=$(fds "$driver") fd_alpaca_last=$(fds "$alpaca")
set -- $times
recovered=$#
expect "every cycle recovered" test "$recovered" -eq 20
expect "driver's descriptors steady ($fd_driver_first -> $fd_driver_last)" test "$fd_driver_first" = "$fd_driver_last"
expect "server's descriptors steady ($fd_alpaca_first -> $fd_alpaca_last)" test "$fd_alpaca_first" = "$fd_alpaca_last"
read -r f3_ok f3_bad </tmp/f3-requests
expect "F3: $f3_ok requests, $f3_bad failed" test "${f3_bad:-1}" -eq 0 -a "${f3_ok:-0}" -gt 0
sorted=$(for t in $times; do echo "$t"; done | sort -n)
median=$(echo "$sorted" | sed -n "$(((recovered + 1) / 2))p")
max=$(echo "$sorted" | tail -1)
indi indi_setprop "$dev.FILTER_SLOT.FILTER_SLOT_VALUE=5"
expect "indi: move after the cycles" indi indi_eval -t 30 -w "\"$dev.FILTER_SLOT.FILTER_SLOT_VALUE\"==5 && \"$dev.FILTER_SLOT._STATE\"==1"
put 0 position Position=4 >/dev/null
expect "alpaca: move after the cycles" await 10 0 position '"Value":4}'
expect "both hosts still running" kill -0 "$driver" "$alpaca"

# One wheel unplugged while another is read without a pause: every unplug is answered
# at once, since the other wheel's requests go on being answered meanwhile (a request
# left waiting holds up the removal until the kernel gives up on it, after 5 s).
tavo --serial F3 watch --interval 1 >/dev/null 2>&1 &
reader=$!
slowest=0
for _ in 1 2 3 4 5; do
  t0=$(cs)
  vw unplug F2 >/dev/null || fail "unplug F2 beside a busy F3"
  took=$((($(cs) - t0) * 10))
  [ $took -gt $slowest ] && slowest=$took
  vw plug F2 >/dev/null || fail "plug F2 beside a busy F3"
done
expect "reading F3 all the while" kill -0 $reader
kill $reader
expect "unplugs beside a busy wheel answered within 2 s (slowest $slowest ms)" test $slowest -le 2000

kill -TERM $alpaca $indiserver
wait $alpaca $indiserver
kill -TERM $vwheel
wait $vwheel
echo "FAULTS RESULT: checks=$checks failed=$failed unplug_beside_busy_ms=$slowest recovery_ms median=$median max=$max cycles=$recovered fds driver=$fd_driver_first->$fd_driver_last server=$fd_alpaca_first->$fd_alpaca_last F3 requests=$f3_ok failed=$f3_bad"
