# Sourced by scripts/package.sh, the booted test and the release-upgrade test: the mirror
# this machine's apt uses, for the chroots, and commands run in a chroot.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

# in_root ROOT COMMAND...: runs COMMAND in the chroot ROOT, with /proc, /sys and /dev
# mounted in a mount namespace of its own (they go when the command ends).
# in_root_offline: the same in a network namespace of its own (loopback only).
in_root() { in_namespaces --mount "$@"; }
in_root_offline() { in_namespaces --mount --net "$@"; }
in_namespaces() {
  local flags=() root
  while [[ $1 == --* ]]; do flags+=("$1"); shift; done
  root=$1
  shift
  unshare "${flags[@]}" --fork -- sh -c '
    root=$1; shift
    mount --make-rprivate /
    ip link set lo up 2>/dev/null || true
    mount -t proc proc "$root/proc" && mount -t sysfs sys "$root/sys" && mount --rbind /dev "$root/dev"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@"
}
