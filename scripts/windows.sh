#!/usr/bin/env bash
# TAVO for Windows: cross-built with Debian's MinGW-w64 (POSIX threads) into build/windows,
# tested under Debian's wine64, and packed as a zip.
#
#   bash scripts/windows.sh            installs what is missing, builds, packs the zip
#   bash scripts/windows.sh --test     the same, then the tests (ctest -L windows) under Wine
#
# HIDAPI's Windows backend comes from Debian's own source package of the release that the
# Linux build uses, fetched into the build folder through a private apt configuration (the
# system's sources are left alone); Boost's headers (Beast, Asio) are Debian's own, seen
# through a folder that holds only a `boost` link to them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${TAVO_WINDOWS_BUILD_DIR:-build/windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
run_tests=
for arg in "$@"; do
  case $arg in
    --test) run_tests=1 ;;
    *) echo "windows.sh: unknown argument '$arg' (only --test)" >&2; exit 2 ;;
  esac
done

sudo=
[[ $(id -u) -ne 0 ]] && sudo=sudo
# (wine64 is the loader; wine gives it the commands wine, wineboot and wineserver.)
packages=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev nlohmann-json3-dev libcli11-dev
  libboost1.81-dev libutfcpp-dev googletest libhidapi-dev cmake ninja-build zip python3-pytest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's source of HIDAPI (its Windows backend), of the release the Linux build uses,
# unpacked with Debian's patches applied.
apt_dir=$dir/apt
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root")
apt_ready=
private_apt() {
  [[ -n $apt_ready ]] && return
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local codename mirror
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # The mirror the system already uses for its packages, now for their sources.
  mirror=$({ cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ { print $2 }'
             cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
               awk '/^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
           } | awk '!/-security/ { print; exit }') || true  # (a file may be missing)
  [[ -n $mirror ]] || { echo "windows.sh: no Debian mirror found in apt's sources" >&2; exit 1; }
  # The release's updates too: a security fix of a source comes from there.
  cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename-updates main
LIST
  apt-get "${apt_options[@]}" update -qq
  apt_ready=1
}
# fetch_source SOURCE BINARY: the source of the installed BINARY's version, in $dir/SOURCE/src.
fetch_source() {
  local source=$1 version folder=$dir/$1
  version=$(dpkg-query -W -f='${Version}' "$2")
  [[ -f $folder/src/.tavo-version && $(<"$folder/src/.tavo-version") == "$version" ]] && return
  private_apt
  rm -rf "$folder"
  mkdir -p "$folder"
  (cd "$folder" && apt-get "${apt_options[@]}" source --download-only -qq "$source=$version")
  # apt has checked every file against the archive's signed index; the maintainer's own
  # signature on the .dsc is not in this machine's keyrings.
  dpkg-source --no-check -x "$folder"/*.dsc "$folder/src" >/dev/null
  echo "$version" > "$folder/src/.tavo-version"
}
fetch_source hidapi libhidapi-dev
test -f "$dir/hidapi/src/windows/hid.c"
# Boost alone on the MinGW include path (the rest of /usr/include is the host's).
mkdir -p "$dir/boost-include"
ln -sfn /usr/include/boost "$dir/boost-include/boost"
test -f "$dir/boost-include/boost/beast.hpp"

# A Wine prefix of our own, made once.
command -v wine >/dev/null || { echo "windows.sh: no wine command (Debian package wine)" >&2; exit 1; }
export WINEPREFIX=$dir/wine WINEDEBUG=-all WINEARCH=win64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wine wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi

# (Release at -O2, as Debian builds its packages: the programs wait on wheels and on the
# network, and -O3 only lengthens the build.)
cmake -S . -B "$dir/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTAVO_WERROR=ON -DTAVO_HARDEN=OFF -DTAVO_BUILD_BENCH=OFF \
  -DTAVO_HIDAPI_SOURCE_DIR="$dir/hidapi/src" -DTAVO_BOOST_INCLUDE_DIR="$dir/boost-include" \
  -DTAVO_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DTAVO_WINE_PREFIX="$WINEPREFIX" >/dev/null
cmake --build "$dir/build" -j "$(nproc)"
(cd "$dir/build" && cpack -G ZIP >/dev/null && ls -l tavo-*-win64.zip)

if [[ -n $run_tests ]]; then
  # One wineserver for every test, started here with Wine's services, so that no
  # service inherits (and holds open) the output pipe of a test.
  (wineserver -p >/dev/null 2>&1 </dev/null &)
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  status=0
  ctest --test-dir "$dir/build" -L windows --no-tests=error --output-on-failure -j "$(nproc)" ||
    status=$?
  wineserver -k 2>/dev/null || true
  exit $status
fi
