#!/usr/bin/env bash
# Checks tavo-alpaca's systemd unit: systemd's own exposure figure at 2.0 or lower
# (systemd-analyze security --offline, threshold in tenths), systemd-analyze verify,
# the settings that tie it to the udev rule and its state folder, its bounds and the
# hid module it loads first.
#   check_service.sh UNIT UDEV_RULE [TAVO_ALPACA_BINARY]
# Without a binary, verify runs on a copy of the unit whose ExecStart is /bin/true.
set -euo pipefail
unit=$1 rule=$2 binary=${3:-}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Figure: "Overall exposure level for tavo-alpaca.service: 1.5 OK".
security=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) \
  || { echo "$security" >&2; fail "exposure above 2.0"; }
figure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
[[ -n "$figure" ]] || fail "systemd-analyze printed no exposure figure"
echo "systemd-analyze security: exposure $figure (threshold 2.0)"

# Settings that the figure does not judge, or that must stay as they are.
setting() { grep -E "^$1=" "$unit" | tail -1 | cut -d= -f2-; }
expect() { [[ "$(setting "$1")" == "$2" ]] || fail "$1 is '$(setting "$1")', expected '$2'"; }
expect DynamicUser yes
expect SupplementaryGroups plugdev
expect StateDirectory tavo-alpaca
expect ProtectSystem strict
expect ProtectHome yes
expect PrivateTmp yes
expect NoNewPrivileges yes
expect DevicePolicy closed
expect DeviceAllow "char-hidraw rw"
expect CapabilityBoundingSet ""
expect SystemCallFilter "~@privileged @resources"
grep -q '^SystemCallFilter=@system-service$' "$unit" || fail "SystemCallFilter=@system-service is missing"
# The bounds a fault stops at, and the hid module loaded before DeviceAllow= is resolved
# (without it a service started at boot with no HID device plugged in allows no hidraw
# node until it is restarted).
expect MemoryMax 128M
expect TasksMax 64
for dependency in Wants After; do
  grep -Eq "^$dependency=(.* )?modprobe@hid\.service( |\$)" "$unit" || fail "no $dependency=modprobe@hid.service"
done
[[ "$(setting PrivateNetwork)" != yes ]] || fail "PrivateNetwork=yes: nobody could reach the server"
[[ "$(setting PrivateUsers)" != yes ]] || fail "PrivateUsers=yes: plugdev would not be mapped, the wheels not opened"
[[ "$(setting PrivateDevices)" != yes ]] || fail "PrivateDevices=yes hides the hidraw nodes"
grep -Eq '^ExecStart=/usr/bin/tavo-alpaca .*--state (/var/lib/tavo-alpaca|\$\{?STATE_DIRECTORY\}?)( |$)' "$unit" \
  || fail "ExecStart does not keep the settings in the state folder"
for family in AF_INET AF_INET6 AF_UNIX; do
  grep -Eq "^RestrictAddressFamilies=.*\\b$family\\b" "$unit" || fail "RestrictAddressFamilies lacks $family"
done
# The group the service is in is the group the udev rule gives the nodes to.
grep -v '^#' "$rule" | grep -q 'GROUP="plugdev"' || fail "the udev rule does not give the wheels to plugdev"

# verify: the unit parses, every setting is known, ExecStart's binary exists.
sed "s|^ExecStart=/usr/bin/tavo-alpaca|ExecStart=${binary:-/bin/true}|" "$unit" >"$work/tavo-alpaca.service"
verify=$(cd "$work" && systemd-analyze verify --man=no "$work/tavo-alpaca.service" 2>&1) \
  || { echo "$verify" >&2; fail "systemd-analyze verify"; }
[[ -z "$verify" ]] || { echo "$verify" >&2; fail "systemd-analyze verify warned"; }
echo "systemd-analyze verify: clean (ExecStart ${binary:-/bin/true})"
