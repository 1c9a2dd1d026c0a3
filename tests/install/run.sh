#!/usr/bin/env bash
# The install routes as a user takes them, each in a scratch /usr/local: a tmpfs over it
# in a mount namespace of this test's own (unshare -m, private mounts), so that the
# system is untouched; likewise a tmpfs over each folder outside the prefix that the
# install writes to (INDI's data folder, for the driver list).
#   run.sh BUILD SOURCE        (as root; the build configured for the prefix /usr/local)
# Routes: cmake --install to /usr/local runs ldconfig (not under DESTDIR; elsewhere it
# says what to do) and the installed programs run without LD_LIBRARY_PATH; the Python
# package where Debian's Python looks, the library loaded with no step after the install; the systemd unit runs the prefix's server; the INDI driver
# list in INDI's data folder; a C-only CMake project links tavo::sim; pkg-config
# without HIDAPI's .pc file. What the build's cache says was configured must be there.
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
configured() { grep -q "^$1:" "$build/CMakeCache.txt"; }

# The components in this build (hosts/, python/): the Alpaca server comes with the hosts,
# the INDI driver where libindi was found (its data folder cached), the Python package
# where python/ was configured.
alpaca=0 indi=0 python=0
if [[ $(cache TAVO_BUILD_HOSTS) == ON ]]; then
  alpaca=1
  configured TAVO_INDI_DATA_DIR && indi=1
