# Sourced by scripts/package.sh, the booted test and the release-upgrade test: the mirror
# this machine's apt uses, for the chroots, and commands run in a chroot.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

# debootstrap_into TARGET LOG OPTION... SUITE: debootstrap from the mirror into TARGET, its
# output in LOG; from scratch once more when that fails (one download that the mirror drops
# fails a whole debootstrap).
debootstrap_into() {
  local target=$1 log=$2 attempt
  shift 2
  : >"$log"
  for attempt in 1 2; do
    rm -rf --one-file-system "$target"
    debootstrap "$@" "$target" "$mirror" >>"$log" 2>&1 && return 0
    echo "debootstrap into $target failed (attempt $attempt of 2)" >>"$log"
  done
  return 1
}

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

# emulate_start ARCH: programs of the Debian architecture ARCH (arm64, armhf) run through
# binfmt_misc and the machine's qemu-user-static (its entries have flag F: the emulator is
# opened when registered, so it serves in any chroot). Each run that emulates holds a
# shared lock while it does; what the runs mounted or registered is noted in a file, under
# a second lock, and emulate_stop in the last run still emulating (none holds the shared
# lock but it) removes that, and nothing else.
binfmt=/proc/sys/fs/binfmt_misc
binfmt_added=/run/tavo-binfmt.added
binfmt_user=
emulate_start() {
  local name mutex
  case $1 in arm64) name=qemu-aarch64 ;; armhf) name=qemu-arm ;; *) fail "no emulator for $1" ;; esac
  [[ -s /usr/lib/binfmt.d/$name.conf ]] || fail "no /usr/lib/binfmt.d/$name.conf (scripts/setup.sh installs qemu-user-static)"
  [[ -n $binfmt_user ]] || { exec {binfmt_user}>/run/tavo-binfmt.users && flock -s "$binfmt_user"; }
  exec {mutex}>/run/tavo-binfmt.lock
  flock -x "$mutex"
  if ! mountpoint -q "$binfmt"; then
    mount -t binfmt_misc binfmt_misc "$binfmt" || fail "cannot mount binfmt_misc on $binfmt"
    echo mount >>"$binfmt_added"
  fi
  if [[ ! -e $binfmt/$name ]]; then
    grep -v '^#' "/usr/lib/binfmt.d/$name.conf" >"$binfmt/register" || fail "cannot register $name with binfmt_misc"
    echo "$name" >>"$binfmt_added"
  fi
  exec {mutex}>&-
}
emulate_stop() {
  [[ -n $binfmt_user ]] || return 0
  local mutex last what
  exec {mutex}>/run/tavo-binfmt.lock
  flock -x "$mutex"
  exec {binfmt_user}>&-
  binfmt_user=
  exec {last}>/run/tavo-binfmt.users
  if flock -x -n "$last" && [[ -e $binfmt_added ]]; then
    while read -r what; do
      [[ $what == mount ]] || echo -1 >"$binfmt/$what" 2>/dev/null || true
    done <"$binfmt_added"
    ! grep -qx mount "$binfmt_added" || umount "$binfmt" || true
    rm -f "$binfmt_added"
  fi
  exec {last}>&- {mutex}>&-
}
