#!/bin/bash
# Run at boot by tavo-checks.service on the image that run.sh made: one line per check
# ("ok NAME" or "FAIL NAME: why"), the service's journal on failure, then the closing
# line with the number of checks run. No network here but loopback; every wait is bounded.
# Each line of this file that starts with "check NAME" must run, once: run.sh reads the
# names from here and fails on any of them without its "ok" line.
set -u
api=http://127.0.0.1:11111
checks=0
failures=0
vwheel=""
indi=""

ok() { echo "ok $*"; checks=$((checks + 1)); }
bad() { echo "FAIL $*"; checks=$((checks + 1)); failures=$((failures + 1)); }
# check NAME COMMAND...: one line for COMMAND's outcome.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else bad "$name${why:+: $why}"; fi
  why=""
}
why=""
# until_ok SECONDS COMMAND...: COMMAND every 0.2 s until it succeeds, at most SECONDS.
until_ok() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [[ $(date +%s) -lt $end ]] || return 1
    sleep 0.2
  done
}
json() { python3 -c 'import json, sys; d = json.load(sys.stdin); print(eval(sys.argv[1], {"d": d, "json": json}))' "$1"; }
get() { curl -fsS --max-time 10 "$api/api/v1/filterwheel/$1/$2"; }
put() { curl -fsS --max-time 10 -X PUT "$api/api/v1/filterwheel/$1/$2" --data "$3"; }
put_ok() { [[ "$(put "$@" 2>/dev/null | json 'd["ErrorNumber"]' 2>/dev/null)" == 0 ]]; }
value_is() { [[ "$(get "$1" "$2" 2>/dev/null | json 'd["Value"]' 2>/dev/null)" == "$3" ]]; }
number_of() {  # SERIAL: its device number, from WheelInfo of each device
  local n
  for n in $(curl -fsS --max-time 10 "$api/management/v1/configureddevices" | json '" ".join(str(x["DeviceNumber"]) for x in d["Value"])'); do
    [[ "$(put "$n" action 'Action=WheelInfo&Parameters=' | json 'json.loads(d["Value"])["Serial"]' 2>/dev/null)" == "$1" ]] &&
      { echo "$n"; return 0; }
  done
  return 1
}
devices() { curl -fsS --max-time 10 "$api/management/v1/configureddevices" | json 'len(d["Value"])'; }
two_devices() { [[ "$(devices 2>/dev/null)" == 2 ]]; }
answers() { curl -fsS --max-time 5 "$api/management/v1/description" >/dev/null 2>&1; }
offsets_of() { curl -fsS --max-time 10 "$api/setup/v1/filterwheel/$1/settings" | json '",".join(map(str, d["FocusOffsets"]))'; }
control() {  # COMMAND: one line to tavo-vwheel's control socket, its answer
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect("/run/tavo-vwheel.sock")
s.sendall((sys.argv[1] + "\n").encode())
print(s.makefile().readline().strip())
EOF
}
hidraw_count() { ls /sys/class/hidraw 2>/dev/null | wc -l; }
main_pid() { systemctl show -p MainPID --value tavo-alpaca.service; }

echo  # (the console may hold a line of the kernel's)
# ---- At boot: enabled, running, no HID device, yet the hidraw major is known.
check boot.enabled [ "$(systemctl is-enabled tavo-alpaca.service)" = enabled ]
check boot.active until_ok 60 systemctl -q is-active tavo-alpaca.service
check boot.no_hid_device [ "$(hidraw_count)" = 0 ]
check boot.hidraw_major_known_to_the_service grep -qw hidraw /proc/devices
check boot.serves until_ok 60 answers

# ---- The unit as systemd loaded it: its bounds, and the hid module before it starts.
unit=$(systemctl show -p MemoryMax,TasksMax,Wants,After tavo-alpaca.service)
shown() { sed -n "s/^$1=//p" <<<"$unit"; }
lists() { [[ " $(shown "$1") " == *" $2 "* ]]; }
why="MemoryMax=$(shown MemoryMax)"
check unit.memory_max_128M [ "$(shown MemoryMax)" = 134217728 ]
why="TasksMax=$(shown TasksMax)"
check unit.tasks_max_64 [ "$(shown TasksMax)" = 64 ]
why="Wants=$(shown Wants)"
check unit.wants_modprobe_hid lists Wants modprobe@hid.service
why="After=$(shown After)"
check unit.after_modprobe_hid lists After modprobe@hid.service

