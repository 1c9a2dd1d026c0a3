#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing. Needs
# root (or sudo).
#   setup.sh            everything (scripts/test.sh)
#   setup.sh --demo     only what scripts/demo.sh needs
set -euo pipefail

# What scripts/demo.sh needs: the build of the library, the tool, the simulated library,
# the Python package and the two hosts, and the programs it drives them with.
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libhidapi-dev libudev-dev
  libcli11-dev nlohmann-json3-dev libutfcpp-dev
  indi-bin libindi-dev
  libboost1.81-dev
  python3 curl
)
# Everything else the tests and the checks need (one package or a few related per line).
test_packages=(
  libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-dev valgrind
  libcpp-httplib-dev wrk
  # INDI 2.2.4 built from its source (scripts/indi2.sh)
  libcfitsio-dev libnova-dev libusb-1.0-0-dev libcurl4-gnutls-dev libgsl-dev libjpeg-dev zlib1g-dev libev-dev libfftw3-dev liberfa-dev libtheora-dev libogg-dev
  python3-pytest mypy python3-setuptools python3-pip python3-wheel
  python3-venv
  python3-requests python3-ifaddr python3-dateutil python3-typing-extensions
  scdoc mandoc lintian git
  chromium chromium-driver python3-selenium
  debootstrap piuparts autopkgtest apt-utils qemu-system-x86 e2fsprogs
  qemu-user-static qemu-system-arm
  nftables vde-switch vde-wirefilter iproute2
  kstars xvfb xdotool imagemagick dbus-x11 qdbus-qt5 x11-utils sqlite3
)

packages=("${demo_packages[@]}")
if [[ ${1:-} != --demo ]]; then
  packages+=("${test_packages[@]}")
  # Node.js and npm for the browser audits: Debian's, unless the machine has a Node.js of
  # its own (whose npm is inside it, and conflicts with Debian's npm).
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
