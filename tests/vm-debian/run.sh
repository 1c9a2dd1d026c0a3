#!/usr/bin/env bash
# The packages on a booted Debian 12 or 13, amd64 or arm64: an image made as an admin
# makes one (debootstrap --variant=minbase with systemd, udev, dbus, curl, kmod and
# Debian's kernel, cached under build/chroot; for arm64 through qemu-user-static), the
# packages installed with apt, without Recommends, from the local repository that
# scripts/package.sh wrote, tavo-alpaca enabled, a user in plugdev; booted under QEMU
# (software emulation), where a check unit runs guest.sh, which prints one line per
# check and powers off. Passes only when every check that guest.sh names (its lines
# "check NAME ...") printed its "ok" line: one that failed or never ran fails the test.
#   run.sh SOURCE_DIR WORK_DIR [bookworm|trixie [amd64|arm64]]
#   run.sh SOURCE_DIR --prepare [bookworm|trixie [amd64|arm64]]  (only the cached debootstrap)
# The packages: $TAVO_DEB_DIR/DIST and DIST-next (DIST-arm64 and DIST-arm64-next for arm64;
# default SOURCE_DIR/build/deb). Exits 77 (skipped) without root, QEMU or the packages.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$2
dist=${3:-bookworm}
arch=${4:-amd64}
case $dist in bookworm) release=12 ;; trixie) release=13 ;; *) echo "run.sh: unknown release $dist" >&2; exit 2 ;; esac
# The machine QEMU emulates, its console, the kernel's own options, and the folder name of
# the packages. (no_timer_check: on a busy host the emulated PC can miss the kernel's check
# of its timer at boot, which then panics, "IO-APIC + timer doesn't work!".)
case $arch in
  amd64) qemu=(qemu-system-x86_64 -smp 4) console=ttyS0 kernel_options=no_timer_check repo=$dist ;;
  arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2) console=ttyAMA0 kernel_options= repo=$dist-arm64 ;;
  *) echo "run.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
debs=${TAVO_DEB_DIR:-$source/build/deb}
cache=$source/build/chroot
here=$source/tests/vm-debian
started=$(date +%s)
skip() { echo "vm-debian: skipped: $*"; exit 77; }
fail() { echo "vm-debian: FAIL: $*" >&2; exit 1; }
timing() { echo "vm-debian: Debian $release $arch: $1 took $(($(date +%s) - $2)) s"; }

