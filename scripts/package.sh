#!/usr/bin/env bash
# Builds the Debian packages (one CPack build, one package per install component) into
# build/deb, checks what each holds and depends on, and runs lintian on every one: no
# error, and no warning that docs/packaging.md does not list with its reason.
#
# With --install-check (as root) it then installs them all with dpkg -i and uses them
# as a user would: the README's C example built with pkg-config and run on the real
# stack and on simulated wheels, tavo-sim, the manual pages, systemd-analyze on the
# installed unit, indiserver with indi_tavo_wheel and tavo-alpaca on simulated wheels.
# Last it purges them and checks that nothing of theirs is left on the file system.
# TAVO_BUILD_HOSTS=OFF leaves the INDI driver and the Alpaca server (and their
# packages and checks) out.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
bash scripts/setup.sh
out=build/deb
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S . -B "$out" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF -DTAVO_BUILD_STATIC=ON -DTAVO_WERROR=ON \
  -DTAVO_BUILD_HOSTS="${TAVO_BUILD_HOSTS:-ON}" >"$out.configure.log" 2>&1 \
  || { cat "$out.configure.log" >&2; fail "configure"; }
cmake --build "$out" -j "$(nproc)" >"$out.build.log" 2>&1 || { tail -50 "$out.build.log" >&2; fail "build"; }
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >cpack.log 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack"; }

declare -A deb
for f in "$out"/*.deb; do deb[$(dpkg-deb -f "$f" Package)]=$f; done
version=$(dpkg-deb -f "${deb[libtavo1]}" Version)
echo "packages (version $version):"
for p in "${!deb[@]}"; do echo "  ${deb[$p]}"; done | sort

# What each package must hold. The hosts' packages exist only when the hosts were built.
declare -A must=(
  [libtavo1]="$libdir/libtavo.so.1 $libdir/libtavo.so.$(cut -d- -f1 <<<"$version")"
  [libtavo-dev]="/usr/include/tavo.h $libdir/libtavo.so $libdir/libtavo.a $libdir/libtavo-sim.a
    $libdir/tavo-sim/libtavo.so.1 $libdir/pkgconfig/tavo.pc $libdir/cmake/tavo/tavoConfig.cmake
    $libdir/cmake/tavo/tavoTargets.cmake /usr/share/man/man3/libtavo.3.gz"
  [tavo-tools]="/usr/bin/tavo /usr/bin/tavo-sim /usr/bin/tavo-vwheel /usr/lib/udev/rules.d/70-tavo.rules
    /usr/share/bash-completion/completions/tavo /usr/share/man/man1/tavo.1.gz
    /usr/share/man/man1/tavo-sim.1.gz /usr/share/man/man1/tavo-vwheel.1.gz"
  [indi-tavo]="/usr/bin/indi_tavo_wheel /usr/share/indi/indi_tavo_wheel.xml /usr/share/man/man1/indi_tavo_wheel.1.gz"
  [tavo-alpaca]="/usr/bin/tavo-alpaca /usr/lib/systemd/system/tavo-alpaca.service /usr/share/man/man1/tavo-alpaca.1.gz"
)
declare -A depends_on=(
  [libtavo1]="libc6 libudev1"
  [libtavo-dev]="libtavo1 libhidapi-dev"
  [tavo-tools]="libtavo1 libc6 libstdc++6"
  [indi-tavo]="libtavo1 libindidriver1"
  [tavo-alpaca]="libtavo1 libc6 libstdc++6"
  [python3-tavo]="libtavo1 python3"
)
hosts_built=()
for p in libtavo1 libtavo-dev tavo-tools indi-tavo tavo-alpaca; do
  if [[ -z "${deb[$p]:-}" ]]; then
    case $p in
      indi-tavo | tavo-alpaca) echo "note: $p was not built (its host is absent from this build); its checks are skipped"; continue ;;
      *) fail "package $p was not built" ;;
    esac
  fi
  [[ $p == indi-tavo || $p == tavo-alpaca ]] && hosts_built+=("$p")
done
for p in "${!deb[@]}"; do
  contents=$(dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | sed 's|^\.||')
  for f in ${must[$p]:-} /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.Debian.gz; do
    grep -qx "$f" <<<"$contents" || fail "$p: $f is not in the package"
  done
  depends=$(dpkg-deb -f "${deb[$p]}" Depends)
  names=$(sed 's/ *([^)]*)//g; s/:any//g' <<<"$depends" | tr ',|' '\n\n' | tr -d ' ')
  for d in ${depends_on[$p]:-}; do
    grep -qxF "$d" <<<"$names" || fail "$p: does not depend on $d (Depends: $depends)"
  done
  echo "$p: $(wc -l <<<"$contents") entries; Depends: $depends"
done
# (Outputs are captured first: grep -q closing a pipe early would fail it under pipefail.)
dev_depends=$(dpkg-deb -f "${deb[libtavo-dev]}" Depends)
grep -qF "libtavo1 (= $version)" <<<"$dev_depends" || fail "libtavo-dev: not on libtavo1 of its version"
runtime_files=$(dpkg-deb -c "${deb[libtavo1]}")
grep -q '^-rw-r--r-- .*/libtavo\.so\.[0-9.]*$' <<<"$runtime_files" || fail "libtavo1: the library is not 0644"

