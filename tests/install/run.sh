#!/usr/bin/env bash
# The install routes as a user takes them, each in a scratch /usr/local: a tmpfs over it
# in a mount namespace of this test's own (unshare -m), so that the system is untouched.
#   run.sh BUILD SOURCE        (as root; the build configured for the prefix /usr/local)
# Routes: cmake --install to /usr/local and the installed programs run without
# LD_LIBRARY_PATH; the Python package where Debian's Python looks, the library loaded
# after the ldconfig step; the systemd unit runs the prefix's server; a C-only CMake
# project links tavo::sim; pkg-config without HIDAPI's .pc file.
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ${TAVO_INSTALL_INNER:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "SKIP: needs root for a mount namespace"; exit 77; }
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  [[ $prefix == /usr/local ]] || { echo "SKIP: the build's prefix is $prefix, not /usr/local"; exit 77; }
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  TAVO_INSTALL_INNER=1 TAVO_SCRATCH=$scratch unshare -m bash "$0" "$@"
  exit
fi

# Inside the namespace: the mounts below vanish with it.
mount -t tmpfs tavo-scratch /usr/local
work=$TAVO_SCRATCH
cmake --install "$build" >"$work/install.log"
libdir=$(dirname "$(find /usr/local -name libtavo.so.1 -not -path '*/tavo-sim/*')")
echo "installed: library in $libdir"

echo "== the programs find libtavo.so.1 with no LD_LIBRARY_PATH and no ldconfig"
unset LD_LIBRARY_PATH
programs=(/usr/local/bin/tavo)
for p in /usr/local/bin/tavo-alpaca /usr/local/bin/indi_tavo_wheel; do [[ -x $p ]] && programs+=("$p"); done
for p in "${programs[@]}"; do
  loaded=$(ldd "$p" | awk '$1 == "libtavo.so.1" { print $3 }')
  [[ -n $loaded && $(realpath "$loaded") == $(realpath "$libdir/libtavo.so.1") ]] || fail "$p loads libtavo.so.1 from '$loaded'"
  dynamic=$(readelf -dW "$p")
  ! grep -q '(RPATH)' <<<"$dynamic" || fail "$p has an RPATH, which LD_LIBRARY_PATH cannot override"
done
set +e
out=$(TAVO_SIM= /usr/local/bin/tavo list 2>&1)
code=$?
set -e
[[ $code == 3 && $out == "tavo: no wheel found" ]] || fail "tavo list: exit $code: $out"
/usr/local/bin/tavo --version | grep -q '^tavo ' || fail "tavo --version"
if [[ -x /usr/local/bin/tavo-alpaca ]]; then
  /usr/local/bin/tavo-alpaca --version >/dev/null || fail "tavo-alpaca --version"
fi

echo "== the Python package where Debian's Python looks"
if find /usr/local -path '*/tavo/__init__.py' | grep -q .; then
  where=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import tavo; print(tavo.__file__)')
  [[ $where == /usr/local/lib/python3*/tavo/__init__.py ]] || fail "Python imports tavo from $where"
  # The ldconfig step (docs/building.md), with the cache written aside and mounted over
  # the system's in this namespace only; -X leaves every library folder's links alone.
  ldconfig -X -C "$work/ld.so.cache"
  mount --bind "$work/ld.so.cache" /etc/ld.so.cache
  listed=$(cd / && env -u PYTHONPATH -u TAVO_LIBRARY /usr/bin/python3 -c \
    'import tavo; print(len(tavo.list_wheels()))')
  [[ $listed == 0 ]] || fail "Python with the installed library listed '$listed'"
  echo "Python: tavo from $where, libtavo.so.1 loaded after ldconfig"
else
  echo "note: the Python package is not in this build"
fi

echo "== the systemd unit runs the prefix's server"
unit=/usr/local/lib/systemd/system/tavo-alpaca.service
if [[ -e $unit ]]; then
  grep -q '^ExecStart=/usr/local/bin/tavo-alpaca ' "$unit" || fail "$unit: $(grep ExecStart "$unit")"
fi
for p in tavo tavo-sim tavo-vwheel; do
  [[ -e /usr/local/share/bash-completion/completions/$p ]] || fail "no bash completion for $p"
done

echo "== a C-only CMake project linked with tavo::sim"
mkdir -p "$work/conly"
cp "$source/examples/typical_road.c" "$work/conly/main.c"
cat >"$work/conly/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(conly LANGUAGES C)
find_package(tavo 1 REQUIRED)
add_executable(myhost-sim main.c)
target_link_libraries(myhost-sim PRIVATE tavo::sim)
CMAKE
cmake -S "$work/conly" -B "$work/conly/build" -G Ninja >"$work/conly.log"
cmake --build "$work/conly/build" >>"$work/conly.log" || { cat "$work/conly.log"; fail "the C-only project does not build"; }
out=$(env -u TAVO_SIM "$work/conly/build/myhost-sim")
[[ $out == "at 3" ]] || fail "the C-only project over a simulated wheel printed '$out'"

echo "== pkg-config with no HIDAPI .pc file in sight"
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig   # only the installed files
! pkg-config --exists hidapi-hidraw || fail "hidapi-hidraw.pc is still visible"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$source/tests/consumers/consumer.c" -o "$work/consumer" \
  $(pkg-config --cflags --libs tavo)
"$work/consumer"
# (libtavo.a through tavo-static.pc: tests/consumers/run.sh, in the static build.)
echo "install routes: all passed"