[[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap, chroot, mkfs)"
for tool in "${qemu[0]}" debootstrap mkfs.ext4; do
  command -v $tool >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
prepare=
[[ $work == --prepare ]] && prepare=1
for dir in $repo $repo-next; do
  [[ -n $prepare || -s "$debs/$dir/Packages" ]] || skip "no packages in $debs/$dir: run scripts/package.sh first"
done

source "$source/scripts/chroot.sh"
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  [[ -s /usr/lib/binfmt.d/qemu-aarch64.conf ]] || skip "qemu-user-static is missing (scripts/setup.sh installs it)"
  emulate_start "$arch"
  trap emulate_stop EXIT
fi

# The system as debootstrap makes it, once (one run at a time makes it: the others wait).
t=$(date +%s)
base=$cache/vm-$dist.base
[[ $arch == amd64 ]] || base=$cache/vm-$dist-$arch.base
mkdir -p "$cache"
exec {base_lock}>"$base.lock"
flock "$base_lock"
if [[ ! -e "$base/.complete" ]]; then
  rm -rf "$base.tmp"
  dlog=$base.debootstrap.log
  include=systemd-sysv,udev,dbus,curl,kmod,linux-image-$arch,apt
  if [[ $arch == amd64 ]]; then
    debootstrap_into "$base.tmp" "$dlog" --variant=minbase --include=$include "$dist" ||
      { tail -20 "$dlog" >&2; fail "debootstrap $dist"; }
  else
    # The second stage runs emulated: its initramfs (made twice) takes the modules the
    # virt machine boots from, not most of them.
    debootstrap_into "$base.tmp" "$dlog" --variant=minbase --arch="$arch" --foreign --include=$include "$dist" ||
      { tail -20 "$dlog" >&2; fail "debootstrap --foreign $dist $arch"; }
    mkdir -p "$base.tmp/etc/initramfs-tools/conf.d" "$base.tmp/usr/share/initramfs-tools/modules.d"
    echo MODULES=list >"$base.tmp/etc/initramfs-tools/conf.d/tavo-vm"
    printf '%s\n' virtio_pci virtio_blk ext4 >"$base.tmp/usr/share/initramfs-tools/modules.d/tavo-vm"
    chroot "$base.tmp" /debootstrap/debootstrap --second-stage >>"$dlog" 2>&1 ||
      { tail -20 "$dlog" >&2; fail "debootstrap --second-stage $dist $arch"; }
  fi
  touch "$base.tmp/.complete"
  rm -rf "$base"
  mv "$base.tmp" "$base"
fi
exec {base_lock}>&-
timing "debootstrap (cached)" "$t"
[[ -z $prepare ]] || exit 0

# This run's image: the packages installed as an admin installs them.
t=$(date +%s)
rm -rf "$work"
mkdir -p "$work"
root=$work/root
cp -a "$base" "$root"
rm -f "$root/.complete"
mkdir -p "$root/srv"
cp -a "$debs/$repo" "$root/srv/repo"
cp -a "$debs/$repo-next" "$root/srv/next"
rm -rf "$root/srv/repo/logs" "$root/srv/next/logs"
printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n' "$mirror" "$dist" >"$root/etc/apt/sources.list.d/debian.sources"
rm -f "$root/etc/apt/sources.list"
echo 'deb [trusted=yes] file:/srv/repo ./' >"$root/etc/apt/sources.list.d/tavo.list"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttavo-vm\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo tavo-vm >"$root/etc/hostname"
{
  in_root "$root" apt-get -q update &&
    in_root "$root" apt-get -q install -y --no-install-recommends tavo-alpaca tavo-tools indi-tavo python3-tavo indi-bin &&
    in_root "$root" useradd -m -G plugdev observer &&
    in_root "$root" systemctl enable tavo-alpaca.service &&
    in_root "$root" apt-get clean
} >"$work/image.log" 2>&1 || { tail -30 "$work/image.log" >&2; fail "installing the packages into the image"; }
rm -rf "$root/var/lib/apt/lists"/*_dists_* 2>/dev/null || true
install -m 0755 "$here/guest.sh" "$root/usr/local/sbin/tavo-checks"
cat >"$root/etc/systemd/system/tavo-checks.service" <<'EOF'
[Unit]
Description=TAVO checks on the booted system
After=multi-user.target tavo-alpaca.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/tavo-checks
ExecStopPost=/usr/bin/systemctl --no-block poweroff
StandardOutput=tty
StandardError=tty
TTYPath=/dev/@CONSOLE@
[Install]
WantedBy=multi-user.target
EOF
sed -i "s/@CONSOLE@/$console/" "$root/etc/systemd/system/tavo-checks.service"
systemctl --root="$root" enable tavo-checks.service >/dev/null 2>&1
systemctl --root="$root" mask "serial-getty@$console.service" getty@tty1.service >/dev/null 2>&1
cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd.img"
truncate -s 3G "$work/disk.img"
mkfs.ext4 -q -F -d "$root" "$work/disk.img"
rm -rf "$root"
timing "image" "$t"

# Boot. QEMU exits 0 whatever the guest does: only the guest's lines count.
t=$(date +%s)
timeout 900 "${qemu[@]}" -accel tcg -m 2048 -nographic -no-reboot -nic none \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -drive "file=$work/disk.img,format=raw,if=virtio" \
  -append "root=/dev/vda rw console=$console $kernel_options panic=-1 quiet loglevel=3 systemd.show_status=0" \
  </dev/null | stdbuf -oL tr -d '\r' | tee "$work/console.log" | grep --line-buffered -E '^(ok|FAIL|vm-debian|journal)' || true
timing "boot and checks" "$t"
rm -f "$work/disk.img"

# Every check that guest.sh names passed, each once (a line lost on the console counts as
# a check not run).
named=$(sed -n 's/^check \([^ ]*\) .*/\1/p' "$here/guest.sh" | sort)
passed=$(sed -n 's/^ok \([^ ]*\)$/\1/p' "$work/console.log" | sort)
failed=$(grep -c '^FAIL ' "$work/console.log" || true)
ran=$(sed -n 's/^vm-debian: checks done, \([0-9]*\) run,.*/\1/p' "$work/console.log")
total=$(grep -c . <<<"$named" || true)
((total > 0)) || fail "guest.sh names no check (no line 'check NAME ...')"
[[ -n $ran ]] || fail "the guest did not finish its checks (console: $work/console.log)"
((failed == 0)) || fail "$failed of $total checks failed (console: $work/console.log)"
if [[ $passed != "$named" ]]; then
  missing=$(comm -23 <(echo "$named") <(echo "$passed") | paste -sd' ')
  unknown=$(comm -13 <(echo "$named") <(echo "$passed") | paste -sd' ')
  fail "the guest ran $ran checks of the $total that guest.sh names; not passed: ${missing:-none};" \
    "passed but not named: ${unknown:-none} (console: $work/console.log)"
fi
timing "vm-debian in all ($total checks passed)" "$started"