# lintian: no error; each warning listed in docs/packaging.md with its reason.
echo "== lintian"
lintian_out=$(lintian --no-tag-display-limit "${deb[@]}" 2>/dev/null || true)
echo "${lintian_out:-(nothing)}"
! grep -q '^E: ' <<<"$lintian_out" || fail "lintian reports errors"
while read -r tag; do
  [[ -z "$tag" ]] && continue
  grep -q "\`$tag\`" docs/packaging.md || fail "lintian warning $tag is not listed in docs/packaging.md"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$lintian_out" | sort -u)

[[ "${1:-}" == "--install-check" ]] || exit 0
[[ $(id -u) -eq 0 ]] || fail "--install-check needs root"

echo "== install check"
ours=(libtavo1 libtavo-dev tavo-tools indi-tavo tavo-alpaca python3-tavo tavo)
for p in "${ours[@]}"; do  # leftovers of an earlier run, and the former single package
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed' && dpkg -P "$p" >/dev/null
done
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /work \
    -o -path /root -o -path /var/lib/systemd/deb-systemd-helper-enabled -o -path /var/lib/systemd/deb-systemd-user-helper-enabled \
    -o -path "$source" \) -prune -o -print 2>/dev/null | sort
}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
snapshot >"$work/before"
dpkg -i "${deb[@]}" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log" >&2; fail "dpkg -i"; }
echo "installed: ${!deb[*]}"
sim=(env LD_LIBRARY_PATH="$libdir/tavo-sim")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror examples/typical_road.c -o "$work/road" $(pkg-config --cflags --libs tavo)
real=$(TAVO_SIM= "$work/road")
simulated=$(TAVO_SIM=travel=0 "${sim[@]}" "$work/road")
[[ "$real" == "no wheel" && "$simulated" == "at 3" ]] || fail "example printed '$real' and '$simulated'"
echo "C example (pkg-config): real stack '$real', simulated wheels '$simulated'"
listed=$(TAVO_SIM='serial=P1' tavo-sim list)
[[ "$listed" == "P1  10c4:82cd" ]] || fail "tavo-sim list printed '$listed'"
echo "tavo-sim list: $listed"
[[ "$(tavo --version)" == "tavo $(pkg-config --modversion tavo)" ]] || fail "tavo --version: $(tavo --version)"
for page in tavo tavo-sim tavo-vwheel libtavo; do man -w "$page" >/dev/null || fail "man $page: not found"; done
bash -n /usr/share/bash-completion/completions/tavo || fail "the bash completion does not parse"