# ---- Two wheels after boot, through uhid.
modprobe uhid
tavo-vwheel --wheel serial=W1,filters=7 --wheel serial=W2 --control /run/tavo-vwheel.sock >/run/vwheel.log 2>&1 &
vwheel=$!
check vwheel.ready until_ok 60 grep -q 'wheel(s) ready' /run/vwheel.log
udevadm settle --timeout=30
nodes_ok() {
  local n=0 node
  for node in /dev/hidraw*; do
    [[ -e $node ]] || continue
    [[ "$(stat -c '%U:%G %a' "$node")" == "root:plugdev 660" ]] || { why="$node is $(stat -c '%U:%G %a' "$node")"; return 1; }
    n=$((n + 1))
  done
  [[ $n == 2 ]] || why="$n hidraw nodes"
  [[ $n == 2 ]]
}
check udev.root_plugdev_0660 until_ok 30 nodes_ok
rule_owner=$(dpkg-query -S /usr/lib/udev/rules.d/70-tavo.rules 2>&1 | cut -d: -f1)
why="owned by '$rule_owner'"
check udev.rule_with_the_library [ "$rule_owner" = libtavo-common ]

# ---- The service finds both, connects one and moves it.
check service.lists_both until_ok 60 two_devices
w1=$(number_of W1) w2=$(number_of W2)
check service.numbers_both eval '[ -n "$w1" ] && [ -n "$w2" ]'
w1=${w1:-0}
connect_w1() { put "$w1" connected Connected=True >/dev/null && until_ok 30 value_is "$w1" connected True; }
check service.connects connect_w1
check service.moves eval 'put "$w1" position Position=2 >/dev/null && until_ok 60 value_is "$w1" position 2'
curl -fsS --max-time 10 -X PUT "$api/setup/v1/filterwheel/$w1/settings" --data 'FocusOffsets=10,-5,0,0,0,0,7' >/dev/null
offsets=$(offsets_of "$w1" 2>/dev/null)
check settings.saved [ "$offsets" = "10,-5,0,0,0,0,7" ]

# ---- A restart keeps the numbers and the settings.
systemctl restart tavo-alpaca.service
check restart.serves until_ok 60 answers
check restart.numbers_kept eval '[ "$(number_of W1)" = "$w1" ] && [ "$(number_of W2)" = "$w2" ]'
check restart.settings_kept eval '[ "$(offsets_of "$w1")" = "$offsets" ]'
check restart.state_in_var_lib_private [ -d /var/lib/private/tavo-alpaca ]

# ---- The live sandbox.
exposure=$(systemd-analyze security tavo-alpaca.service 2>/dev/null | sed -n 's/.*Overall exposure level for tavo-alpaca.service: \([0-9.]*\).*/\1/p')
why="exposure '$exposure'"
check security.exposure_at_most_2 python3 -c "import sys; sys.exit(not (0 < float('${exposure:-99}') <= 2.0))"

# ---- Unplugged and plugged again: the service reconnects by itself.
check service.connects_again connect_w1
check unplug.answered [ "$(control 'unplug W1')" = 'ok W1 unplugged' ]
check unplug.node_gone until_ok 30 eval '[ "$(hidraw_count)" = 1 ]'
check plug.answered [ "$(control 'plug W1')" = 'ok W1 plugged' ]
check plug.node_back until_ok 30 eval '[ "$(hidraw_count)" = 2 ]'
moves_to_4() { put_ok "$w1" position Position=4 && until_ok 20 value_is "$w1" position 4; }
check replug.reconnected_and_moves until_ok 90 moves_to_4
check replug.no_restart [ "$(systemctl show -p NRestarts --value tavo-alpaca.service)" = 0 ]

