#!/usr/bin/env bash
# indi_tavo_wheel driven through KStars (Debian's kstars 3.6.2) on simulated wheels:
# KStars' INDI client over D-Bus (/KStars/INDI) against the driver's indiserver, then an
# Ekos profile with "TAVO Wheel" that Ekos starts itself, whose Capture module reports
# the wheel and its names, then an imaging sequence through Ekos' Capture with INDI's CCD
# simulator, clean and with the wheel silent and jammed on the way. Screenshots of the
# INDI Control Panel and of Ekos go to SHOTS.
#
#   kstars_test.sh DRIVER SIM_LIB_DIR DRIVER_XML WORK [SHOTS]
#
# KStars' Ekos runs `pkill indiserver` when a local profile starts: the whole test runs
# in a PID, mount and network namespace of its own (loopback only, a private /tmp), so
# it can touch no other indiserver on the machine. Exit 77: skipped (no KStars, not root).
set -euo pipefail

if [[ -z "${TAVO_KSTARS_INSIDE:-}" ]]; then
  for tool in kstars Xvfb xdotool xwininfo import dbus-launch qdbus sqlite3 indiserver indi_simulator_wheel unshare; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh)"; exit 77; }
  done
  [[ $(id -u) -eq 0 ]] || { echo "skipped: the namespaces need root"; exit 77; }
  unshare --pid --fork --mount-proc --net true 2>/dev/null ||
    { echo "skipped: this machine allows no PID, mount and network namespaces"; exit 77; }
  exec env TAVO_KSTARS_INSIDE=1 timeout -k 5 420 unshare --pid --fork --mount-proc --net bash "$0" "$@"
fi