if [[ " ${hosts_built[*]} " == *" indi-tavo "* ]]; then
  port=$(free_port)
  TAVO_SIM='serial=P1' "${sim[@]}" indiserver -p "$port" -u "$work/indiserver.sock" indi_tavo_wheel \
    >"$work/indiserver.log" 2>&1 &
  pids+=($!)
  props=""
  for _ in $(seq 50); do
    props=$(indi_getprop -p "$port" -t 2 2>/dev/null || true)
    grep -q '\.DRIVER_INFO\.DRIVER_EXEC=indi_tavo_wheel$' <<<"$props" && break
    sleep 0.2
  done
  device=$(sed -n 's/^\(.*\)\.DRIVER_INFO\.DRIVER_EXEC=indi_tavo_wheel$/\1/p' <<<"$props" | head -1)
  [[ -n "$device" ]] || { cat "$work/indiserver.log" >&2; fail "indi_getprop: no indi_tavo_wheel device"; }
  indi_setprop -p "$port" "$device.CONNECTION.CONNECT=On"
  serial=""
  for _ in $(seq 50); do
    serial=$(indi_getprop -p "$port" -t 2 "$device.TAVO_INFO.SERIAL" 2>/dev/null | cut -d= -f2- || true)
    [[ "$serial" == P1 ]] && break
    sleep 0.2
  done
  [[ "$serial" == P1 ]] || { cat "$work/indiserver.log" >&2; fail "$device did not connect to the simulated wheel P1"; }
  kill -TERM "${pids[-1]}"
  wait "${pids[-1]}" || true
  unset 'pids[-1]'
  echo "indiserver indi_tavo_wheel: device '$device', connected to simulated wheel $serial"
else
  echo "skipped: indiserver indi_tavo_wheel (indi-tavo was not built)"
fi

if [[ " ${hosts_built[*]} " == *" tavo-alpaca "* ]]; then
  unit=/usr/lib/systemd/system/tavo-alpaca.service
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  exposure=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [[ -n "$exposure" ]] || fail "systemd-analyze security: exposure above 2.0"
  echo "installed unit: systemd-analyze verify clean, exposure $exposure"
  if [[ -d /run/systemd/system ]]; then
    state=$(systemctl is-enabled tavo-alpaca.service 2>/dev/null || true)
    [[ "$state" == disabled ]] || fail "tavo-alpaca.service is '$state' after installation, not disabled"
  fi
  port=$(free_port)
  mkdir "$work/alpaca"
  TAVO_SIM='serial=P1' "${sim[@]}" tavo-alpaca --listen "127.0.0.1:$port" --state "$work/alpaca" \
    >"$work/alpaca.log" 2>&1 &
  pids+=($!)
  answer=""
  for _ in $(seq 50); do
    answer=$(curl -fsS "http://127.0.0.1:$port/management/v1/configureddevices" 2>/dev/null || true)
    [[ -n "$answer" ]] && break
    sleep 0.2
  done
  grep -q '"DeviceType": *"FilterWheel"' <<<"$answer" || { cat "$work/alpaca.log" >&2; fail "configureddevices: '$answer'"; }
  kill -TERM "${pids[-1]}"
  status=0
  wait "${pids[-1]}" || status=$?
  unset 'pids[-1]'
  [[ $status -eq 0 ]] || { cat "$work/alpaca.log" >&2; fail "tavo-alpaca exited with $status after SIGTERM"; }
  echo "tavo-alpaca: configureddevices $answer"
else
  echo "skipped: tavo-alpaca and its unit (tavo-alpaca was not built)"
fi

# Remove, purge, and look for anything left behind.
installed=()
for p in "${!deb[@]}"; do installed+=("$p"); done
dpkg -r "${installed[@]}" >/dev/null
remaining=()  # removed, with files kept for a purge
for p in "${installed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'config-files' && remaining+=("$p")
done
((${#remaining[@]} == 0)) || dpkg -P "${remaining[@]}" >/dev/null
for p in "${installed[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files' || fail "$p is still known to dpkg"
done
snapshot >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[[ -z "$left" ]] || { echo "$left" >&2; fail "left on the file system after purge"; }
for p in "${installed[@]}"; do
  while read -r f; do
    [[ -z "$f" || -d "$f" ]] && continue
    [[ ! -e "$f" && ! -L "$f" ]] || fail "$p: $f is still there after purge"
  done < <(dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | sed 's|^\.||')
done
echo "removed and purged: nothing left ($(wc -l <"$work/before") paths compared)"
echo "install check: all passed"