# ---- INDI, the tool and Python, as a user in plugdev.
runuser -u observer -- indiserver -p 7624 indi_tavo_wheel >/run/indiserver.log 2>&1 &
indi=$!
device='TAVO Wheel'
indi_up() { indi_getprop -t 2 "$device.CONNECTION.CONNECT" >/dev/null 2>&1; }
check indi.driver_up until_ok 60 indi_up
runuser -u observer -- indi_setprop "$device.TAVO_SERIAL.SERIAL=W2"
runuser -u observer -- indi_setprop "$device.CONNECTION.CONNECT=On"
prop_is() { [[ "$(indi_getprop -t 2 "$device.$1" 2>/dev/null | cut -d= -f2-)" == "$2" ]]; }
check indi.connects_w2 until_ok 60 prop_is TAVO_INFO.SERIAL W2
runuser -u observer -- indi_setprop "$device.FILTER_SLOT.FILTER_SLOT_VALUE=3"
indi_moved() { prop_is FILTER_SLOT.FILTER_SLOT_VALUE 3 && prop_is TAVO_STATUS.POSITION 3; }
check indi.moves_w2 until_ok 60 indi_moved
kill "$indi" 2>/dev/null
wait "$indi" 2>/dev/null
listed=$(runuser -u observer -- tavo list 2>&1)
why="tavo list: $listed"
check tool.user_lists_both eval 'grep -q W1 <<<"$listed" && grep -q W2 <<<"$listed"'
moved=$(cd / && runuser -u observer -- python3 -c '
import tavo
with tavo.open("W2") as wheel:
    wheel.move(5)
    print(wheel.status().position)' 2>&1)
why="python printed '$moved'"
check python.user_moves_w2 [ "$moved" = 5 ]

# ---- Upgrade to the next Debian revision while the service runs.
before=$(main_pid)
mv /etc/apt/sources.list.d/debian.sources /root/ 2>/dev/null
echo 'deb [trusted=yes] file:/srv/next ./' >/etc/apt/sources.list.d/next.list
apt-get -q update >/run/upgrade.log 2>&1
apt-get -q install -y libtavo1 tavo-tools tavo-alpaca indi-tavo python3-tavo >>/run/upgrade.log 2>&1
next=$(dpkg-query -W -f='${Version}' libtavo1 2>/dev/null)
why="libtavo1 is $next"
check upgrade.installed [ "$next" = "$(sed -n 's/^Version: //p' /srv/next/Packages | head -1)" ]
new_server() { local pid; pid=$(main_pid); [[ $pid != 0 && $pid != "$before" ]] && systemctl -q is-active tavo-alpaca.service; }
check upgrade.new_server_process until_ok 60 new_server
why="$(readlink "/proc/$(main_pid)/exe")"
check upgrade.runs_the_new_file [ "$(readlink "/proc/$(main_pid)/exe")" = /usr/bin/tavo-alpaca ]
check upgrade.serves until_ok 60 answers
check upgrade.settings_kept eval '[ "$(number_of W1)" = "$w1" ] && [ "$(offsets_of "$w1")" = "$offsets" ]'

# ---- Enabled, then purged: no link, no state; installed again: disabled.
systemctl -q enable tavo-alpaca.service 2>/dev/null
apt-get -q purge -y tavo-alpaca >>/run/upgrade.log 2>&1
check purge.no_enable_link [ ! -e /etc/systemd/system/multi-user.target.wants/tavo-alpaca.service ]
check purge.no_state eval '[ ! -e /var/lib/private/tavo-alpaca ] && [ ! -e /var/lib/tavo-alpaca ]'
no_server() { ! grep -qs tavo-alpaca /proc/[0-9]*/comm; }
check purge.server_stopped until_ok 30 no_server
apt-get -q install -y tavo-alpaca >>/run/upgrade.log 2>&1
check reinstall.disabled [ "$(systemctl is-enabled tavo-alpaca.service 2>/dev/null)" = disabled ]
check reinstall.not_started eval '! systemctl -q is-active tavo-alpaca.service'

[[ -n "$vwheel" ]] && kill "$vwheel" 2>/dev/null
if ((failures)); then
  journalctl -b --no-pager -u tavo-alpaca.service | tail -60 | sed 's/^/journal /'
  sed 's/^/journal apt: /' /run/upgrade.log | tail -20
fi
echo "vm-debian: checks done, $checks run, $failures failed"