# ---- The namespace: loopback, a private /tmp, INDI's data folder with our driver list.
# The machine's /tmp (where a build may lie) stays reachable under /mnt, and every path
# given is turned into its place there.
ip link set lo up
mkdir -p "$4"
mount --bind /tmp /mnt
mount -t tmpfs tmpfs /tmp
outside() {
  local path
  path=$(realpath -m "$1")
  case $path in /tmp/*) echo "/mnt/${path#/tmp/}" ;; *) echo "$path" ;; esac
}
driver=$(outside "$1") sim_lib=$(outside "$2") driver_xml=$(outside "$3")
work=$(outside "$4") shots=${5:+$(outside "$5")}
dev="TAVO Wheel"
started=$(date +%s.%N)
rm -rf "$work"
mkdir -p "$work"
log() { printf '%6.2f s  %s\n' "$(echo "$(date +%s.%N) - $started" | bc)" "$*"; }
fail() { log "FAIL: $*"; tail -30 "$work/indiserver.log" 2>/dev/null || true; exit 1; }

mkdir -p "$work/indi-data"
cp -a /usr/share/indi/. "$work/indi-data/"
cp "$driver_xml" "$work/indi-data/indi_tavo_wheel.xml"
mount --bind "$work/indi-data" /usr/share/indi
mkdir -p "$work/bin"
ln -s "$driver" "$work/bin/indi_tavo_wheel"
export PATH="$work/bin:$PATH"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME/.config" && mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$HOME/.config/kstarsrc" <<'CONF'
[GUI]
RunStartupWizard=false
CONF
# Ekos' local mode starts /usr/bin/indiserver: in this namespace, the one first on PATH
# (INDI 2.2.4's, when the driver is built against it).
indiserver=$(command -v indiserver)
[[ $indiserver == /usr/bin/indiserver ]] || mount --bind "$indiserver" /usr/bin/indiserver
log "indiserver: $indiserver"
Xvfb :5 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
export DISPLAY=:5
eval "$(dbus-launch --sh-syntax)" >/dev/null

# ---- Helpers: every wait bounded.
until_true() {  # seconds, command...: runs the command every 0.1 s until it succeeds
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < end)) || return 1
    sleep 0.1
  done
}
indi() { qdbus org.kde.kstars /KStars/INDI "org.kde.kstars.INDI.$@"; }
state_is() { [[ $(indi getPropertyState "$dev" "$1") == "$2" ]]; }
number_is() { [[ $(indi getNumber "$dev" "$1" "$2") == "$3" ]]; }
text_is() { [[ $(indi getText "$dev" "$1" "$2") == "$3" ]]; }
switch_is() { [[ $(indi getSwitch "$dev" "$1" "$2") == "$3" ]]; }
names() { for i in $(seq "$1"); do indi getText "$dev" FILTER_NAME "FILTER_SLOT_NAME_$i"; done | paste -sd,; }
expect() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected '$2', got '$3'"
  log "ok: $1: $3"
}
move() {  # slot: through KStars, then Ok there within 5 s
  indi setNumber "$dev" FILTER_SLOT FILTER_SLOT_VALUE "$1" >/dev/null
  indi sendProperty "$dev" FILTER_SLOT >/dev/null
  until_true 5 number_is FILTER_SLOT FILTER_SLOT_VALUE "$1" || fail "slot $1 not reached"
  until_true 5 state_is FILTER_SLOT Ok || fail "FILTER_SLOT not Ok at slot $1"
}
hide_dialogs() {
  local w
  for w in $(xdotool search --name 'Tip of the Day|KDE Wallet' 2>/dev/null); do xdotool windowunmap "$w" || true; done
}
tab() {  # window, x, y: clicks a tab of the window (positions as laid out at 1000x720)
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.5  # the tab is drawn (a picture only)
}
kstars_answers() {  # true once KStars answers on D-Bus; false at once when it is dead
  local end=$(($(date +%s) + 60))
  until qdbus org.kde.kstars /KStars/INDI >/dev/null 2>&1; do
    kill -0 "$kstars_pid" 2>/dev/null && (($(date +%s) < end)) || return 1
    sleep 0.1
  done
}
# KStars 3.6.2 itself sometimes dies of a signal while it starts on a busy machine (a crash
# of the client, not of the driver): then it is started once more, with a fresh
# configuration lock and D-Bus name, and the output says so.
start_kstars() {
  local attempt status
  for attempt in 1 2; do
    kstars >>"$work/kstars.log" 2>&1 &
    kstars_pid=$!
    if kstars_answers; then
      hide_dialogs  # Tip of the Day and the like, out of the screenshots' way
      return 0
    fi
    kill -0 "$kstars_pid" 2>/dev/null && fail "KStars did not come up"
    status=0
    wait "$kstars_pid" 2>/dev/null || status=$?
    ((status > 128 && attempt == 1)) || fail "KStars did not come up (it ended with status $status)"
    log "KStars died of signal $((status - 128)) before answering on D-Bus (KStars' own crash): starting it once more"
    rm -f "$HOME"/.config/*.lock "$HOME"/.local/share/kstars/*.lock
    until_true 10 bash -c '! qdbus org.kde.kstars' || fail "KStars' D-Bus name outlived it"
  done
}
stop_kstars() {
  qdbus org.kde.kstars /kstars/MainWindow_1/actions/quit trigger >/dev/null 2>&1 || true
  until_true 15 bash -c "! kill -0 $kstars_pid" || kill -9 "$kstars_pid" 2>/dev/null || true
  wait "$kstars_pid" 2>/dev/null || true
}
window() {  # the first mapped window whose title matches; fails when there is none
  local w
  for w in $(xdotool search --name "$1" 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && { echo "$w"; return 0; }
  done
  return 1
}
shot() {  # window title, file name
  [[ -n "$shots" ]] || return 0
  local w
  w=$(window "$1")
  [[ -n "$w" ]] || fail "no window '$1' to photograph"
  mkdir -p "$shots"
  import -window "$w" "$shots/$2"
  log "screenshot $shots/$2"
}
until_true 10 xdotool getdisplaygeometry || fail "Xvfb did not start"

# ---- 1. KStars' INDI client against the driver's indiserver -------------------------
gone="$work/k1-unplugged"
export LD_LIBRARY_PATH="$sim_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
TAVO_SIM="serial=K1,filters=5,travel=40,jam=2,absent-while=$gone,filter-names.A=Red/Green/Blue/Lum/Ha,filter-names.B=R/G/B/L/S" \
  indiserver -p 7624 indi_tavo_wheel >"$work/indiserver.log" 2>&1 &
server_pid=$!
start_kstars
log "KStars is up"
until_true 10 indi connect localhost 7624 || fail "KStars did not connect to indiserver"
until_true 10 bash -c "qdbus org.kde.kstars /KStars/INDI org.kde.kstars.INDI.getDevices | grep -qx '$dev'" \
  || fail "$dev is not listed"
log "ok: KStars lists $dev"
indi setText "$dev" TAVO_SERIAL SERIAL K1 >/dev/null
indi sendProperty "$dev" TAVO_SERIAL >/dev/null
indi setSwitch "$dev" CONNECTION CONNECT On >/dev/null
indi setSwitch "$dev" CONNECTION DISCONNECT Off >/dev/null
indi sendProperty "$dev" CONNECTION >/dev/null
until_true 10 state_is CONNECTION Ok || fail "CONNECTION did not become Ok"
until_true 10 state_is FILTER_SLOT Ok || fail "FILTER_SLOT is not defined"
expect "FILTER_SLOT" 1 "$(indi getNumber "$dev" FILTER_SLOT FILTER_SLOT_VALUE)"
expect "the wheel's names" "Red,Green,Blue,Lum,Ha" "$(names 5)"

move 3  # the wheel's first move: the session learns its time
expect "slot read back" 3 "$(indi getNumber "$dev" FILTER_SLOT FILTER_SLOT_VALUE)"

# A rename through KStars sends every name; only the one that differs is kept.
indi setText "$dev" FILTER_NAME FILTER_SLOT_NAME_1 Lum2 >/dev/null
indi sendProperty "$dev" FILTER_NAME >/dev/null
until_true 5 text_is FILTER_NAME FILTER_SLOT_NAME_1 Lum2 || fail "slot 1 was not renamed"
expect "names after renaming slot 1" "Lum2,Green,Blue,Lum,Ha" "$(names 5)"
# KStars opens its control panel by itself once a device connects; the action toggles it.
until_true 3 window 'INDI Control Panel' ||
  qdbus org.kde.kstars /kstars/MainWindow_1/actions/show_control_panel trigger >/dev/null
until_true 10 window 'INDI Control Panel' || fail "no INDI Control Panel"
panel=$(window 'INDI Control Panel')
hide_dialogs
xdotool windowmove "$panel" 0 0 windowsize "$panel" 1000 720 windowraise "$panel"
sleep 1  # the panel lays itself out at its new size (a picture only)
shot 'INDI Control Panel' kstars-main-control.png
tab "$panel" 419 63
shot 'INDI Control Panel' kstars-filter-wheel.png
tab "$panel" 339 63
shot 'INDI Control Panel' kstars-tavo.png

indi setSwitch "$dev" TAVO_LETTER AUTO Off >/dev/null
indi setSwitch "$dev" TAVO_LETTER B On >/dev/null
indi sendProperty "$dev" TAVO_LETTER >/dev/null
until_true 5 text_is TAVO_INFO LETTER B || fail "the letter did not change"
expect "names of letter B (slot 2 follows the wheel)" "R,G,B,L,S" "$(names 5)"
# Back to AUTO, which is saved at once as B was (part 2 starts the driver again).
indi setSwitch "$dev" TAVO_LETTER B Off >/dev/null
indi setSwitch "$dev" TAVO_LETTER AUTO On >/dev/null
indi sendProperty "$dev" TAVO_LETTER >/dev/null
until_true 5 text_is TAVO_INFO LETTER A || fail "the letter did not change back"

# The wheel's second move jams, once: found by the learned time-out (2 s), the driver
# clears the error and moves on; Ok at slot 5, no Alert.
jam_started=$(date +%s.%N)
indi setNumber "$dev" FILTER_SLOT FILTER_SLOT_VALUE 5 >/dev/null
indi sendProperty "$dev" FILTER_SLOT >/dev/null
until_true 5 state_is FILTER_SLOT Busy || fail "FILTER_SLOT did not turn Busy"
until_true 10 bash -c "[[ \$(qdbus org.kde.kstars /KStars/INDI org.kde.kstars.INDI.getPropertyState '$dev' FILTER_SLOT) != Busy ]]"
expect "FILTER_SLOT after a transient jam, retried" "Ok,5" \
  "$(indi getPropertyState "$dev" FILTER_SLOT),$(indi getNumber "$dev" FILTER_SLOT FILTER_SLOT_VALUE)"
log "ok: the jammed move retried, Ok in $(echo "$(date +%s.%N) - $jam_started" | bc) s"
move 4

# The wheel falls silent: KStars shows the device disconnected.
touch "$gone"
until_true 10 switch_is CONNECTION CONNECT Off || fail "KStars still shows the lost wheel connected"
expect "CONNECTION while the wheel is away" "Alert,On" \
  "$(indi getPropertyState "$dev" CONNECTION),$(indi getSwitch "$dev" CONNECTION DISCONNECT)"
rm "$gone"
until_true 10 switch_is CONNECTION CONNECT On || fail "the wheel did not come back"
log "ok: the wheel is back, connected by itself"
stop_kstars
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
log "phase 1 done"

# ---- 2. An Ekos profile with "TAVO Wheel", started by Ekos itself -------------------
# Ekos 3.6.2 wants a CCD or guider: Debian's filter simulator stands in the CCD role.
# Local mode: Ekos starts indiserver with the drivers its driver lists name (the XML
# in INDI's data folder) and finds indi_tavo_wheel on PATH.
db="$HOME/.local/share/kstars/userdb.sqlite"
[[ -f "$db" ]] || fail "KStars made no user database"
profile=$(sqlite3 "$db" "insert into profile(name,host,port,autoconnect,portselector) values('TAVO',NULL,NULL,1,0);
  select last_insert_rowid();")
sqlite3 "$db" "insert into driver(label,role,profile) values('TAVO Wheel','Filter',$profile);
  insert into driver(label,role,profile) values('Filter Simulator','CCD',$profile);"
ekos() { qdbus org.kde.kstars /KStars/Ekos "$@"; }
ekos_started() { [[ $(ekos org.kde.kstars.Ekos.ekosStatus) == 2 ]]; }
start_ekos() {  # [profile]
  local name=${1:-TAVO}
  start_kstars
  qdbus org.kde.kstars /kstars/MainWindow_1/actions/show_ekos trigger >/dev/null
  until_true 10 ekos org.kde.kstars.Ekos.getProfiles || fail "Ekos did not come up"
  [[ $(ekos org.kde.kstars.Ekos.setProfile "$name") == true ]] || fail "Ekos has no profile $name"
  ekos org.kde.kstars.Ekos.start >/dev/null
  until_true 60 ekos_started || fail "Ekos did not start the profile: $(ekos org.kde.kstars.Ekos.logText | tail -5)"
  until_true 30 bash -c "qdbus org.kde.kstars /KStars/Ekos org.kde.kstars.Ekos.logText | grep -q 'TAVO Wheel filter is online'" \
    || fail "Ekos did not see the wheel online: $(ekos org.kde.kstars.Ekos.logText | tail -5)"
  log "ok: Ekos started the profile; TAVO Wheel is online"
}
# The same wheel, K1 (the driver's config from part 1 names it), now without faults; its
# name override from part 1 is kept.
export TAVO_SIM="serial=K1,filters=5,travel=40,filter-names.A=Red/Green/Blue/Lum/Ha"
start_ekos
# Ekos made the profile's optical train at this first start, with the first filter wheel
# that came online, which the simulator (a filter wheel too) sometimes is. As a user
# would in the train's dialog, our wheel is set in it (KStars stopped), and Ekos started
# again.
stop_kstars
trains=$(sqlite3 "$db" "select count(*) from opticaltrains where profile=$profile")
[[ $trains == 1 ]] || fail "Ekos made $trains optical trains for the profile, not one"
sqlite3 "$db" "update opticaltrains set filterwheel='TAVO Wheel' where profile=$profile"
start_ekos
capture() {  # method, arguments...
  local method=$1
  shift
  qdbus org.kde.kstars /KStars/Ekos/Capture "org.kde.kstars.Ekos.Capture.$method" "$@"
}
filter_is() { [[ $(capture filter) == "$1" ]]; }
wheel_is() { [[ $(capture filterWheel) == "$1" ]]; }
until_true 10 wheel_is "TAVO Wheel" || fail "Capture's filter wheel: expected 'TAVO Wheel', got '$(capture filterWheel)'"
log "ok: Capture's filter wheel: TAVO Wheel"
until_true 10 filter_is Lum2 || fail "Capture's filter is '$(capture filter)', not slot 1's kept name Lum2"
log "ok: Capture's filter: Lum2 (slot 1, the name kept from part 1)"
move 2
until_true 10 filter_is Green || fail "Capture's filter is '$(capture filter)' at slot 2, not Green"
log "ok: Capture's filter follows the wheel: Green"

for w in $(xdotool search --name 'INDI Control Panel|Optical Trains' 2>/dev/null); do xdotool windowunmap "$w" || true; done
hide_dialogs
ekos_window=$(window 'Ekos - TAVO') || fail "no Ekos window"
xdotool windowmove "$ekos_window" 0 0 windowsize "$ekos_window" 1000 720 windowraise "$ekos_window"
sleep 1  # laid out at its new size (a picture only)
tab "$ekos_window" 270 32  # Capture
shot 'Ekos - TAVO' ekos-capture.png
stop_kstars
log "phase 2 done"

# ---- 3. An imaging sequence through Ekos' Capture, with a hiccup of the wheel ----------
# INDI's CCD simulator as the camera; four filters, two 1 s frames each, loaded with
# loadSequenceQueue and started over D-Bus, as an imager would. First clean, then with
# the wheel silent for longer than the loss span during the second filter change, and its
# third move (to Ha) jammed once: the sequence must complete by itself both times.
capture_profile=$(sqlite3 "$db" "insert into profile(name,host,port,autoconnect,portselector) values('CAPTURE',NULL,NULL,1,0);
  select last_insert_rowid();")
sqlite3 "$db" "insert into driver(label,role,profile) values('CCD Simulator','CCD',$capture_profile);
  insert into driver(label,role,profile) values('TAVO Wheel','Filter',$capture_profile);"
# Slot 1 is Lum2 since part 1: the filters are Blue, Green, Ha, Lum (slots 3, 2, 5, 4).
filters="Blue Green Ha Lum"
sequence() {  # file, frames folder: each filter, 2 x 1 s
  local filter
  {
    echo "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    echo "<SequenceQueue version='2.6'>"
    echo "<CCD>CCD Simulator</CCD><FilterWheel>TAVO Wheel</FilterWheel>"
    echo "<GuideDeviation enabled='false'>2</GuideDeviation><Autofocus enabled='false'>0</Autofocus>"
    echo "<RefocusOnTemperatureDelta enabled='false'>1</RefocusOnTemperatureDelta><RefocusEveryN enabled='false'>60</RefocusEveryN>"
    for filter in $filters; do
      echo "<Job><Exposure>1</Exposure><Format>Mono</Format><Encoding>FITS</Encoding>"
      echo "<Binning><X>1</X><Y>1</Y></Binning><Frame><X>0</X><Y>0</Y><W>640</W><H>480</H></Frame>"
      echo "<Temperature force='false'>0</Temperature><Filter>$filter</Filter><Type>Light</Type>"
      echo "<Count>2</Count><Delay>0</Delay><FITSDirectory>$2</FITSDirectory><UploadMode>0</UploadMode>"
      echo "<Calibration><FlatSource><Type>Manual</Type></FlatSource><FlatDuration><Type>Manual</Type></FlatDuration>"
      echo "<PreMountPark>False</PreMountPark><PreDomePark>False</PreDomePark></Calibration></Job>"
    done
    echo "</SequenceQueue>"
  } >"$1"
}
run_sequence() {  # name, [hiccup]: loads and starts the sequence, waits for it to complete
  local folder="$work/frames-$1" begun
  mkdir -p "$folder"
  sequence "$work/$1.esq" "$folder"
  [[ $(capture loadSequenceQueue "$work/$1.esq") == true ]] || fail "Capture did not load the sequence"
  [[ $(capture getJobCount) == 4 ]] || fail "Capture loaded $(capture getJobCount) jobs, not 4"
  begun=$(date +%s.%N)
  capture start
  if [[ -n ${2:-} ]]; then "$2"; fi
  until_true 90 bash -c "[[ \$(qdbus org.kde.kstars /KStars/Ekos/Capture org.kde.kstars.Ekos.Capture.getSequenceQueueStatus) == Complete ]]" ||
    fail "the $1 sequence did not complete: $(capture getSequenceQueueStatus), job $(capture getActiveJobID), FILTER_SLOT $(indi getPropertyState "$dev" FILTER_SLOT); $(ekos org.kde.kstars.Ekos.logText | tail -5)"
  sequence_time=$(echo "$(date +%s.%N) - $begun" | bc)
  local filter frames
  for filter in $filters; do  # each frame through its filter: its FITS header says so
    frames=$(grep -l "FILTER  = '$filter " $(find "$folder" -name '*.fits') | wc -l)
    [[ $frames == 2 ]] || fail "the $1 sequence took $frames frames through $filter, not 2"
  done
  log "ok: the $1 sequence completed in $sequence_time s (2 frames through each filter)"
}
silence_during_the_second_change() {  # the wheel goes away while it travels to Green
  until_true 30 bash -c "[[ \$(qdbus org.kde.kstars /KStars/Ekos/Capture org.kde.kstars.Ekos.Capture.getActiveJobID) == 1 ]]" ||
    fail "the second job did not start"
  until_true 10 state_is FILTER_SLOT Busy || fail "no filter change to Green"
  touch "$gone"
  log "the wheel is silent during the change to Green (1.2 s of travel)"
  until_true 10 switch_is CONNECTION CONNECT Off || fail "the silent wheel was not shown lost"
  rm "$gone"
  log "ok: shown lost; the wheel answers again"
}
export TAVO_SIM="serial=K1,filters=5,travel=300,filter-names.A=Red/Green/Blue/Lum/Ha"
start_ekos CAPTURE  # makes the profile's optical train
stop_kstars
sqlite3 "$db" "update opticaltrains set camera='CCD Simulator',filterwheel='TAVO Wheel' where profile=$capture_profile"
start_ekos CAPTURE
run_sequence clean
clean_time=$sequence_time
stop_kstars
export TAVO_SIM="serial=K1,filters=5,travel=300,jam=3,absent-while=$gone,filter-names.A=Red/Green/Blue/Lum/Ha"
export TAVO_SIM_STATE="$work/wheel-state"  # the wheel counts its moves there
start_ekos CAPTURE
run_sequence hiccup silence_during_the_second_change
# (the wheel's state file, named by its serial number, is rewritten after every transfer:
# a read may catch it empty)
moves=
for _ in $(seq 100); do
  read -r _ _ moves _ <"$TAVO_SIM_STATE/K1.state" || true
  [[ -n $moves ]] && break
  sleep 0.01
done
# Four filter changes and the jammed one's retry (the wheel was at Green when it was back).
expect "moves the wheel made in the sequence" 5 "$moves"
log "ok: capture sequence: $clean_time s clean, $sequence_time s with a silence and a jam"
kill "$kstars_pid"  # the namespace's end takes indiserver and the rest
wait "$kstars_pid" 2>/dev/null || true
log "done: KStars test passed in $(echo "$(date +%s.%N) - $started" | bc) s"
