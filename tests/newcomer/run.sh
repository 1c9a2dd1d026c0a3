#!/usr/bin/env bash
# A newcomer's first hour on a fresh Debian 12: a minbase system with git (debootstrap,
# in the build tree), the repository cloned into it, the README's first command
# (bash scripts/demo.sh: its installs, its build, its tour), then each README section's
# command on simulated wheels (tests/readme_sim_test.sh, as written, from the clone). In
# mount and PID namespaces of the test's own: what it mounts and starts ends with it.
# Prints the time each part took (not judged).
#   run.sh SOURCE BUILD             (as root; exit 77 otherwise)
#   run.sh SOURCE BUILD --prepare   (only the bootstrapped system, made if missing)
# The clone is of SOURCE's committed HEAD. The bootstrapped system is kept in
# BUILD/newcomer/base and copied afresh for each run.
set -euo pipefail
source=$(realpath "$1")
build=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ${TAVO_NEWCOMER_INNER:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "SKIP: needs root (debootstrap, chroot)"; exit 77; }
  for tool in debootstrap unshare git; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
  done
  TAVO_NEWCOMER_INNER=1 exec unshare --mount --propagation private --pid --fork --mount-proc \
    bash "$0" "$@"
fi

# The mirror this machine's apt uses, and debootstrap_into.
source "$source/scripts/chroot.sh"
work=$build/newcomer
base=$work/base
mkdir -p "$work"
started=$SECONDS
if [[ ! -x $base/usr/bin/git ]]; then
  rm -rf "$base" "$base.tmp"
  debootstrap_into "$base.tmp" "$work/debootstrap.log" --variant=minbase --include=git,ca-certificates,sudo bookworm ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap failed"; }
  mv "$base.tmp" "$base"
  echo "newcomer: Debian 12 minbase with git bootstrapped in $((SECONDS - started)) s"
fi
[[ ${3:-} != --prepare ]] || exit 0

root=$work/root
# (Never removed with the host's /dev, /proc or /sys bound inside: unmounted first, and
# rm stays on the build tree's file system.)
clean_root() {
  # This bash is the PID namespace's first process: whatever the chroot left running (a
  # package's daemon) is ended first, then nothing holds the mounts.
  kill -KILL -1 2>/dev/null || true
  for fs in dev/pts dev sys proc; do
    mountpoint -q "$root/$fs" 2>/dev/null && { umount "$root/$fs" || umount -l "$root/$fs"; }
  done
  rm -rf --one-file-system "$root" || echo "newcomer: $root not wholly removed" >&2
}
clean_root
cp -a "$base" "$root"
trap clean_root EXIT
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
for fs in proc sys dev dev/pts; do mount --bind "/$fs" "$root/$fs"; done
git clone -q "$source" "$root/root/tavo"
in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  bash -c "cd /root/tavo && $1"; }

started=$SECONDS
in_root 'bash scripts/demo.sh' >"$work/demo.log" 2>&1 || { tail -30 "$work/demo.log"; fail "the demo failed"; }
demo=$((SECONDS - started))
tail -1 "$work/demo.log" | grep -qx 'demo: done' || fail "the demo did not end with 'demo: done'"
grep -qx 'at 3 Blue' "$work/demo.log" || fail "the demo's Python example did not print 'at 3 Blue'"

started=$SECONDS
in_root 'bash tests/readme_sim_test.sh /root/tavo' >"$work/readme.log" 2>&1 ||
  { cat "$work/readme.log"; fail "the README's simulated-wheel commands failed"; }
readme=$((SECONDS - started))
cat "$work/readme.log"
echo "newcomer: the demo took $demo s with its installs, the README's commands $readme s"