fi
configured TAVO_PYTHON_DIR && python=1
indi_data=$(cache TAVO_INDI_DATA_DIR)
# The folders outside /usr/local that the install writes to, each shielded by a tmpfs.
outside=()
outside_prefix() { [[ $1 == /* && $1/ != /usr/local/* ]]; }
((indi)) && outside_prefix "$indi_data" && outside+=("$indi_data")
for var in TAVO_UDEV_RULES_DIR TAVO_SYSTEMD_UNIT_DIR; do
  dir=$(cache "$var")
  outside_prefix "$dir" && outside+=("$dir")
done

if [[ ${TAVO_INSTALL_INNER:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "SKIP: needs root for a mount namespace"; exit 77; }
  prefix=$(cache CMAKE_INSTALL_PREFIX)
  [[ $prefix == /usr/local ]] || { echo "SKIP: the build's prefix is $prefix, not /usr/local"; exit 77; }
  for dir in "${outside[@]}"; do
    # (A tmpfs needs a folder to mount over: making it would change the system.)
    [[ -d $dir ]] || { echo "SKIP: $dir does not exist, and the install would make it"; exit 77; }
  done
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The real folders as they were, to show afterwards that nothing was written there.
  listing() { for dir in "${outside[@]}"; do ls -la --time-style=full-iso "$dir"; done; }
  before=$(listing)
  TAVO_INSTALL_INNER=1 TAVO_SCRATCH=$scratch unshare -m --propagation private bash "$0" "$@"
  after=$(listing)
  [[ $before == "$after" ]] || fail "the install changed the system's folders: $(diff <(echo "$before") <(echo "$after"))"
  exit
fi

# Inside the namespace: the mounts below vanish with it.
mount -t tmpfs tavo-scratch /usr/local
for dir in "${outside[@]}"; do
  mount -t tmpfs tavo-scratch "$dir"
done
work=$TAVO_SCRATCH
# /etc through an overlay, so that the loader's cache the install writes is this test's.
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay tavo-etc -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc

echo "== ldconfig: not under DESTDIR; a prefix outside the loader's folders is told what to do"
DESTDIR=$work/stage cmake --install "$build" >"$work/staged.log"
[[ ! -e $work/etc-upper/ld.so.cache ]] || fail "a DESTDIR install wrote the loader's cache"
! grep -q 'libtavo.so.1: ' "$work/staged.log" || fail "a DESTDIR install spoke of ldconfig: $(grep libtavo.so.1: "$work/staged.log")"
cmake --install "$build" --prefix "$work/elsewhere" >"$work/elsewhere.log"
[[ ! -e $work/etc-upper/ld.so.cache ]] || fail "an install outside the loader's folders wrote its cache"
grep -q "is not a folder of the loader's cache.*ld.so.conf.d.*ldconfig" "$work/elsewhere.log" ||
  fail "an install outside the loader's folders did not say what to do"

cmake --install "$build" >"$work/install.log"
libdir=$(dirname "$(find /usr/local -name libtavo.so.1 -not -path '*/tavo-sim/*')")
echo "installed: library in $libdir"
grep -q "libtavo.so.1: ldconfig run" "$work/install.log" || fail "the install did not run ldconfig: $(tail -3 "$work/install.log")"
[[ -e $work/etc-upper/ld.so.cache ]] || fail "the install left the loader's cache as it was"

echo "== the programs find libtavo.so.1 with no LD_LIBRARY_PATH and no ldconfig"
unset LD_LIBRARY_PATH
programs=(/usr/local/bin/tavo)
((alpaca)) && programs+=(/usr/local/bin/tavo-alpaca)
((indi)) && programs+=(/usr/local/bin/indi_tavo_wheel)
for p in "${programs[@]}"; do
  [[ -x $p ]] || fail "$p is not installed"
  loaded=$(ldd "$p" | awk '$1 == "libtavo.so.1" { print $3 }')
  [[ -n $loaded && $(realpath "$loaded") == $(realpath "$libdir/libtavo.so.1") ]] || fail "$p loads libtavo.so.1 from '$loaded'"
  dynamic=$(readelf -dW "$p")
  ! grep -q '(RPATH)' <<<"$dynamic" || fail "$p has an RPATH, which LD_LIBRARY_PATH cannot override"
done
set +e
out=$(TAVO_SIM='' /usr/local/bin/tavo list 2>&1)
code=$?
set -e
[[ $code == 3 && $out == "tavo: no wheel found" ]] || fail "tavo list: exit $code: $out"
/usr/local/bin/tavo --version | grep -q '^tavo ' || fail "tavo --version"
if ((alpaca)); then
  /usr/local/bin/tavo-alpaca --version >/dev/null || fail "tavo-alpaca --version"
fi

echo "== the Python package where Debian's Python looks"
if ((python)); then
  find /usr/local -path '*/tavo/__init__.py' | grep -q . || fail "the Python package is not installed"
  where=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import tavo; print(tavo.__file__)')
  [[ $where == /usr/local/lib/python3.[0-9]*/dist-packages/tavo/__init__.py ]] || fail "Python imports tavo from $where"
  listed=$(cd / && env -u PYTHONPATH -u TAVO_LIBRARY /usr/bin/python3 -c \
    'import tavo; print(len(tavo.list_wheels()))')
  [[ $listed == 0 ]] || fail "Python with the installed library listed '$listed'"
  echo "Python: tavo from $where, libtavo.so.1 loaded right after the install"
else
  echo "note: the Python package is not in this build"
fi

echo "== the systemd unit runs the prefix's server; the bash completions"
completions=(tavo tavo-sim tavo-vwheel)
if ((alpaca)); then
  unit=/usr/local/lib/systemd/system/tavo-alpaca.service
  [[ $(cache TAVO_SYSTEMD_UNIT_DIR) == /* ]] && unit=$(cache TAVO_SYSTEMD_UNIT_DIR)/tavo-alpaca.service
  [[ -e $unit ]] || fail "no systemd unit $unit"
  grep -q '^ExecStart=/usr/local/bin/tavo-alpaca ' "$unit" || fail "$unit: $(grep ExecStart "$unit")"
  completions+=(tavo-alpaca)
fi
for p in "${completions[@]}"; do
  [[ -e /usr/local/share/bash-completion/completions/$p ]] || fail "no bash completion for $p"
done

echo "== the INDI driver list in INDI's data folder"
if ((indi)); then
  xml=$indi_data/indi_tavo_wheel.xml
  [[ -e $xml ]] || fail "no driver list $xml"
  cmp -s "$xml" "$build/hosts/indi/indi_tavo_wheel.xml" || fail "$xml is not the build's driver list"
  echo "INDI: $xml"
else
  echo "note: the INDI driver is not in this build"
fi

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

echo "== pkg-config with no HIDAPI .pc file in sight; the program runs right after the install"
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig   # only the installed files
! pkg-config --exists hidapi-hidraw || fail "hidapi-hidraw.pc is still visible"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$source/tests/consumers/consumer.c" -o "$work/consumer" \
  $(pkg-config --cflags --libs tavo)
"$work/consumer"
# (libtavo.a through tavo-static.pc: tests/consumers/run.sh, in the static build.)
echo "install routes: all passed"
