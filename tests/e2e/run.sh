#!/usr/bin/env bash
# The end-to-end test: boots Debian's kernel under QEMU with a small initramfs that
# holds busybox, the HID modules, tavo-vwheel, the real tavo tool, a C host program,
# the INDI driver with indiserver and three INDI clients (when the driver is built) and
# libtavo.so with their shared libraries, and passes only when the guest prints
# its closing line with no failure. The kernel package is downloaded once into
# BUILD/e2e-cache; QEMU and busybox are Debian packages, installed when missing.
#   run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
cache="$build/e2e-cache" work="$build/e2e"
mkdir -p "$cache"
started=$(date +%s.%N)

need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
[[ -x /bin/busybox ]] && /bin/busybox --list | grep -qx cpio || need+=(busybox-static)
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]]; then echo "e2e: needs ${need[*]} (apt-get install, as root)" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

# Debian's kernel, unpacked once: an uncompressed vmlinux (booted through its PVH
# entry, which spares the XZ unpacking) and the three HID modules.
if [[ ! -s "$cache/vmlinux" || ! -s "$cache/uhid.ko" ]]; then
  package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  (cd "$cache" && rm -rf deb x && mkdir deb && cd deb && apt-get download "$package" >/dev/null 2>&1)
  dpkg-deb -x "$cache"/deb/*.deb "$cache/x"
  vmlinuz=$(ls "$cache"/x/boot/vmlinuz-*)
  offset=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc --single-stream >"$cache/vmlinux" 2>/dev/null || true
  for m in hid hid-generic uhid; do
    find "$cache/x/lib/modules" -name "$m.ko" -exec cp {} "$cache/$m.ko" \;
  done
  rm -rf "$cache/x" "$cache/deb"
fi
file_type=$(head -c 4 "$cache/vmlinux" | od -An -c | tr -d ' ')
[[ "$file_type" == 177ELF ]] || { echo "e2e: $cache/vmlinux is not an ELF kernel" >&2; exit 1; }

# The initramfs.
root="$work/root"
rm -rf "$work" && mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,lib/x86_64-linux-gnu,lib64}
cp /bin/busybox "$root/bin/"
cp "$cache"/{hid,hid-generic,uhid}.ko "$root/modules/"
cp "$source/tests/e2e/init" "$root/init" && chmod +x "$root/init"
cp "$source/tests/e2e/guest.sh" "$root/guest.sh"
cp "$source/tests/e2e/common.sh" "$root/common.sh"
programs=("$build/tools/tavo" "$build/tools/tavo-vwheel" "$build/tests/tavo_e2e_host")
# The INDI driver with indiserver and three of INDI's clients, when the driver is built.
if [[ -x "$build/hosts/indi/indi_tavo_wheel" ]]; then
  for tool in indiserver indi_getprop indi_setprop indi_eval; do
    command -v $tool >/dev/null || { echo "e2e: $tool missing (Debian package indi-bin)" >&2; exit 1; }
    programs+=("$(command -v $tool)")
  done
  programs+=("$build/hosts/indi/indi_tavo_wheel")
fi
# The fault scenario: the Alpaca server beside the driver, with curl as its client.
if [[ -x "$build/hosts/indi/indi_tavo_wheel" && -x "$build/hosts/alpaca/tavo-alpaca" ]]; then
  command -v curl >/dev/null || { echo "e2e: curl missing (Debian package curl)" >&2; exit 1; }
  programs+=("$build/hosts/alpaca/tavo-alpaca" "$(command -v curl)")
  cp "$source/tests/e2e/faults.sh" "$root/faults.sh"
fi
cp "${programs[@]}" "$root/bin/"
cp -L "$build/src/libtavo.so.1" "$root/lib/x86_64-linux-gnu/"
for lib in $(ldd "${programs[@]}" | awk '/=> \// { print $3 } /^\t\/lib64/ { print $1 }' | sort -u); do
  case "$lib" in
    */libtavo.so*) ;;
    /lib64/*) cp -L "$lib" "$root/lib64/" ;;
    *) cp -L "$lib" "$root/lib/x86_64-linux-gnu/" ;;
  esac
done
mknod "$root/dev/console" c 5 1
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio"

# Boot. QEMU exits 0 whatever the guest does, so only the guest's closing line counts.
# (no_timer_check: on a busy host the emulated PC can miss the kernel's check of its timer
# at boot, which then panics.)
booted=$(date +%s.%N)
timeout 480 qemu-system-x86_64 -accel tcg -m 512M -smp 1 -nographic -no-reboot \
  -kernel "$cache/vmlinux" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 rdinit=/init no_timer_check panic=-1 quiet loglevel=3" </dev/null | tr -d '\r' | tee "$work/console.log"
ended=$(date +%s.%N)
awk -v s="$started" -v b="$booted" -v e="$ended" 'BEGIN { printf "e2e: set-up %.1f s, boot to result %.1f s\n", b - s, e - b }'
grep -Eq '^E2E RESULT: checks=[1-9][0-9]* failed=0$' "$work/console.log"
# The fault scenario, when it ran, passes on its own line too.
if [[ -e "$root/faults.sh" ]]; then
  grep -Eq '^FAULTS RESULT: checks=[1-9][0-9]* failed=0 ' "$work/console.log"
fi
