#!/usr/bin/env bash
# A release upgrade from Debian 12 to Debian 13, as an admin makes one, in a chroot: a
# Debian 12 root (debootstrap --variant=minbase, as package.sh keeps it for piuparts, and
# systemd) with a tavo-tools of before the udev rule moved (the file's former owner);
# libtavo-common unpacked over it (the rule changes hands), then tavo-alpaca and the
# tools from Debian 12's local repository without Recommends, the other packages beside
# them, the service enabled and settings made by the server itself on simulated wheels;
# then switched to Debian 13 and its local repository, and `apt-get full-upgrade` without
# a terminal and without --force-conf*. Passes when the upgrade exits 0 with no conffile
# prompt, every TAVO package is Debian 13's version and every file of theirs on disk is
# the Debian 13 deb's (dpkg --verify, and the hash of each file against the deb itself),
# the service is still enabled, and the server on the new files keeps the device numbers
# and the settings.
#   upgrade.sh SOURCE_DIR WORK_DIR
# The packages: $TAVO_DEB_DIR/bookworm and trixie (default SOURCE_DIR/build/deb).
# Exits 77 (skipped) without root or the packages.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$2
debs=${TAVO_DEB_DIR:-$source/build/deb}
cache=$source/build/chroot
here=$source/tests/vm-debian
started=$(date +%s)
skip() { echo "release-upgrade: skipped: $*"; exit 77; }
fail() { echo "release-upgrade: FAIL: $*" >&2; exit 1; }
say() { echo "release-upgrade: $*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root (chroot, namespaces)"
for repo in bookworm trixie; do
  [[ -s "$debs/$repo/Packages" ]] || skip "no packages in $debs/$repo: run scripts/package.sh --dist $repo first"
done
tarball=$cache/bookworm.piuparts.tgz
[[ -s $tarball ]] || skip "no Debian 12 root in $tarball: run scripts/package.sh first"
source "$source/scripts/chroot.sh"
packages=(libtavo-common libtavo1 libtavo-dev tavo-tools indi-tavo tavo-alpaca python3-tavo)

rm -rf --one-file-system "$work"
mkdir -p "$work/root"
root=$work/root
trap 'rm -rf --one-file-system "$root"' EXIT
tar -C "$root" -xzf "$tarball"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
use_release() {  # DIST: the release's mirror and TAVO's local repository of that release
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$mirror" "$1" >"$root/etc/apt/sources.list.d/debian.sources"
  rm -f "$root/etc/apt/sources.list"
  rm -rf "$root/srv/tavo" && mkdir -p "$root/srv/tavo"
  cp "$debs/$1"/*.deb "$debs/$1/Packages" "$debs/$1/Release" "$root/srv/tavo/"
  rm -f "$root/srv/tavo"/*-dbgsym_*.deb
  echo 'deb [trusted=yes] file:/srv/tavo ./' >"$root/etc/apt/sources.list.d/tavo.list"
}
version_in() {  # REPO PACKAGE: the package's version in the repository
  awk -v p="$2" '/^Package: / { n = $2 } /^Version: / && n == p { print $2; exit }' "$1/Packages"
}
apt_log=$work/apt.log
apt_root() { in_root "$root" apt-get -q -o DPkg::Lock::Timeout=600 "$@" </dev/null >>"$apt_log" 2>&1; }

# Debian 12 with a tavo-tools that owns the udev rule as 1.0.0-1 did, and a program (so
# that it is more than the rule: dpkg drops a package whose every file another took).
t=$(date +%s)
use_release bookworm
arch=$(dpkg --print-architecture)
old=$work/old-tavo-tools
mkdir -p "$old/DEBIAN" "$old/usr/lib/udev/rules.d" "$old/usr/bin"
cp "$source/packaging/70-tavo.rules" "$old/usr/lib/udev/rules.d/"
printf '#!/bin/sh\necho "tavo 1.0.0"\n' >"$old/usr/bin/tavo" && chmod 0755 "$old/usr/bin/tavo"
printf 'Package: tavo-tools\nVersion: 1.0.0-1\nArchitecture: %s\nMaintainer: TAVO developers <tavo@example.org>\nDescription: tools, as packaged before the udev rule moved\n' \
  "$arch" >"$old/DEBIAN/control"
dpkg-deb -Zxz --root-owner-group -b "$old" "$root/srv/tavo-tools_1.0.0-1_$arch.deb" >/dev/null
in_root "$root" dpkg -i "/srv/tavo-tools_1.0.0-1_$arch.deb" >>"$apt_log" 2>&1 || fail "the old tavo-tools did not install (log: $apt_log)"
apt_root update || fail "apt-get update on Debian 12 (log: $apt_log)"
apt_root install -y --no-install-recommends systemd || fail "systemd did not install on Debian 12 (log: $apt_log)"
# The rule changes hands in the order dpkg finds hardest: libtavo-common unpacked while the
# old tavo-tools still holds the file (Replaces hands it over; Breaks deconfigures the old
# package until apt upgrades it, asked to mend that with -f).
in_root "$root" sh -c 'dpkg --auto-deconfigure --unpack /srv/tavo/libtavo-common_*.deb' >>"$apt_log" 2>&1 ||
  { tail -10 "$apt_log" >&2; fail "libtavo-common did not unpack over the old tavo-tools (log: $apt_log)"; }
grep -q "^Replacing files in old package tavo-tools (1.0.0-1)" "$apt_log" ||
  fail "dpkg did not hand the rule over from the old tavo-tools (log: $apt_log)"
apt_root install -y -f --no-install-recommends tavo-alpaca tavo-tools libtavo1 ||
  { tail -30 "$apt_log" >&2; fail "tavo-alpaca did not install over the old tavo-tools (log: $apt_log)"; }
owner=$(in_root "$root" dpkg-query -S /usr/lib/udev/rules.d/70-tavo.rules 2>&1 | cut -d: -f1)
[[ $owner == libtavo-common ]] || fail "with tavo-alpaca alone (no Recommends) the udev rule belongs to '$owner'"
tools=$(in_root "$root" dpkg-query -W -f='${Version}' tavo-tools)
[[ $tools == "$(version_in "$debs/bookworm" tavo-tools)" ]] || fail "the old tavo-tools was not upgraded with it (it is $tools)"
say "Debian 12: libtavo-common took the udev rule over from tavo-tools 1.0.0-1, which apt upgraded to $tools"
apt_root install -y --no-install-recommends "${packages[@]}" || fail "the packages did not install on Debian 12 (log: $apt_log)"
in_root "$root" systemctl enable tavo-alpaca.service >>"$apt_log" 2>&1 || fail "systemctl enable tavo-alpaca"
enabled=/etc/systemd/system/multi-user.target.wants/tavo-alpaca.service
[[ -L $root$enabled ]] || fail "systemctl enable made no link $enabled"
cp "$here/alpaca_settings.py" "$root/srv/"
mkdir -p -m 0700 "$root/var/lib/private/tavo-alpaca"
alpaca() {  # set|show: the server on simulated wheels, as the service runs it, for one look
  in_root_offline "$root" sh -c '
    TAVO_SIM="serial=W1,filters=7;serial=W2" LD_LIBRARY_PATH=$(echo /usr/lib/*/tavo-sim) \
      tavo-alpaca --state /var/lib/private/tavo-alpaca >/srv/alpaca.log 2>&1 &
    server=$!
    python3 /srv/alpaca_settings.py "$1"; status=$?
    kill $server; wait $server
    exit $status' sh "$1"
}
before=$(alpaca set) || { cat "$root/srv/alpaca.log" >&2; fail "the Debian 12 server did not keep settings"; }
say "Debian 12: $before"
old_library=$(sha256sum "$root"/usr/lib/*/libtavo.so.1.0.0 | cut -d' ' -f1)
say "Debian 12 installed in $(($(date +%s) - t)) s"

# The release upgrade.
t=$(date +%s)
use_release trixie
apt_root update || fail "apt-get update on Debian 13 (log: $apt_log)"
status=0
apt_root full-upgrade -y || status=$?
prompts=$(grep -c "^Configuration file '" "$apt_log" || true)
say "apt-get full-upgrade to Debian 13: exit $status, $prompts conffile prompts, $(($(date +%s) - t)) s"
((status == 0)) || { tail -40 "$apt_log" >&2; fail "apt-get full-upgrade exited $status (log: $apt_log)"; }
((prompts == 0)) || fail "apt-get full-upgrade asked about a conffile (log: $apt_log)"

# Every package is Debian 13's, and every file of theirs on disk is its deb's.
for p in "${packages[@]}"; do
  want=$(version_in "$debs/trixie" "$p")
  got=$(in_root "$root" dpkg-query -W -f='${Version}' "$p")
  [[ $got == "$want" ]] || fail "$p is $got after the upgrade, not Debian 13's $want"
done
verify=$(in_root "$root" dpkg --verify "${packages[@]}" 2>&1) || true
[[ -z $verify ]] || fail "dpkg --verify: $verify"
files=0
for p in "${packages[@]}"; do
  deb=$(ls "$debs/trixie/${p}_"*.deb)
  unpacked=$work/unpacked/$p
  mkdir -p "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  while IFS= read -r -d '' f; do
    rel=${f#"$unpacked"}
    [[ "$(sha256sum <"$f")" == "$(sha256sum <"$root$rel" 2>/dev/null)" ]] || fail "$rel is not $(basename "$deb")'s"
    files=$((files + 1))
  done < <(find "$unpacked" -type f -print0)
done
new_library=$(sha256sum "$root"/usr/lib/*/libtavo.so.1.0.0 | cut -d' ' -f1)
[[ $new_library != "$old_library" ]] || fail "libtavo.so.1.0.0 is still Debian 12's"
say "Debian 13: ${#packages[@]} packages at $(version_in "$debs/trixie" libtavo1), $files files equal to the Debian 13 debs', dpkg --verify clean"

# The admin's choices and the server's settings.
# (the link's target is a path of the root's)
[[ -L $root$enabled ]] && in_root "$root" test -e "$enabled" ||
  fail "tavo-alpaca is no longer enabled ($enabled -> $(readlink "$root$enabled"))"
after=$(alpaca show) || { cat "$root/srv/alpaca.log" >&2; fail "the Debian 13 server did not start"; }
[[ $after == "$before" ]] || fail "the settings were '$before' before the upgrade, '$after' after"
say "Debian 13: still enabled; $after"
say "passed in $(($(date +%s) - started)) s"
