#!/usr/bin/env bash
# Builds INDI 2.2.4's core (libraries, headers, indiserver and its command-line clients; no
# drivers) from ../shared/deps/indi-2.2.4.tar.xz into build/indi-2.2.4/prefix, once: a
# prefix already installed from the same tarball with the same options is kept. Prints
# the prefix (configure the project with -DTAVO_INDI_PREFIX=<it>).
# Usage: scripts/indi2.sh [TARBALL] [BUILD_ROOT]
set -euo pipefail
cd "$(dirname "$0")/.."
tarball=$(realpath "${1:-../shared/deps/indi-2.2.4.tar.xz}")
root=$(realpath -m "${2:-build/indi-2.2.4}")
prefix=$root/prefix
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DINDI_BUILD_DRIVERS=OFF -DINDI_BUILD_EXAMPLES=OFF
  -DINDI_BUILD_UNITTESTS=OFF -DINDI_BUILD_INTEGTESTS=OFF -DINDI_BUILD_QT5_CLIENT=OFF
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  # Its libraries find one another, and a driver linked to them finds them, without
  # LD_LIBRARY_PATH.
  -DCMAKE_INSTALL_RPATH="$prefix/lib")
stamp=$prefix/.built-from
key="$(sha256sum "$tarball" | cut -d' ' -f1) ${options[*]}"
if [[ -f $stamp && $(cat "$stamp") == "$key" && -x $prefix/bin/indiserver ]]; then
  echo "$prefix"
  exit 0
fi
rm -rf "$root/src" "$root/build" "$prefix"
mkdir -p "$root/src"
tar -xf "$tarball" -C "$root/src" --strip-components=1
cmake -S "$root/src" -B "$root/build" "${options[@]}" >&2
cmake --build "$root/build" -j "${TAVO_INDI_JOBS:-$(nproc)}" >&2
cmake --install "$root/build" >&2
echo "$key" >"$stamp"
echo "$prefix"
