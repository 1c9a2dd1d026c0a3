#!/usr/bin/env bash
# Builds the Debian package into build/deb and checks its contents list. With
# --install-check (as root) it also installs the package, builds the README's C
# example with pkg-config against it, runs it, and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=build/deb
cmake -S . -B "$out" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_BUILD_TESTS=OFF -DTAVO_WERROR=ON >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
rm -f "$out"/tavo_*.deb
(cd "$out" && cpack -G DEB >/dev/null)
deb=$(ls "$out"/tavo_*.deb)
echo "package: $deb"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | awk '{print "  " $6 ($7 ? " " $7 " " $8 : "")}'
for f in ./usr/include/tavo.h ./usr/bin/tavo ./usr/bin/tavo-sim ./usr/lib/udev/rules.d/70-tavo.rules \
         ./usr/lib/x86_64-linux-gnu/libtavo.so.1.0.0 ./usr/lib/x86_64-linux-gnu/libtavo-sim.a \
         ./usr/lib/x86_64-linux-gnu/pkgconfig/tavo.pc ./usr/lib/x86_64-linux-gnu/cmake/tavo/tavoConfig.cmake; do
  grep -q " $f\( \|$\)" <<<"$contents" || { echo "FAIL: $f is not in the package" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libhidapi-hidraw0 || { echo "FAIL: no HIDAPI dependency" >&2; exit 1; }
echo "depends: $(dpkg-deb -f "$deb" Depends)"

if [[ "${1:-}" == "--install-check" ]]; then
  dpkg -i "$deb" >/dev/null
  trap 'dpkg -r tavo >/dev/null' EXIT
  work=$(mktemp -d)
  cc -std=c99 -Wall -Werror examples/typical_road.c -o "$work/road" $(pkg-config --cflags --libs tavo)
  echo "installed package: example built with pkg-config prints '$("$work/road")'"
  TAVO_SIM=travel=0 tavo-sim --json status
  rm -rf "$work"
fi
